// EnvCmd's rules for what an export run answers, with a script in the executable's place: an
// export that lists nothing for an environment holding packages (micromamba read another root)
// is an error, and a failing export's reason goes to the log only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "conda/conda_fakes.h"
#include "conda/env/env.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// micromamba answers for an environment it does not find under the root it read with an empty
// list and status 0. Taken at its word, every bot would get an environment of its own.
TEST(EnvExport, AnEmptyExportOfAnEnvironmentHoldingPackagesIsAnError) {
  struct Case {
    const char* name;
    std::vector<std::string> records; // files under envs/base-rpa-env/conda-meta
    bool fails;
  };
  const Case cases[] = {
      {"package records", {"python-3.11.2-h_0.json", "history"}, true},
      {"only the history", {"history"}, false},
      {"no conda-meta folder", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qrp::testing::TempDir dir;
    const std::string root = fs::path(dir.Path("mm")).make_preferred().string();
    // What micromamba prints for an environment it cannot find.
    testing::WriteHostScript(root + "/micromamba",
                             "printf 'name: base-rpa-env\\nchannels:\\ndependencies:\\n\\n'", "");
    fs::create_directories(root + "/envs/base-rpa-env");
    for (const std::string& record : c.records) {
      dir.Write("mm/envs/base-rpa-env/conda-meta/" + record, "{}");
    }
    Result<DependencyMap> deps = EnvCmd().GetBaseMicromambaEnvDeps("txn-x", root, {});
    if (!c.fails) {
      ASSERT_THAT(deps, IsOk());
      EXPECT_TRUE(deps->empty());
      continue;
    }
    ASSERT_FALSE(deps.has_value());
    EXPECT_THAT(deps.error(),
                HasErrorText(StartsWith("micromamba's export of base-rpa-env lists no package, "
                                        "but ")));
    EXPECT_THAT(deps.error(), HasErrorText(HasSubstr("holds 1 package records")));
  }
}

TEST(EnvExport, AFailingExportReturnsItsStatusAndLogsItsReason) {
  qrp::testing::TempDir dir;
  const std::string root = fs::path(dir.Path("mm")).make_preferred().string();
  testing::WriteHostScript(root + "/micromamba",
                           "echo 'critical libmamba could not load prefix data' >&2; exit 1", "");
  qrp::testing::LogCapture logs;
  Result<DependencyMap> deps = EnvCmd().GetBaseMicromambaEnvDeps("txn-x", root, {});
  ASSERT_FALSE(deps.has_value());
  EXPECT_THAT(deps.error(), HasErrorText("exit status 1; micromamba's error output ends with: "
                                         "critical libmamba could not load prefix data"));
  EXPECT_TRUE(logs.HasLine({"txn-x", "MicromambaOutput", "base env export failed",
                            "critical libmamba could not load prefix data"}))
      << logs.Text();
}

} // namespace
} // namespace qrp::conda
