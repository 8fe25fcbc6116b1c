// Result collection: which of the bot's files the manifest lets through.
#include "rpa/results.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qrp::rpa {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::StartsWith;

using Map = std::map<std::string, std::string>;

TEST(OutputHashesToMap, CutsAtSemicolonsAndSingleColons) {
  struct Case {
    std::string_view name, text;
    Map want;
  } cases[] = {
      {"empty", "", {}},
      {"two entries", "a:1;b:2", {{"a", "1"}, {"b", "2"}}},
      {"trailing separator", "Result.txt:abc;", {{"Result.txt", "abc"}}},
      {"later name wins", "a:1;a:2", {{"a", "2"}}},
      {"no colon or two colons skipped", R"(plain;C:\out\Result.txt:abc;x:y)", {{"x", "y"}}},
      {"nothing trimmed", " a : 1 ", {{" a ", " 1 "}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outputHashesToMap(c.text), c.want) << c.name;
  }
}

class ReadResultsTest : public ::testing::Test {
protected:
  void writeManifest(std::string_view plaintext) {
    dir.Write("meta.crypt", Base64Encode(plaintext));
  }
  Result<Map> read() {
    auto folder = files::Folder::Open(dir.Path());
    EXPECT_THAT(folder, IsOk());
    return readResults(*folder, encryptor, limits);
  }

  testing::TempDir dir;
  fakes::IdentityEncryptor encryptor;
  CollectLimits limits{.maxResultFileBytes = 1024,
                       .deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1)};
};

TEST_F(ReadResultsTest, KeepsOnlyListedResultFilesWhoseDigestMatches) {
  dir.Write("Result.txt", "done");
  dir.Write("Error.txt", "oops");
  dir.Write("result.json", "{}");
  dir.Write("other.txt", "x");
  dir.Write("empty.txt", "");
  // Upper-case digest with white space around it passes; the wrong digest of Error.txt and
  // the unlisted result.json are left out; other.txt is listed but is not a result file.
  std::string upper = fakes::MD5Hex("done");
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  writeManifest("Result.txt: " + upper + "\n;Error.txt:" + fakes::MD5Hex("wrong") +
                ";other.txt:" + fakes::MD5Hex("x") + ";");

  testing::LogCapture cap(log::LevelDebug);
  auto got = read();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, (Map{{"Result.txt", Base64Encode("done")}}));
  EXPECT_TRUE(cap.Contains("error while validating hash for file: Error.txt"));
  EXPECT_FALSE(cap.Contains("other.txt"));
}

TEST_F(ReadResultsTest, SkipsWrongCaseNamesPathsMissingUnreadableAndOversizedFiles) {
  dir.Write("Result.txt", "r");
  dir.Write("secret", "j");
  std::filesystem::create_hard_link(dir.Path("secret"), dir.Path("result.json"));
  writeManifest("result.txt:" + fakes::MD5Hex("r") + R"(;C:\out\Result.txt:)" + fakes::MD5Hex("r") +
                ";Error.txt:" + fakes::MD5Hex("") + ";result.json:" + fakes::MD5Hex("j"));

  testing::LogCapture cap(log::LevelDebug);
  auto got = read();
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(cap.Contains("error while validating hash for file: Error.txt"));
  EXPECT_TRUE(cap.Contains("error while validating hash for file: result.json"));
  EXPECT_TRUE(cap.Contains("result file result.json left out"));

  // A listed file with the right digest but over the size limit is left out the same way.
  const std::string big(limits.maxResultFileBytes + 1, 'b');
  dir.Write("Error.txt", big);
  writeManifest("Error.txt:" + fakes::MD5Hex(big));
  testing::LogCapture capBig(log::LevelDebug);
  got = read();
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(capBig.Contains("result file Error.txt left out"));
  EXPECT_TRUE(capBig.Contains("larger than allowed"));
}

TEST_F(ReadResultsTest, EmptyListedFileGivesEmptyContent) {
  dir.Write("Error.txt", "");
  writeManifest("Error.txt:" + fakes::MD5Hex(""));
  auto got = read();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, (Map{{"Error.txt", ""}}));
  EXPECT_EQ(newExecutionOutput(*got), task::ExecutionOutput{});
}

