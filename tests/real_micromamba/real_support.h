// What the tables of the plugin against the real micromamba share: the versions under test
// (QRP_REAL_MICROMAMBA, see CMakeLists.txt), a shell command's output, and the offline channel
// (tests/fixtures/channel/make_channel.py) under the name conda-forge, through a micromamba
// configuration file that the tests name in MAMBARC.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/e2e_sandbox.h"
#include "support/temp_dir.h"

namespace qrp::testing {

// One micromamba under test: its version text and its executable.
struct Micromamba {
  std::string version;
  std::string executable;
  bool standIn = false;
};

inline void PrintTo(const Micromamba& m, std::ostream* os) {
  *os << (m.standIn ? "stand-in " : "micromamba ") << m.version << " (" << m.executable << ")";
}

// "VERSION=PATH,VERSION=PATH" from QRP_REAL_MICROMAMBA, oldest first as scripts/test.sh lists
// them.
inline std::vector<Micromamba> RealMicromambas() {
  std::vector<Micromamba> out;
  const char* list = std::getenv("QRP_REAL_MICROMAMBA");
  std::string_view rest = list != nullptr ? list : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (const size_t eq = item.find('='); eq != std::string_view::npos) {
      out.push_back({std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
    }
  }
  return out;
}

// "v1_5_12", or "standin".
inline std::string ParamName(const ::testing::TestParamInfo<Micromamba>& info) {
  if (info.param.standIn) {
    return "standin";
  }
  std::string name = "v" + info.param.version;
  for (char& c : name) {
    if (c == '.') {
      c = '_';
    }
  }
  return name;
}

// What the shell command prints on standard output, without its last line end; a command that
// fails fails the test.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot start " << command;
    return out;
  }
  char buf[4096];
  for (size_t n = 0; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  EXPECT_EQ(::pclose(p), 0) << command << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

// The offline channel and the configuration file that names it, made once per test program;
// its python package is Debian's interpreter, the one the project installs, whatever else is on
// PATH.
class Channel {
public:
  static Channel& Get() {
    static Channel channel;
    return channel;
  }
  [[nodiscard]] const std::string& ConfigFile() const { return config_; }
  // The interpreter's "X.Y", the version of the channel's python package.
  [[nodiscard]] const std::string& Python() const { return python_; }

private:
  Channel() {
    const std::string channels = dir_.Path() + "/channels";
    RunCommand("/usr/bin/python3 " + SourcePath("tests/fixtures/channel/make_channel.py") +
               " --python /usr/bin/python3 '" + channels + "/conda-forge'");
    config_ = dir_.Path() + "/mambarc.yaml";
    std::ofstream(config_) << "channels:\n  - conda-forge\n"
                           << "channel_alias: file://" << channels << "\n";
    python_ =
        RunCommand("/usr/bin/python3 -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'");
  }
  TempDir dir_;
  std::string config_;
  std::string python_;
};

} // namespace qrp::testing
