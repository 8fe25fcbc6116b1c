// Result collection: which of the bot's files the manifest lets through.
#include "rpa/results.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
  // The files as the answer reads them (Base64), and what was left out in leftOut.
  Result<Map> read() {
    auto folder = files::Folder::Open(dir.Path());
    EXPECT_THAT(folder, IsOk());
    auto got = readResults(*folder, encryptor, limits);
    if (!got) {
      return Fail(got.error());
    }
    leftOut = got->leftOut;
    Map texts;
    for (const auto& [name, file] : got->files) {
      auto text = file.ReadBase64();
      EXPECT_THAT(text, IsOk()) << name;
      texts[name] = text.value_or("?");
    }
    return texts;
  }

  testing::TempDir dir;
  std::string leftOut;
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
  // A file changed after the manifest is named, with the reason, in the log and in the answer.
  const std::string changed = "result file Error.txt left out: its MD5 digest is not the one the "
                              "manifest lists (the file was changed after the manifest was "
                              "written)";
  EXPECT_TRUE(cap.Contains(changed));
  EXPECT_EQ(leftOut, changed + " ");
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
  // Each listed result file that is left out is said once, at Warn, and in the answer's error
  // log: the wrong-case name, the missing Error.txt, the second name of result.json. The path
  // is no name of a result file at all.
  const std::string wrongCase = "result file Result.txt left out: the manifest lists it as "
                                "result.txt, and names are compared with their letter case";
  EXPECT_TRUE(cap.Contains(wrongCase));
  EXPECT_NE(leftOut.find(wrongCase + " "), std::string::npos) << leftOut;
  EXPECT_NE(leftOut.find("result file Error.txt left out: open "), std::string::npos) << leftOut;
  EXPECT_NE(leftOut.find("result file result.json left out: open "), std::string::npos) << leftOut;
  const auto lines = cap.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("WARN") != std::string::npos &&
                                   l.find("left out") != std::string::npos;
                          }),
            3)
      << cap.Text();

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
  auto folder = files::Folder::Open(dir.Path());
  ASSERT_THAT(folder, IsOk());
  auto collected = readResults(*folder, encryptor, limits);
  ASSERT_THAT(collected, IsOk());
  EXPECT_TRUE(newExecutionOutput(std::move(*collected)).Error.empty());
}

// A returned file is read again from its held handle when the answer is written: what is sent
// is what was checked, and a file that changes in between (same size or not) fails the read
// instead of being sent.
TEST_F(ReadResultsTest, HeldFileSendsTheCheckedBytesOrFails) {
  const std::string content(100000, 'c');
  limits.maxResultFileBytes = 1 << 20;
  struct Case {
    const char* name;
    std::string replacement; // written into the same file after the check; empty: unchanged
    bool ok;
  } cases[] = {
      {"unchanged", "", true},
      {"same size, other bytes", std::string(100000, 'x'), false},
      {"shorter", std::string(10, 'c'), false},
      {"longer", content + "more", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("Result.txt", content);
    writeManifest("Result.txt:" + fakes::MD5Hex(content));
    auto folder = files::Folder::Open(dir.Path());
    ASSERT_THAT(folder, IsOk());
    auto got = readResults(*folder, encryptor, limits);
    ASSERT_THAT(got, IsOk());
    ASSERT_EQ(got->files.count("Result.txt"), 1U);
    const task::OutputFile& file = got->files.at("Result.txt");
    EXPECT_EQ(file.Base64Size(), Base64Encode(content).size());
    EXPECT_TRUE(file.Text().empty()) << "the file is not held in memory";
    bool changed = false;
    if (!c.replacement.empty()) {
      // Written in place: the held handle still reads the same file. Windows lets nobody write
      // to a held file: there the checked bytes must come whatever was tried.
      if (std::FILE* f = std::fopen(dir.Path("Result.txt").c_str(), "r+b")) {
        changed =
            std::fwrite(c.replacement.data(), 1, c.replacement.size(), f) == c.replacement.size();
        std::fclose(f);
        if (c.replacement.size() < content.size()) {
          std::error_code ec;
          std::filesystem::resize_file(dir.Path("Result.txt"), c.replacement.size(), ec);
        }
      }
    }
    auto sent = file.ReadBase64();
    if (c.ok || !changed) {
      EXPECT_EQ(sent.value_or("?"), Base64Encode(content));
    } else {
      EXPECT_FALSE(sent.has_value());
    }
    std::filesystem::remove(dir.Path("Result.txt"));
  }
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
    EXPECT_EQ(leftOut.find("does not fit into what is left") != std::string::npos, c.warned);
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
