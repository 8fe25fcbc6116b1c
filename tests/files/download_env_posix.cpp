// Proxy settings come from the environment (POSIX setenv; the variables are restored).
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "files/manager.h"
#include "support/error_matchers.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

using ::qrp::testing::IsOk;

class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DownloadProxyTest, UsesTheProxyFromTheEnvironmentUnlessExcluded) {
  qrp::testing::TempDir dir;
  qrp::testing::LocalHttpServer proxy;
  // A proxy receives the absolute URL as the request target.
  proxy.Serve("http://downloads.example.invalid/m.tar.bz2", {.body = "via proxy"});
  proxy.Serve("/direct", {.body = "direct"});
  const Manager m;
  {
    ScopedEnv p("http_proxy", proxy.Url(""));
    ScopedEnv n("no_proxy", "");
    ScopedEnv N("NO_PROXY", "");
    ASSERT_THAT(m.Download(dir.Path("a"), "http://downloads.example.invalid/m.tar.bz2"), IsOk());
    EXPECT_EQ(dir.Read("a"), "via proxy");
  }
  {
    // A dead proxy, bypassed for 127.0.0.1.
    ScopedEnv p("http_proxy", "http://127.0.0.1:1");
    ScopedEnv n("no_proxy", "127.0.0.1");
    ASSERT_THAT(m.Download(dir.Path("b"), proxy.Url("/direct")), IsOk());
    EXPECT_EQ(dir.Read("b"), "direct");
  }
}

} // namespace
} // namespace qrp::files
