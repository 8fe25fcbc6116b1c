// A held file: its digest and a second read after Rewind see the bytes of the file that was
// opened, whatever is put at its name in between; what is not a plain file is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include "files/held_file.h"
#include "files/manager.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

using ::qrp::testing::IsOk;

// SHA-256 of "abc".
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string readAll(HeldFile& file) {
  std::string out;
  std::array<char, 2> buf{}; // small, so that reading goes on from where it stands
  for (;;) {
    Result<std::size_t> n = file.Read(buf);
    if (!n) {
      ADD_FAILURE() << n.error()->Text();
      return out;
    }
    if (*n == 0) {
      return out;
    }
    out.append(buf.data(), *n);
  }
}

TEST(HeldFile, ReadsTheOpenedFileAgainAfterItsNameWasGivenToAnother) {
  qrp::testing::TempDir dir;
  const std::string path = dir.Write("a.tar.bz2", "abc");
  const std::string other = dir.Write("other", "planted");
  Result<HeldFile> file = HeldFile::Open(path);
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(file->Path(), path);
  EXPECT_EQ(Manager().ValidateSHA256Hash(*file, kAbcSha256), nullptr);

  // Windows refuses the rename while the file is held; elsewhere the name now names the other
  // file. Either way the held file is what is read.
  std::error_code ec;
  std::filesystem::rename(other, path, ec);

  ASSERT_EQ(file->Rewind(), nullptr);
  EXPECT_EQ(readAll(*file), "abc");
  // And a digest read twice is the same digest, so that nothing was left unread the first time.
  ASSERT_EQ(file->Rewind(), nullptr);
  EXPECT_EQ(Manager().ValidateSHA256Hash(*file, kAbcSha256), nullptr);
}

TEST(HeldFile, RefusesAFolderAndAMissingFile) {
  qrp::testing::TempDir dir;
  std::filesystem::create_directory(dir.Path("folder"));
  for (const char* name : {"folder", "missing"}) {
    SCOPED_TRACE(name);
    Result<HeldFile> file = HeldFile::Open(dir.Path(name));
    ASSERT_FALSE(file.has_value());
    EXPECT_NE(file.error()->Text().find(dir.Path(name)), std::string::npos) << file.error()->Text();
  }
}

} // namespace
} // namespace qrp::files
