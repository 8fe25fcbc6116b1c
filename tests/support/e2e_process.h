// qrp::testing::RunChild: starts a program the way the host agent starts the plugin, with its
// three standard streams on pipes, writes the given bytes to its standard input and closes it,
// and collects standard output and standard error until both end and the program has exited.
//
//   ChildRun run = RunChild({binary, configPath, logPath}, {.input = request});
//   EXPECT_EQ(run.exitCode, 0);
//
// The program starts with every signal at its default disposition (SIGPIPE included), whatever
// the test program ignores.
//
// A program still running (or still holding its output pipes) when `timeout` passes is killed
// with its whole process group and reported with timedOut set. A program that cannot be started
// is reported through startError; nothing throws.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrp::testing {

struct ChildOptions {
  std::string input = {};   // written to standard input, which is then closed
  std::string workDir = {}; // empty: the current folder
  // Added to (or replacing entries of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env = {};
  std::chrono::seconds timeout = std::chrono::seconds(120);
  // The reader closes its end of standard output / standard error right after the start, as an
  // agent that stopped reading would.
  bool closeOutput = false;
  bool closeError = false;
  // Called with the program's process id once it has started (on the calling thread).
  std::function<void(int pid)> onStart = {};
};

struct ChildRun {
  int exitCode = -1; // the exit status; 128 + signal number when ended by a signal
  std::string out;
  std::string err;
  bool timedOut = false;
  std::string startError = {};
  // The largest resident set of the program or of any descendant it waited for, in KiB (the
  // rusage the system reports when the program is reaped; 0 when it was not).
  long peakRssKiB = 0;
};

[[nodiscard]] ChildRun RunChild(const std::vector<std::string>& argv, const ChildOptions& options);

// True while a process with this id exists and is not a zombie.
[[nodiscard]] bool ProcessAlive(int pid);
// Ends the process at once (clean-up after a failed check; no error when it is gone).
void KillProcess(int pid);

// Makes this test program the child subreaper of everything it starts: a process orphaned by
// a started program (a background or new-session child left behind) becomes a child of the
// test program instead of init, so LeftBehind finds it. Returns false when the system refuses.
[[nodiscard]] bool AdoptOrphans();

// The processes still alive a started program left behind (children of this program that
// RunChild did not start, and their descendants; zombies are reaped) and those running as
// `uid` (real or effective) when given, polling up to `grace` for them to end. Empty when none is
// left. Call it after RunChild has returned and while no other RunChild is running.
[[nodiscard]] std::vector<int> LeftBehind(std::optional<unsigned> uid,
                                          std::chrono::milliseconds grace);
// "<pid> <command line>" of a process, for a failure message.
[[nodiscard]] std::string DescribeProcess(int pid);

} // namespace qrp::testing
