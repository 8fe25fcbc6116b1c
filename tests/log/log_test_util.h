// Helpers of the logging tests: a writer that keeps each Write call, a fixed clock, a
// temporary folder, file reading and a fresh-process runner for tests of process-wide state.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log/clock.h"
#include "log/writer.h"

namespace qrp::log::test {

// Keeps every Write call as one entry.
class CallWriter final : public Writer {
public:
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(bytes);
    return true;
  }
  void Close() override { closed_ = true; }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string Text() const {
    std::string all;
    for (const std::string& c : Calls()) {
      all += c;
    }
    return all;
  }
  bool Closed() const { return closed_; }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<bool> closed_{false};
};

// 2024-03-05 14:07:09.045213 UTC, plus whatever Advance added.
inline std::atomic<int64_t> fixedClockOffsetMs{0};
inline TimePoint fixedTime() {
  using namespace std::chrono;
  return TimePoint(sys_days(year(2024) / 3 / 5)) + hours(14) + minutes(7) + seconds(9) +
         microseconds(45213) + milliseconds(fixedClockOffsetMs.load());
}

class FixedClock {
public:
  FixedClock() {
    fixedClockOffsetMs = 0;
    previous_ = SetClock(&fixedTime);
  }
  ~FixedClock() { SetClock(previous_); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
  static void Advance(std::chrono::milliseconds by) { fixedClockOffsetMs += by.count(); }

private:
  ClockFn previous_;
};

class TempDir {
public:
  TempDir() {
    std::random_device random;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() /
              ("qrp-log-test-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) {
        break;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A registry name no other test uses.
inline std::string UniqueName(std::string_view stem) {
  static std::atomic<int> n{0};
  return std::string(stem) + "-" + std::to_string(++n);
}

// Runs body in a new process, so that process-wide state (registry, process name) starts
// fresh; any failed expectation inside fails the test. Call it once, as the test's only step.
inline void InFreshProcess(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace qrp::log::test
