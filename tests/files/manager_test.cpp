#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files/directory.h"
#include "files/manager.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::IsOk;

using qrp::testing::TempDir;

// Asserts a "FilesError" with the message; returns the cause.
ErrorPtr expectFilesError(const ErrorPtr& err, const std::string& message) {
  auto se = AsError<ServiceError>(err);
  EXPECT_TRUE(se) << (err ? err->Text() : "no error");
  if (!se)
    return nullptr;
  EXPECT_EQ(se->ErrorCode(), "FilesError");
  EXPECT_EQ(se->ErrorMessage(), message) << se->Text();
  return se->Cause();
}

TEST(FilesManagerTest, WriteAndReadBack) {
  TempDir dir;
  const Manager m;
  dir.Write("bot.py", "an older and much longer content");
  // "cHJpbnQoMSkK" is "print(1)\n"; the name is joined and cleaned.
  ASSERT_THAT(m.WriteFile(dir.Path() + "/sub/..", "bot.py", "cHJp\r\nbnQoMSkK"), IsOk());
  EXPECT_EQ(dir.Read("bot.py"), "print(1)\n");
  EXPECT_EQ(m.ReadFile(dir.Path() + "//./bot.py").value(), "print(1)\n");
  EXPECT_EQ(m.ReadAndBase64EncodeFile(dir.Path("bot.py")).value(), "cHJpbnQoMSkK");
  dir.Write("empty", "");
  EXPECT_EQ(m.ReadAndBase64EncodeFile(dir.Path("empty")).value(), "");
  dir.Write("meta.crypt", "cHJp\nbnQoMSkK\n");
  EXPECT_EQ(m.ReadAndBase64DecodeFile(dir.Path("meta.crypt")).value(), "print(1)\n");

  // Binary content survives.
  ASSERT_THAT(m.WriteFile(dir.Path(), "bin", "AAH/"), IsOk());
  EXPECT_EQ(dir.Read("bin"), std::string("\0\x01\xff", 3));
}

TEST(FilesManagerTest, Failures) {
  TempDir dir;
  const Manager m;
  dir.Write("not-b64", "abc$");

  expectFilesError(m.WriteFile(dir.Path(), "x", "a b"), "failed to decode base64");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("x"))) << "nothing is created for bad content";
  auto create =
      expectFilesError(m.WriteFile(dir.Path("no/such/dir"), "x", "YQ=="), "failed to create file");
  EXPECT_TRUE(IsNotExist(create));

  for (const std::string& p : {dir.Path("missing"), dir.Path()}) {
    SCOPED_TRACE(p);
    auto read = m.ReadFile(p);
    ASSERT_FALSE(read);
    expectFilesError(read.error(), "failed to open file");
    auto enc = m.ReadAndBase64EncodeFile(p);
    ASSERT_FALSE(enc);
    expectFilesError(expectFilesError(enc.error(), "failed to read file"), "failed to open file");
    auto dec = m.ReadAndBase64DecodeFile(p);
    ASSERT_FALSE(dec);
    expectFilesError(dec.error(), "failed to read file");
  }
  auto dec = m.ReadAndBase64DecodeFile(dir.Path("not-b64"));
  ASSERT_FALSE(dec);
  expectFilesError(dec.error(), "failed to decode base64");
}

TEST(FilesManagerTest, ValidateHash) {
  TempDir dir;
  const Manager m;
  const std::string file = dir.Write("a.txt", "abc");
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const checksum::Type unknown{9, "CRC", "\"CRC\""};

  EXPECT_THAT(m.ValidateMD5Hash(file, "900150983CD24FB0D6963F7D28E17F72\n"), IsOk());
  EXPECT_THAT(m.ValidateSHA256Hash(file, sha256), IsOk());
  EXPECT_THAT(m.ValidateHash(file, "ba7816BF8F01CFEA", checksum::UnmarshalJSON("\"SHA-256\"")),
              IsOk())
      << "an unknown JSON name is NONE, which accepts anything";

  auto lf = m.ValidateSHA256Hash(file, sha256 + "\n");
  EXPECT_EQ(expectFilesError(lf, "failed to validate file hash"), checksum::ErrChecksumInvalid);
  auto bad = m.ValidateMD5Hash(file, sha256);
  EXPECT_EQ(expectFilesError(bad, "failed to validate file hash"),
            checksum::ErrChecksumValidationFailed);

  // The file is opened before the type is looked at.
  expectFilesError(m.ValidateHash(dir.Path("missing"), md5, unknown), "failed to open file");
  auto unsupported = m.ValidateHash(file, md5, unknown);
  expectFilesError(unsupported, "unsupported checksum type");
  EXPECT_THAT(unsupported, ErrorIs(checksum::ErrUnsupportedChecksumType));
}

TEST(IsDirectoryExistTest, CreatesOrLeavesAlone) {
  TempDir dir;
  EXPECT_THAT(helpers::IsDirectoryExist(dir.Path("a/b/c")), IsOk());
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path("a/b/c")));
  EXPECT_THAT(helpers::IsDirectoryExist(dir.Path("a/b/c")), IsOk());

  const std::string file = dir.Write("plain", "keep me");
  EXPECT_THAT(helpers::IsDirectoryExist(file), IsOk());
  EXPECT_EQ(dir.Read("plain"), "keep me");

  auto under = helpers::IsDirectoryExist(dir.Path("plain/sub"));
  ASSERT_TRUE(under);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("plain/sub")));
}

} // namespace
} // namespace qrp::files