// One budget for the files as sent (Base64): they take it in the response's order, and a file
// that does not fit into what is left is left out whole with a Warn line, while a later, smaller
// one may still fit. Each case: the budget and the files that must come back.
TEST_F(ReadResultsTest, FilesShareOneBudgetAndTheOnesThatDoNotFitAreLeftOutWhole) {
  const std::string json(300, 'j');   // 400 as Base64
  const std::string result(600, 'r'); // 800
  const std::string error(30, 'e');   // 40
  dir.Write("result.json", json);
  dir.Write("Result.txt", result);
  dir.Write("Error.txt", error);
  writeManifest("Error.txt:" + fakes::MD5Hex(error) + ";Result.txt:" + fakes::MD5Hex(result) +
                ";result.json:" + fakes::MD5Hex(json));
  struct Case {
    std::uint64_t budget;
    std::vector<std::string> want;
    bool warned;
  } cases[] = {
      {UINT64_MAX, {"Error.txt", "Result.txt", "result.json"}, false},
      {1240, {"Error.txt", "Result.txt", "result.json"}, false}, // exactly
      {1239, {"Result.txt", "result.json"}, true},
      {1000, {"Error.txt", "result.json"}, true}, // the smaller file after the big one fits
      {439, {"result.json"}, true},
      {399, {"Error.txt"}, true},
      {0, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    limits.budgetBytes = c.budget;
    testing::LogCapture cap(log::LevelDebug);
    auto got = read();
    ASSERT_THAT(got, IsOk());
    std::vector<std::string> names;
    for (const auto& [name, content] : *got) {
      names.push_back(name);
      EXPECT_EQ(Base64Decode(content).value_or("?"), dir.Read(name)) << "returned whole";
    }
    EXPECT_EQ(names, c.want);
    EXPECT_EQ(cap.Contains("does not fit into what is left of the response's size limit"),
              c.warned);
  }
}

TEST_F(ReadResultsTest, FailsWhenTheManifestCannotBeReadOrDecrypted) {
  dir.Write("Result.txt", "r");
  auto missing = read();
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing,
              HasErrorText(StartsWith(
                  "code: CondaExecutionError, message: failed to read meta crypt file, error: ")));

  dir.Write("meta.crypt", "not base64!");
  EXPECT_FALSE(read().has_value());

  // A manifest that is a second name of another file is refused, not read; a manifest is small
  // by nature, and a large one is refused as well.
  writeManifest("Result.txt:" + fakes::MD5Hex("r"));
  std::filesystem::create_hard_link(dir.Path("meta.crypt"), dir.Path("manifest-copy"));
  EXPECT_THAT(read(), ErrorIs(files::ErrNotPlainFile()));
  std::filesystem::remove(dir.Path("manifest-copy"));
  std::filesystem::remove(dir.Path("meta.crypt"));
  dir.Write("meta.crypt", std::string(MaxManifestBytes + 4, 'A'));
  auto huge = read();
  ASSERT_FALSE(huge.has_value());
  EXPECT_THAT(huge, ErrorIs(files::ErrFileTooLarge()));

  writeManifest("Result.txt:" + fakes::MD5Hex("r"));
  encryptor.failDecrypt = true;
  auto undecryptable = read();
  ASSERT_FALSE(undecryptable.has_value());
  EXPECT_THAT(undecryptable,
              HasErrorText(StartsWith(
                  "code: CondaExecutionError, message: failed to decrypt meta crypt file, error: "
                  "code: CryptoManagerError")));
}

TEST(NewExecutionOutput, MapsEachFileToItsField) {
  auto out = newExecutionOutput({{"result.json", "J"}, {"Result.txt", "R"}, {"Error.txt", "E"}});
  EXPECT_EQ(out, (task::ExecutionOutput{"J", "R", "E"}));
}

} // namespace
} // namespace qrp::rpa
