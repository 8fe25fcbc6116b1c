// qrp::testing::TempDir: a fresh, uniquely named folder under the system's temporary folder,
// removed with everything in it when the object goes away.
//
//   TempDir dir;
//   dir.Write("in/a.txt", "hello");       // parent folders are made as needed
//   std::string text = dir.Read("in/a.txt");
//   std::string p = dir.Path("in/a.txt"); // absolute path of an entry; Path() is the folder
//
// Failures (cannot create, write or read) fail the running test with a GoogleTest assertion
// and yield an empty result; they never throw.
#pragma once

#include <string>
#include <string_view>

namespace qrp::testing {

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, or with `rel` the path of an entry inside it ("/"-separated on input).
  [[nodiscard]] std::string Path(std::string_view rel = {}) const;
  // Creates or replaces the file at rel; returns its path.
  std::string Write(std::string_view rel, std::string_view content) const;
  // The whole content of the file at rel.
  [[nodiscard]] std::string Read(std::string_view rel) const;

private:
  std::string path_;
};

} // namespace qrp::testing
