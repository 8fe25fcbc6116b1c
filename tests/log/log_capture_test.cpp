/*
 * Checks that a live LogCapture receives PluginLog's records at its chosen level, one line per
 * record, and that its destruction brings back the very same logger object.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace {

TEST(LogCapture, CapturesPluginLogAndRestoresThePreviousLogger) {
  qrp::log::Log* before = &qrp::log::PluginLog();
  {
    qrp::testing::LogCapture cap(qrp::log::LevelDebug);
    qrp::log::PluginLog().Debug("txn", "hello %s", "world");
    qrp::log::PluginLog().Trace("txn", "not at DEBUG");
    EXPECT_TRUE(cap.Contains("hello world"));
    ASSERT_EQ(cap.Lines().size(), 1u);
    EXPECT_FALSE(cap.Contains("not at DEBUG"));
  }
  EXPECT_EQ(&qrp::log::PluginLog(), before);
}

} // namespace
