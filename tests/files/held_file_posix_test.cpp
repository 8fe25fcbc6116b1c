// A held file is opened as itself: a link, a FIFO (without blocking) and a second name of
// another file are refused, so a digest is never read through something that leads elsewhere.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "files/folder.h"
#include "files/held_file.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

TEST(HeldFilePosix, RefusesWhatIsNotAPlainFileWithOneName) {
  struct Case {
    const char* name;
    std::function<void(const qrp::testing::TempDir&, const std::string&)> plant;
    bool notPlain; // refused as no plain file once open, rather than by the open itself
  };
  const Case cases[] = {
      {"link to a file",
       [](const auto& dir, const std::string& at) {
         ASSERT_EQ(::symlink(dir.Write("target", "abc").c_str(), at.c_str()), 0);
       },
       false},
      {"fifo", [](const auto&, const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       true},
      {"hard link",
       [](const auto& dir, const std::string& at) {
         ASSERT_EQ(::link(dir.Write("target", "abc").c_str(), at.c_str()), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qrp::testing::TempDir dir;
    const std::string path = dir.Path("a.tar.bz2");
    c.plant(dir, path);
    Result<HeldFile> file = HeldFile::Open(path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(IsError(file.error(), ErrNotPlainFile()), c.notPlain) << file.error()->Text();
  }
}

} // namespace
} // namespace qrp::files
