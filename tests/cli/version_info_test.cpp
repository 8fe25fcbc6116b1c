#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "base/path.h"
#include "base/read_file.h"
#include "cli/service_init.h"
#include "cli/version_build_sha.h"
#include "cli/version_info.h"
#include "cli/version_metadata.h"
#include "support/error_matchers.h"

namespace qrp::cli {
namespace {

using ::qrp::testing::IsOk;
using namespace std::chrono;

TEST(VersionTest, RecordFromTheBuiltInMetadata) {
  auto v1 = CreateVersion();
  ASSERT_THAT(v1, IsOk());
  auto v2 = CreateVersion();
  ASSERT_THAT(v2, IsOk());
  EXPECT_EQ(v1->RunningSince, v2->RunningSince);
  EXPECT_EQ(v1->Name, "quorvane-rpa-plugin.exe");
  EXPECT_EQ(v1->FileVersion, "1.0.184.0");
  EXPECT_EQ(v1->ProductVersion, "1.0.184");
  EXPECT_EQ(v1->CompiledOn, sys_days{2024y / July / 16} + 13h + 24min + 50s);

  auto md = GetMetadata();
  ASSERT_THAT(md, IsOk());
  EXPECT_EQ((*md)->StringFileInfo.Description, "quorvane-rpa-plugin");
  EXPECT_EQ((*md)->StringFileInfo.ProductName, "Orlentvaxis");
  EXPECT_EQ((*md)->FixedFileInfo.FileType, "01");
  EXPECT_FALSE((*md)->StringFileInfo.Copyright.empty());
}

// The build commit is the generated one (tests/cli/binary_version_check.cmake compares it with
// the checkout's HEAD): a full commit id, or empty for sources outside a checkout.
TEST(VersionTest, BuildSHAIsTheBuildsCommit) {
  auto v = CreateVersion();
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->BuildSHA, kBuildSHA);
  EXPECT_TRUE(std::regex_match(v->BuildSHA, std::regex("([0-9a-f]{40})?"))) << v->BuildSHA;
  EXPECT_NE(VersionJSON(*v).find(R"("build_sha":")" + v->BuildSHA + R"(",)"), std::string::npos);
}

TEST(VersionTest, JSONIsCompactOrderedAndEscaped) {
  Version v;
  v.Name = "a<b>&c";
  v.FileVersion = "1.2.3.4";
  v.ProductVersion = "1.2.3";
  v.BuildSHA = "abc";
  v.CompiledOn = sys_days{2024y / July / 16} + 13h + 24min + 50s;
  v.RunningSince = v.CompiledOn + 1500ms;
  EXPECT_EQ(VersionJSON(v),
            R"({"name":"a\u003cb\u003e\u0026c","file_version":"1.2.3.4","product_version":"1.2.3",)"
            R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"abc",)"
            R"("compiled_on":"2024-07-16T13:24:50Z","running_since":"2024-07-16T13:24:51.5Z"})");
}

TEST(VersionTest, ReadMetadataMatchesKeysWithoutCaseAndFallsBackOnBadCompileTime) {
  const auto now = sys_days{2030y / January / 2} + 3h;
  std::ostringstream diag;
  auto m =
      ReadMetadata(R"({"fixedfileinfo":{"FileVersion":{"MAJOR":2,"minor":1,"Patch":0,"build":7}},
                            "StringFileInfo":{"originalfilename":"x.exe"},"VarFileInfo":{}})",
                   "16 Jul 2024", "sha1", now, diag);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->FixedFileInfo.FileVersion.String(), "2.1.0.7");
  EXPECT_EQ(m->StringFileInfo.Filename, "x.exe");
  EXPECT_EQ(m->CompiledOn, now);
  EXPECT_EQ(m->RunningSince, now);
  EXPECT_EQ(m->BuildSHA, "sha1");
  EXPECT_NE(diag.str().find("parsing time"), std::string::npos);
  EXPECT_EQ(diag.str().back(), '\n');

  EXPECT_FALSE(
      ReadMetadata(R"({"FixedFileInfo":{"FileVersion":{"Major":"1"}}})", kCompiledOn, "", now, diag)
          .has_value());
  EXPECT_FALSE(ReadMetadata("[]", kCompiledOn, "", now, diag).has_value());
}

// The Windows version resource must carry the same values as the built-in metadata.
TEST(VersionTest, WindowsResourceAgreesWithMetadata) {
  const char* src = std::getenv("QRP_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  auto rc = ReadWholeFile(std::string(src) + "/src/version.rc");
  ASSERT_THAT(rc, IsOk());
  auto md = GetMetadata();
  ASSERT_THAT(md, IsOk());
  const Metadata& m = **md;
  auto numbers = [](const SymanticVersion& v) {
    return std::to_string(v.Major) + "," + std::to_string(v.Minor) + "," + std::to_string(v.Patch) +
           "," + std::to_string(v.Build);
  };
  const std::string expected[] = {
      "FILEVERSION " + numbers(m.FixedFileInfo.FileVersion),
      "PRODUCTVERSION " + numbers(m.FixedFileInfo.ProductVersion),
      "FILETYPE 0x" + std::to_string(std::stoi(m.FixedFileInfo.FileType, nullptr, 16)) + "L",
      "VALUE \"FileDescription\", \"" + m.StringFileInfo.Description + "\"",
      "VALUE \"FileVersion\", \"" + m.FixedFileInfo.FileVersion.String() + "\"",
      "VALUE \"LegalCopyright\", \"" + m.StringFileInfo.Copyright + "\"",
      "VALUE \"OriginalFilename\", \"" + m.StringFileInfo.Filename + "\"",
      "VALUE \"ProductName\", \"" + m.StringFileInfo.ProductName + "\"",
      "VALUE \"ProductVersion\", \"" + m.StringFileInfo.ProductVersion + "\"",
  };
  for (const auto& line : expected) {
    EXPECT_NE(rc->find(line), std::string::npos) << line;
  }
}

TEST(ServiceInitTest, PositionsAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::string config, log, exe;
  } cases[] = {
      {{}, "d.json", "d.log", ""},
      {{"/opt/rpa/./bin/plugin"}, "d.json", "d.log", path::Clean("/opt/rpa/bin")},
      {{"plugin", "", ""}, "d.json", "d.log", "."},
      {{"", "c.json", "l.log", "x"}, "c.json", "l.log", ""},
  };
  for (const auto& c : cases) {
    auto holder = newServiceInit();
    holder->SetupOsArgs("d.json", "d.log", c.args, 1, 2);
    EXPECT_EQ(holder->GetConfigPath(), c.config);
    EXPECT_EQ(holder->GetLogFilePath(), c.log);
    EXPECT_EQ(holder->GetExecutablePath(), c.exe);
  }
  ServiceInit& global = ServiceInitFactoryImpl{}.GetServiceInit();
  EXPECT_EQ(&global, &ServiceInitFactoryImpl{}.GetServiceInit());
}

} // namespace
} // namespace qrp::cli
