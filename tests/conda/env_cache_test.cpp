// The bot environment cache's pieces: which environment files share a key, which environments
// are evicted, and the marker and recency files on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conda/cache/env_cache.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string keyName(std::string_view yaml) {
  auto key = BotEnvKeyOf(yaml);
  EXPECT_THAT(key, IsOk()) << yaml;
  return key ? key->name : "";
}

constexpr std::string_view kBase = "name: bot\n"
                                   "channels:\n  - conda-forge\n"
                                   "dependencies:\n"
                                   "  - python=3.11\n"
                                   "  - numpy=1.26.4\n"
                                   "  - pip:\n      - openpyxl==3.1.2\n      - requests==2.31.0\n";

struct KeyCase {
  const char* name;
  std::string_view yaml;
  bool sameAsBase;
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class BotEnvKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(BotEnvKeyTest, SharesTheKeyOnlyWhenDependenciesAndChannelsAgree) {
  const KeyCase& c = GetParam();
  if (c.sameAsBase) {
    EXPECT_EQ(keyName(c.yaml), keyName(kBase));
  } else {
    EXPECT_NE(keyName(c.yaml), keyName(kBase));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BotEnvKeyTest,
    ::testing::Values(
        KeyCase{"OtherNameCommentsAndFlowStyle",
                "# a comment\nname: other\nchannels: [conda-forge]\n"
                "dependencies: [\"python=3.11\", 'numpy=1.26.4', {pip: [openpyxl==3.1.2, "
                "requests==2.31.0]}]\nvariables: {A: b}\n",
                true},
        KeyCase{"KeysInAnotherOrder",
                "dependencies:\n  - python=3.11\n  - numpy=1.26.4\n"
                "  - pip:\n      - openpyxl==3.1.2\n      - requests==2.31.0\n"
                "channels:\n  - conda-forge\nname: bot\n",
                true},
        KeyCase{"AnotherVersion",
                "channels: [conda-forge]\ndependencies: [python=3.11, numpy=1.26.3, {pip: "
                "[openpyxl==3.1.2, requests==2.31.0]}]\n",
                false},
        KeyCase{"ItemsInAnotherOrder",
                "channels: [conda-forge]\ndependencies: [numpy=1.26.4, python=3.11, {pip: "
                "[openpyxl==3.1.2, requests==2.31.0]}]\n",
                false},
        KeyCase{"NoChannels",
                "dependencies: [python=3.11, numpy=1.26.4, {pip: [openpyxl==3.1.2, "
                "requests==2.31.0]}]\n",
                false},
        KeyCase{"AnotherChannel",
                "channels: [defaults]\ndependencies: [python=3.11, numpy=1.26.4, {pip: "
                "[openpyxl==3.1.2, requests==2.31.0]}]\n",
                false},
        KeyCase{"PipPackageMissing",
                "channels: [conda-forge]\ndependencies: [python=3.11, numpy=1.26.4, {pip: "
                "[openpyxl==3.1.2]}]\n",
                false}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

TEST(BotEnvKeyOf, NamesTheEnvByTheDigestAndRefusesWhatIsNoEnvironment) {
  auto key = BotEnvKeyOf(kBase);
  ASSERT_THAT(key, IsOk());
  // (GoogleTest's regular expressions on Windows know no brackets or counts.)
  EXPECT_EQ(key->digest.size(), 64u);
  EXPECT_EQ(key->digest.find_first_not_of("0123456789abcdef"), std::string::npos) << key->digest;
  EXPECT_EQ(key->name, "bot-" + key->digest.substr(0, 16));
  EXPECT_TRUE(IsCachedBotEnvName(key->name));

  // A number is not the text of the same spelling.
  EXPECT_NE(keyName("dependencies: [3]\n"), keyName("dependencies: [\"3\"]\n"));

  EXPECT_FALSE(BotEnvKeyOf("dependencies: {a: 1}\n").has_value());
  EXPECT_FALSE(BotEnvKeyOf("dependencies: [unclosed\n").has_value());
}

TEST(BotEnvKeyOf, AFileOfExponentiallyManyPathsIsKeyedByItsBytes) {
  // Each level refers to the one below twice: 2^40 paths from a few lines.
  std::string yaml = "a0: &a0 [x]\n";
  for (int i = 1; i <= 40; ++i) {
    const std::string n = std::to_string(i);
    const std::string below = std::to_string(i - 1);
    yaml.append("a").append(n).append(": &a").append(n);
    yaml.append(" [*a").append(below).append(", *a").append(below).append("]\n");
  }
  const std::string deps = "dependencies: [*a40]\n";
  EXPECT_NE(keyName(yaml + deps), keyName(yaml + "# changed\n" + deps));
}

TEST(IsCachedBotEnvName, OnlyBotAndSixteenLowerCaseHexDigits) {
  EXPECT_TRUE(IsCachedBotEnvName("bot-0123456789abcdef"));
  for (const char* name :
       {"bot-rpa-env", "base-rpa-env", "bot-0123456789ABCDEF", "bot-0123456789abcde",
        "bot-0123456789abcdef0", "xbot-0123456789abcde", "bot-0123456789abcdeg", ""}) {
    EXPECT_FALSE(IsCachedBotEnvName(name)) << name;
  }
}

struct EvictCase {
  const char* name;
  std::vector<CachedEnvOnDisk> onDisk;
  std::vector<std::string> recency; // least recent first
  std::int64_t capacity;
  std::vector<std::string> evicted;
  friend void PrintTo(const EvictCase& c, std::ostream* os) { *os << c.name; }
};

class EnvsToEvictTest : public ::testing::TestWithParam<EvictCase> {};

TEST_P(EnvsToEvictTest, ChoosesHalfMadeThenLeastRecentlyUsed) {
  const EvictCase& c = GetParam();
  EXPECT_EQ(EnvsToEvict(c.onDisk, c.recency, "keep", c.capacity), c.evicted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvsToEvictTest,
    ::testing::Values(
        EvictCase{"RoomLeft", {{"keep", true}, {"a", true}}, {"a", "keep"}, 2, {}},
        EvictCase{
            "OneOver", {{"a", true}, {"b", true}, {"keep", true}}, {"b", "a", "keep"}, 2, {"b"}},
        EvictCase{"SizeOneKeepsOnlyTheNewOne",
                  {{"a", true}, {"b", true}, {"keep", true}},
                  {"a", "b", "keep"},
                  1,
                  {"a", "b"}},
        EvictCase{"UnknownToRecencyCountsOldest",
                  {{"a", true}, {"b", true}, {"z", true}, {"keep", true}},
                  {"a", "b", "keep"},
                  3,
                  {"z"}},
        EvictCase{"HalfMadeGoEvenWithRoom",
                  {{"a", false}, {"b", true}, {"keep", true}},
                  {"b", "a", "keep"},
                  5,
                  {"a"}},
        EvictCase{"KeepNotYetOnDiskStillTakesItsPlace",
                  {{"a", true}, {"b", true}},
                  {"a", "b"},
                  2,
                  {"a"}}),
    [](const ::testing::TestParamInfo<EvictCase>& info) { return info.param.name; });

TEST(Touched, MovesOrAddsTheNameToTheRecentEnd) {
  EXPECT_THAT(Touched({"a", "b", "c"}, "a"), ElementsAre("b", "c", "a"));
  EXPECT_THAT(Touched({"a"}, "n"), ElementsAre("a", "n"));
}

class BotEnvStoreTest : public ::testing::Test {
protected:
  BotEnvStoreTest() : store_(HostShellKind(), dir_.Path("mm")) {
    fs::create_directories(dir_.Path("mm/envs"));
  }

  void makeEnv(const std::string& name) { fs::create_directories(store_.EnvFolder(name)); }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  qrp::testing::TempDir dir_;
  BotEnvStore store_;
  BotEnvKey key_{"bot-00112233445566aa", std::string(64, 'a')};
};

TEST_F(BotEnvStoreTest, CompleteOnlyWithAMarkerHoldingTheWholeDigest) {
  makeEnv(key_.name);
  EXPECT_FALSE(store_.IsComplete(key_));
  ASSERT_THAT(store_.MarkComplete(key_), IsOk());
  EXPECT_TRUE(store_.IsComplete(key_));
  EXPECT_FALSE(fs::exists(store_.MarkerPath(key_.name) + ".tmp"));

  // Another definition whose shortened name clashes, and a marker cut short.
  EXPECT_FALSE(store_.IsComplete({key_.name, std::string(64, 'b')}));
  write(store_.MarkerPath(key_.name), key_.digest.substr(0, 20));
  EXPECT_FALSE(store_.IsComplete(key_));

  ASSERT_THAT(store_.MarkComplete(key_), IsOk());
  ASSERT_THAT(store_.RemoveMarker(key_.name), IsOk());
  EXPECT_FALSE(store_.IsComplete(key_));
  EXPECT_THAT(store_.RemoveMarker(key_.name), IsOk()) << "a missing marker is no error";
}

TEST_F(BotEnvStoreTest, ListsCachedEnvFoldersOnly) {
  makeEnv("bot-00000000000000bb");
  makeEnv(key_.name);
  ASSERT_THAT(store_.MarkComplete(key_), IsOk());
  makeEnv("base-rpa-env");
  makeEnv("bot-rpa-env");
  write(dir_.Path("mm/envs/bot-00000000000000cc"), "a file");

  auto envs = store_.List();
  ASSERT_THAT(envs, IsOk());
  ASSERT_EQ(envs->size(), 2u);
  EXPECT_EQ((*envs)[0].name, "bot-00000000000000bb");
  EXPECT_FALSE((*envs)[0].complete);
  EXPECT_EQ((*envs)[1].name, key_.name);
  EXPECT_TRUE((*envs)[1].complete);
}

TEST_F(BotEnvStoreTest, RecencyIsKeptAcrossUpdatesAndAnUnreadableFileCountsAsEmpty) {
  const auto names = [&] {
    std::vector<std::string> seen;
    EXPECT_THAT(store_.UpdateRecency(Context(), [&](std::vector<std::string>& r) { seen = r; }),
                IsOk());
    return seen;
  };
  EXPECT_THAT(names(), IsEmpty());
  ASSERT_THAT(store_.UpdateRecency(Context(),
                                   [](std::vector<std::string>& r) {
                                     r = {"bot-000000000000000a", "bot-000000000000000b"};
                                   }),
              IsOk());
  EXPECT_THAT(names(), ElementsAre("bot-000000000000000a", "bot-000000000000000b"));

  // Only names of cached envs are taken from the file.
  write(store_.RecencyPath(), R"({"recent": ["bot-000000000000000c", "../../x", 7]})");
  EXPECT_THAT(names(), ElementsAre("bot-000000000000000c"));
  for (const char* broken : {"{\"recent\": [\"bot-000000000000000c\"", "[]", "", "null"}) {
    write(store_.RecencyPath(), broken);
    EXPECT_THAT(names(), IsEmpty()) << broken;
  }
}

} // namespace
} // namespace qrp::conda
