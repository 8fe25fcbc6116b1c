// Where the e2e tests find the plugin and the source tree when they are run without CTest
// (which sets the same variables): the paths known when the test program was built.
#include <cstdlib>

namespace {

const bool kDefaultsSet = [] {
  ::setenv("QRP_PLUGIN_BINARY", QRP_E2E_PLUGIN_BINARY, 0);
  ::setenv("QRP_SOURCE_DIR", QRP_E2E_SOURCE_DIR, 0);
  return true;
}();

} // namespace
