// What a platform provides to Cmd: making output pipes, launching the child into a tree of its
// own, waiting for its exit, collecting its status and killing the whole tree. Cmd keeps the
// once-only rules, the error texts and the state; a Launcher never sees the context.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "process/process.h"

namespace qrp::process {

// How a child ended.
struct ExitStatus {
  // The exit status when the child exited by itself, else -1.
  int code = -1;
  // The signal's name ("killed", ...) when a signal ended the child (POSIX), else empty.
  std::string signal;
};

class Launcher {
public:
  virtual ~Launcher() = default;
  // A pipe carrying the child's standard output and/or standard error. The child's end is kept
  // until Launch hands it over.
  [[nodiscard]] virtual Result<std::unique_ptr<PipeReader>> OpenPipe(bool stdoutEnd,
                                                                     bool stderrEnd) = 0;
  // Starts the child that `cmd` describes. On failure no process is left.
  [[nodiscard]] virtual ErrorPtr Launch(const Cmd& cmd) = 0;
  // The child's process id once launched, else 0.
  [[nodiscard]] virtual int Pid() const = 0;
  // Blocks until the child has exited, keeping its id reserved so that KillTree stays safe.
  [[nodiscard]] virtual ErrorPtr WaitForExit() = 0;
  // The child's status after WaitForExit; the child's id is released (POSIX: reaped).
  [[nodiscard]] virtual Result<ExitStatus> Collect() = 0;
  // Ends every process of the child's tree. Never called after Collect has begun.
  virtual void KillTree() = 0;
  // The Cmd ends without Wait: the tree has been killed; release the child without blocking
  // for long.
  virtual void Abandon() = 0;
};

[[nodiscard]] std::unique_ptr<Launcher> NewLauncher();

} // namespace qrp::process
