// The base env's package list as EnvCmd reads it from the stand-in's export in the 1.x and the
// 2.x layout (the rules for empty and failing exports: env_export_posix_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conda/conda_fakes.h"
#include "conda/env/env.h"
#include "support/error_matchers.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;
using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;

const std::string kBaseEnv = "dependencies:\n  - python=3.11.2\n  - requests=2.31.0\n"
                             "  - pip:\n    - openpyxl==3.0.9\n";

TEST(EnvExport, ReadsTheBaseEnvOfBothVersionsLayouts) {
  struct Case {
    const char* version;
    bool listsPip; // only 2.x exports pip packages
  };
  for (const Case& c :
       {Case{"1.5.12", false}, Case{"1.4.0", false}, Case{"2.8.1", true}, Case{"2.0.3", true}}) {
    SCOPED_TRACE(c.version);
    testing::StandinInstall mm("mm root", c.version);
    mm.CreateEnv("base-rpa-env", kBaseEnv);
    Result<DependencyMap> deps = EnvCmd().GetBaseMicromambaEnvDeps("txn-x", mm.Root(), {});
    ASSERT_THAT(deps, IsOk());
    EXPECT_THAT(*deps, Contains(Pair("python", "3.11")));
    EXPECT_THAT(*deps, Contains(Pair("requests", "2.31")));
    if (c.listsPip) {
      EXPECT_THAT(*deps, Contains(Pair("openpyxl", "3.0")));
    } else {
      EXPECT_THAT(*deps, Not(Contains(Key("openpyxl"))));
    }
  }
}

} // namespace
} // namespace qrp::conda
