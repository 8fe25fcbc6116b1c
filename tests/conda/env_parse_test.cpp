// Reading dependency lists: the bot's YAML file, the base environment's export, version
// shortening and the comparison rule.
#include <gtest/gtest.h>

#include <string>

#include "conda/env/env.h"
#include "support/error_matchers.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;

DependencyMap parseYaml(const std::string& yaml) {
  auto env = ParseEnv(yaml);
  EXPECT_THAT(env, IsOk());
  return env ? EnvCmd().ParseMapDependencies(env->Dependencies) : DependencyMap{};
}

TEST(ShortVersion, KeepsTheFirstTwoParts) {
  const std::pair<std::string, std::string> cases[] = {
      {"3.9.7", "3.9"}, {"1.2.3.4", "1.2"}, {"3.9", "3.9"},     {"2021e", "2021e"},
      {"", ""},         {"1..2", "1."},     {"1.21,", "1.21,"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(shortVersion(in), want) << in;
  }
}

TEST(ParseMapDependencies, ReadsPackageTexts) {
  const DependencyMap got = parseYaml(R"(name: bot
channels: [conda-forge]
dependencies:
  - python=3.9.7
  - pandas==1.3.5
  - numpy>=1.21,<1.22
  - scipy=1.7.3=py39h6ea5ab2_0
  - requests
  - conda-forge::numpy=1.21
  - numpy >=1.21
  - pip
  - pip:
    - openpyxl==3.0.9
    - xlrd
  - lxml=4.6
  - lxml=4.9.1
)");
  const DependencyMap want{
      {"python", "3.9"},
      {"pandas", "1.3"},
      {"numpy", "1.21,"},
      {"scipy", "1.7"},
      {"conda-forge::numpy", "1.21"},
      {"numpy ", "1.21"},
      {"openpyxl", "3.0"},
      {"lxml", "4.9"},
  };
  EXPECT_EQ(got, want);
}

TEST(ParseMapDependencies, OnlyTextsCountUnderTheCoreSchema) {
  // Plain scalars that resolve to numbers, booleans or null are not texts; quoted ones are.
  const DependencyMap got = parseYaml(R"(dependencies:
  - 3.9
  - true
  - null
  - ~
  - 12
  - 0x1F
  - .inf
  - [nested=1.0]
  - "1=2"
  - tool: 1.2
  - quoted: "1.2"
  - dotted: 1.2.3
  - word: yes
  - nothing: null
  - flag: true
  - octal: 0o17
  - exp: 1e3
  - tagged: !!str 1.5
  - 1.5: 2.0.1
  - "2.5": 2.0.1
  - sub:
      - a=1.0.0
      - b: 2.1.1
)");
  const DependencyMap want{
      {"1", "2"},        {"quoted", "1.2"}, {"dotted", "1.2"}, {"word", "yes"},
      {"tagged", "1.5"}, {"2.5", "2.0"},    {"a", "1.0"},      {"b", "2.1"},
  };
  EXPECT_EQ(got, want);
}

TEST(IsTextScalar, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    std::string plain;
    bool text;
  };
  const Case cases[] = {
      {"1", false},
      {"+1", false},
      {"-12", false},
      {"1.", false},
      {".5", false},
      {"1.5e-3", false},
      {"1E+9", false},
      {"0o17", false},
      {"0x1F", false},
      {"-.INF", false},
      {".NaN", false},
      {"Null", false},
      {"FALSE", false},
      {"~", false},
      {"0o8", true},
      {"0xG", true},
      {"1e", true},
      {"e3", true},
      {".", true},
      {"1.2.3", true},
      {"+", true},
      {"nan", true},
      {"yes", true},
      {"1_000", true},
      {"TrUe", true},
      {std::string(5000, '1'), false},
      {std::string(5000, '1') + "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTextScalar(YAML::Load(c.plain)), c.text) << c.plain.substr(0, 20);
  }
}

TEST(ParseMapDependencies, NestingPastTheLimitIsIgnored) {
  // {k: [{k: [... "deep=1.0" ...]}]} at a given depth, beside ordinary entries.
  const auto parseNested = [](int depth) {
    std::string yaml = "dependencies:\n  - python=3.9\n  - ";
    for (int i = 0; i < depth; ++i) {
      yaml += "{k: [";
    }
    yaml += "deep=1.0";
    for (int i = 0; i < depth; ++i) {
      yaml += "]}";
    }
    yaml += "\n  - pip:\n    - openpyxl==3.0.9\n";
    return parseYaml(yaml);
  };
  EXPECT_EQ(parseNested(3),
            (DependencyMap{{"python", "3.9"}, {"openpyxl", "3.0"}, {"deep", "1.0"}}));
  // Far past any real file: read without recursing into it, the rest still counts.
  EXPECT_EQ(parseNested(200), (DependencyMap{{"python", "3.9"}, {"openpyxl", "3.0"}}));
}

TEST(ParseMapDependencies, AliasesMultiplyingPathsEndTheWalkEarly) {
  // Each level refers twice to the one before: 2^24 paths from a few lines, each shallow enough
  // to be read; the first path still finds the package.
  std::string yaml = "l0: &l0 [{pip: [a=1.2.3]}]\n";
  for (int i = 1; i <= 24; ++i) {
    const std::string n = std::to_string(i);
    const std::string below = std::to_string(i - 1);
    yaml.append("l").append(n).append(": &l").append(n);
    yaml.append(" [{p: *l").append(below).append(", q: *l").append(below).append("}]\n");
  }
  yaml += "dependencies:\n  - python=3.9\n  - {x: *l24}\n";
  EXPECT_EQ(parseYaml(yaml), (DependencyMap{{"python", "3.9"}, {"a", "1.2"}}));
}

TEST(ParseEnv, ShapesAndErrors) {
  struct Case {
    const char* yaml;
    bool ok;
    size_t items;
  };
  const Case cases[] = {
      {"", true, 0},
      {"# only a comment\n", true, 0},
      {"name: e1\n", true, 0},
      {"dependencies:\n", true, 0},
      {"dependencies: ~\n", true, 0},
      {"dependencies: []\n", true, 0},
      {"dependencies: [a=1, b]\n", true, 2},
      {"dependencies: {a: 1}\n", false, 0},
      {"dependencies: numpy\n", false, 0},
      {"- dependencies\n", false, 0},
      {"just text\n", false, 0},
      {"dependencies: [a=1\n", false, 0},
      {"dependencies:\n  - a: [\n", false, 0},
  };
  for (const auto& c : cases) {
    auto env = ParseEnv(c.yaml);
    ASSERT_EQ(env.has_value(), c.ok) << c.yaml;
    if (env) {
      EXPECT_EQ(env->Dependencies.size(), c.items) << c.yaml;
    } else {
      EXPECT_FALSE(env.error()->Text().empty()) << c.yaml;
    }
  }
}

// The two layouts micromamba prints (1.5.12 and 2.8.1, taken from their sources), and the
// lines around them that are no packages.
TEST(ParseExportedDependencies, ReadsBothLayouts) {
  struct Case {
    const char* name;
    std::string text;
    DependencyMap want;
  };
  const std::vector<Case> cases = {
      {"1.x: items at the line's start, no pip list",
       "name: base-rpa-env\n"
       "channels:\n"
       "- conda-forge\n"
       "dependencies:\n"
       "- python=3.9.7=h60c2a47_0_cpython\n"
       "- numpy=1.21.2=py39h6635163_0\r\n"
       "- tzdata=2021e=he74cb21_0\n"
       "- bare=1.2\r\n"
       "\n",
       {{"python", "3.9"}, {"numpy", "1.21"}, {"tzdata", "2021e"}, {"bare", "1.2"}}},
      {"2.x: indented items, a pip list and a prefix line",
       "name: base-rpa-env\n"
       "channels:\n"
       "  - conda-forge\n"
       "dependencies:\n"
       "  - python=3.11.2=h2755cc3_0_cpython\n"
       "  - pip=23.2.1=pyhd8ed1ab_0\n"
       "  - pip:\n"
       "    - openpyxl==3.0.9\n"
       "    - Django==4.2\n"
       "\n"
       "prefix: /opt/mm=x/envs/base-rpa-env\n",
       {{"python", "3.11"}, {"pip", "23.2"}, {"openpyxl", "3.0"}, {"Django", "4.2"}}},
      {"2.x with CR LF line ends (Windows)",
       "dependencies:\r\n  - python=3.11.2=h_0\r\n  - pip:\r\n    - openpyxl==3.0.9\r\n\r\n"
       "prefix: C:\\mm\\envs\\base-rpa-env\r\n",
       {{"python", "3.11"}, {"openpyxl", "3.0"}}},
      {"the pip list ends with a less indented item",
       "dependencies:\n  - pip:\n    - a==1.0.0\n  - b=2.0.1=x\n",
       {{"a", "1.0"}, {"b", "2.0"}}},
      {"channel prefixes are dropped",
       "dependencies:\n- conda-forge/linux-64::zlib=1.2.13=h1_0\n",
       {{"zlib", "1.2"}}},
      {"channels and other keys are no packages",
       "name: a=b\nchannels:\n- https://x.example/a=b\nvariables:\n  - K=1.2.3\nprefix: /p=1.2\n",
       {}},
      {"nothing listed", "name: base-rpa-env\nchannels:\ndependencies:\n\n", {}},
      {"comments, blanks, and shapes that are no package",
       "dependencies:\n  # commented=1.0\n   \t\n-  - nested=1.0.0\n- =1.0\n- pip:\n  - x==\n"
       "  - y===1\n  - z @ https://host/z.whl\n",
       {}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseExportedDependencies(c.text), c.want);
  }
}

// A bot's pip entry and the base env's pip package of 2.x's export come out alike, so the
// comparison sees no missing package.
TEST(ParseExportedDependencies, PipPackagesCompareLikeTheBotsPipEntries) {
  auto bot = ParseEnv("dependencies:\n  - python=3.11\n  - pip:\n    - openpyxl==3.0.10\n");
  ASSERT_THAT(bot, IsOk());
  EnvCmd cmd;
  const DependencyMap base = ParseExportedDependencies(
      "dependencies:\n  - python=3.11.2=h_0\n  - pip:\n    - openpyxl==3.0.9\n");
  EXPECT_TRUE(
      cmd.FindMissingDependencies(base, cmd.ParseMapDependencies(bot->Dependencies)).empty());
}

TEST(FindMissingDependencies, ComparesShortenedVersionsAsText) {
  const DependencyMap base{{"python", "3.9"}, {"numpy", "1.21"}};
  const std::pair<DependencyMap, DependencyMap> cases[] = {
      {{}, {}},
      {{{"python", "3.9"}, {"numpy", "1.21"}}, {}},
      {{{"python", "3.8"}}, {{"python", "3.8"}}},
      {{{"pandas", "1.3"}, {"python", "3.9"}}, {{"pandas", "1.3"}}},
      {{{"numpy ", "1.21"}}, {{"numpy ", "1.21"}}},
  };
  EnvCmd cmd;
  for (const auto& [bot, want] : cases) {
    EXPECT_EQ(cmd.FindMissingDependencies(base, bot), want);
  }
}

} // namespace
} // namespace qrp::conda
