// Test helper: captures what the plugin-wide logger writes.
//
//   qrp::testing::LogCapture cap(qrp::log::LevelTrace);
//   ... code under test logs through PluginLog() ...
//   EXPECT_TRUE(cap.Contains("Starting RPA-PLUGIN"));
//
// While it lives, PluginLog() is a text logger at the given threshold writing into memory
// (safe to call from several threads); the destructor puts the previous logger back.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.h"
#include "log/log.h"

namespace qrp::testing {

class MemoryWriter;

class LogCapture {
public:
  explicit LogCapture(log::LogLevel level = log::LevelTrace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, records in the order they were written.
  [[nodiscard]] std::string Text() const;
  // The written text split at line feeds, without them.
  [[nodiscard]] std::vector<std::string> Lines() const;
  [[nodiscard]] bool Contains(std::string_view text) const;
  // True when one line holds every part.
  [[nodiscard]] bool HasLine(std::initializer_list<std::string_view> parts) const;
  // Forgets what was written so far.
  void Clear();
  // The capturing logger, for code that takes a logger rather than using PluginLog().
  [[nodiscard]] log::Log& Logger() const { return *logger_; }

private:
  log::LogPtr previous_;
  log::LogPtr logger_;
  std::shared_ptr<MemoryWriter> writer_;
};

} // namespace qrp::testing
