// The size-rotating log file: rotation, backup names, compression, count and age limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <set>

#include "log/rotating_file.h"
#include "log_test_util.h"
#include "support/error_matchers.h"

namespace qrp::log {
namespace {

using ::qrp::testing::IsOk;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// MaxSize counts units of this size, so a limit of 1 allows 1048576 bytes.
constexpr size_t MB = size_t{1024} * 1024;

// A set sorts the names, since directory iteration has no fixed order. A hyphen sorts before a
// dot, so "app-..." backups come ahead of "app.log" in the expectations.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// gzread returns 0 at the end and a negative number on failure, and both end the loop. A file that
// cannot be opened yields a marker text, so the comparison fails visibly.
std::string gunzip(const fs::path& file) {
  gzFile in = gzopen(file.string().c_str(), "rb");
  if (in == nullptr) {
    return "<cannot open>";
  }
  std::string out;
  char buf[65536];
  for (int n; (n = gzread(in, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  gzclose(in);
  return out;
}

// Only the name and the limit of one megabyte are set; the other fields keep their defaults, under
// which backups are compressed.
RotationSettings settingsFor(const fs::path& file) {
  return RotationSettings{.FileName = file.string(), .MaxSize = 1};
}

TEST(RotatingFile, RotatesToACompressedUTCStampedBackup) {
  test::FixedClock clock;
  test::TempDir dir;
  RotatingFile f(settingsFor(dir.Path() / "app.log"));
  // Two records of 600 KiB make 1200 KiB, over the limit of 1024. The second write therefore
  // rotates first and goes whole into the new file; a record is not split.
  const std::string first(size_t{600} * 1024, 'a');
  const std::string second(size_t{600} * 1024, 'b');
  ASSERT_TRUE(f.Write(first));
  ASSERT_TRUE(f.Write(second));
  // The stamp is cut to milliseconds, 45213 microseconds giving .045, and uses hyphens in place of
  // the colons in the time.
  EXPECT_THAT(namesIn(dir.Path()), ElementsAre("app-2024-03-05T14-07-09.045.log.gz", "app.log"));
  EXPECT_EQ(gunzip(dir.Path() / "app-2024-03-05T14-07-09.045.log.gz"), first);
  EXPECT_EQ(test::ReadFile(dir.Path() / "app.log"), second);
}

TEST(RotatingFile, OpensAnExistingFileOnTheFirstWrite) {
  test::FixedClock clock;
  test::TempDir dir;
  {
    std::ofstream(dir.Path() / "small.log", std::ios::binary) << "old\n";
    RotatingFile f(settingsFor(dir.Path() / "small.log"));
    ASSERT_TRUE(f.Write("new\n"));
    EXPECT_EQ(test::ReadFile(dir.Path() / "small.log"), "old\nnew\n");
  }
  {
    // The existing size counts towards the limit: 1048574 bytes plus 5 is 1048579, which is over
    // 1048576, so the old content is moved to a backup before the write.
    std::ofstream(dir.Path() / "full.log") << std::string(MB - 2, 'x');
    RotatingFile f(settingsFor(dir.Path() / "full.log"));
    ASSERT_TRUE(f.Write("next\n"));
    EXPECT_EQ(test::ReadFile(dir.Path() / "full.log"), "next\n");
    EXPECT_TRUE(namesIn(dir.Path()).contains("full-2024-03-05T14-07-09.045.log.gz"));
  }
}

TEST(RotatingFile, KeepsTheNewestBackupsWithinCountAndAge) {
  test::FixedClock clock;
  test::TempDir dir;
  // Only names with a valid stamp count as backups. The one from 2020 is deleted, while
  // "app-notastamp.log" and "other.txt" must survive.
  std::ofstream(dir.Path() / "app-2020-01-01T00-00-00.000.log.gz") << "too old";
  std::ofstream(dir.Path() / "app-notastamp.log") << "not a backup";
  std::ofstream(dir.Path() / "other.txt") << "not ours";
  RotationSettings s = settingsFor(dir.Path() / "app.log");
  s.MaxBackups = 2;
  s.MaxAge = 30;
  RotatingFile f(s);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(f.Write("record " + std::to_string(i) + "\n"));
    // The clock moves before each rotation, so the backups are stamped at seconds 10, 11, 12 and
    // 13. With MaxBackups at 2 the last two remain.
    test::FixedClock::Advance(std::chrono::seconds(1));
    ASSERT_THAT(f.Rotate(), IsOk());
  }
  EXPECT_THAT(namesIn(dir.Path()), ElementsAre("app-2024-03-05T14-07-12.045.log.gz",
                                               "app-2024-03-05T14-07-13.045.log.gz",
                                               "app-notastamp.log", "app.log", "other.txt"));
  EXPECT_EQ(gunzip(dir.Path() / "app-2024-03-05T14-07-13.045.log.gz"), "record 3\n");
}

TEST(RotatingFile, RotationsWithinOneMillisecondKeepEveryBackup) {
  test::FixedClock clock;
  test::TempDir dir;
  RotationSettings s = settingsFor(dir.Path() / "app.log");
  // Without compression the backups can be read back as plain text.
  s.Compress = false;
  RotatingFile f(s);
  ASSERT_TRUE(f.Write("one\n"));
  ASSERT_THAT(f.Rotate(), IsOk());
  ASSERT_TRUE(f.Write("two\n"));
  // The clock has not moved, so this rotation would reuse the stamp .045; it takes .046 instead
  // and the first backup is not overwritten.
  ASSERT_THAT(f.Rotate(), IsOk());
  EXPECT_EQ(test::ReadFile(dir.Path() / "app-2024-03-05T14-07-09.045.log"), "one\n");
  EXPECT_EQ(test::ReadFile(dir.Path() / "app-2024-03-05T14-07-09.046.log"), "two\n");
}

TEST(RotatingFile, CreatesItsFolderAndReopensAfterClose) {
  test::TempDir dir;
  const fs::path file = dir.Path() / "a" / "b" / "app.log";
  RotatingFile f(settingsFor(file));
  ASSERT_TRUE(f.Write("one\n"));
  // Close is not final: the next Write opens the file again and appends.
  f.Close();
  ASSERT_TRUE(f.Write("two\n"));
  EXPECT_EQ(test::ReadFile(file), "one\ntwo\n");
}

TEST(RotatingFile, AFolderThatCannotBeMadeFailsTheWrite) {
  test::TempDir dir;
  std::ofstream(dir.Path() / "blocker") << "a file where a folder should be";
  RotatingFile f(settingsFor(dir.Path() / "blocker" / "app.log"));
  EXPECT_FALSE(f.Write("lost\n"));
  // Write reports just success or failure; WriteRecord returns the error, whose text names the
  // step that failed.
  const ErrorPtr err = f.WriteRecord("lost\n");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), HasSubstr("mkdir"));
}

} // namespace
} // namespace qrp::log
