// The platform-independent part of Cmd: the once-only rules of pipes, Start and Wait, the
// kill of the tree when the context ends, the exit texts, and the run helpers on top of them.
// The platform's Launcher does the operating-system work.
#include "process/process.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/format.h"
#include "process/launcher.h"

namespace qrp::process {

Result<std::string> ReadAll(PipeReader& reader) {
  std::string out;
  char buffer[16384];
  while (true) {
    auto n = reader.Read(buffer, sizeof buffer);
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      return out;
    }
    out.append(buffer, *n);
  }
}

namespace {

std::string_view entryName(std::string_view entry) {
  // Windows keeps per-drive folders in entries such as "=C:=C:\work": a leading '=' is part
  // of the name.
  return entry.substr(0, entry.find('=', 1));
}

bool sameName(std::string_view a, std::string_view b, bool ignoreCase) {
  if (!ignoreCase) {
    return a == b;
  }
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

} // namespace

std::vector<std::string> ApplyEnvChanges(std::vector<std::string> env, const EnvChanges& changes,
                                         bool ignoreCase) {
  const auto removeNamed = [&](std::string_view name) {
    std::erase_if(env,
                  [&](const std::string& e) { return sameName(entryName(e), name, ignoreCase); });
  };
  for (const std::string& name : changes.unset) {
    removeNamed(name);
  }
  for (const std::string& entry : changes.set) {
    removeNamed(entryName(entry));
    env.push_back(entry);
  }
  return env;
}

class Cmd::Impl {
public:
  std::unique_ptr<Launcher> launcher = NewLauncher();
  std::mutex mutex; // guards finished and killed against the context's callback
  bool started = false;
  bool waited = false;
  bool finished = false; // Wait has taken over the child; killing it is no longer allowed
  bool killed = false;   // the tree was killed because the context ended
  bool stdoutPiped = false;
  bool stderrPiped = false;
  int exitCode = -1;
  Context::Registration onDone;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // A child that was started but never waited for is killed with its tree.
  ~Impl() {
    if (started && !waited) {
      killTree();
      {
        std::lock_guard lock(mutex);
        finished = true;
      }
      launcher->Abandon();
    }
    onDone = {};
  }

  void killTree() {
    std::lock_guard lock(mutex);
    if (!started || finished) {
      return;
    }
    launcher->KillTree();
    killed = true;
  }
};

Cmd::Cmd(qrp::Context ctx, std::string program, std::vector<std::string> args)
    : ctx_(std::move(ctx)), program_(std::move(program)), args_(std::move(args)),
      impl_(std::make_unique<Impl>()) {}

Cmd::Cmd(Cmd&&) noexcept = default;
Cmd& Cmd::operator=(Cmd&&) noexcept = default;
Cmd::~Cmd() = default;

Result<std::unique_ptr<PipeReader>> Cmd::openPipe(Stream stream) {
  Impl& im = *impl_;
  if (im.started) {
    return Fail(NewError("exec: pipe requested after process started"));
  }
  const bool wantsOut = stream != Stream::Stderr;
  const bool wantsErr = stream != Stream::Stdout;
  if ((wantsOut && im.stdoutPiped) || (wantsErr && im.stderrPiped)) {
    return Fail(NewError(wantsOut && im.stdoutPiped ? "exec: Stdout already set"
                                                    : "exec: Stderr already set"));
  }
  auto reader = im.launcher->OpenPipe(wantsOut, wantsErr);
  if (!reader) {
    return Fail(reader.error());
  }
  im.stdoutPiped = im.stdoutPiped || wantsOut;
  im.stderrPiped = im.stderrPiped || wantsErr;
  return reader;
}

ErrorPtr Cmd::Start() {
  Impl& im = *impl_;
  if (im.started) {
    return NewError("exec: already started");
  }
  if (ErrorPtr err = ctx_.Err()) {
    return err;
  }
  ErrorPtr launched = im.launcher->Launch(*this);
  dirHandle_.Reset(); // the child is in its folder, or was never made
  if (launched) {
    return launched;
  }
  {
    std::lock_guard lock(im.mutex);
    im.started = true;
  }
  // Registered after the child exists: a context that ended meanwhile kills it at once.
  Impl* state = impl_.get();
  im.onDone = ctx_.OnDone([state] { state->killTree(); });
  return nullptr;
}

ErrorPtr Cmd::Wait() {
  Impl& im = *impl_;
  if (!im.started) {
    return NewError("exec: not started");
  }
  if (im.waited) {
    return NewError("exec: Wait was already called");
  }
  im.waited = true;
  const ErrorPtr waitErr = im.launcher->WaitForExit();
  bool killed = false;
  {
    std::lock_guard lock(im.mutex);
    im.finished = true;
    killed = im.killed;
  }
  Result<ExitStatus> status = waitErr ? Fail(waitErr) : im.launcher->Collect();
  im.onDone = {};
  if (!status) {
    return status.error();
  }
  im.exitCode = status->code;
  if (status->code == 0) {
    return nullptr;
  }
  if (killed) {
    if (ErrorPtr err = ctx_.Err()) {
      return err;
    }
  }
  if (!status->signal.empty()) {
    return NewError("signal: " + status->signal);
  }
  return NewError(Sprintf("exit status %d", static_cast<uint32_t>(status->code)));
}

int Cmd::ExitCode() const {
  return impl_ ? impl_->exitCode : -1;
}

int Cmd::Pid() const {
  return impl_ ? impl_->launcher->Pid() : 0;
}

Result<std::unique_ptr<PipeReader>> Cmd::StdoutPipe() {
  return openPipe(Stream::Stdout);
}

Result<std::unique_ptr<PipeReader>> Cmd::StderrPipe() {
  return openPipe(Stream::Stderr);
}

ErrorPtr Cmd::Run() {
  if (ErrorPtr err = Start()) {
    return err;
  }
  return Wait();
}

namespace {

Result<std::string> collect(Cmd& cmd, Result<std::unique_ptr<PipeReader>> pipe) {
  if (!pipe) {
    return Fail(pipe.error());
  }
  if (ErrorPtr err = cmd.Start()) {
    return Fail(err);
  }
  auto text = ReadAll(**pipe);
  // Close our end first: after a read error the child must not block on a full pipe, and Wait
  // must reap it either way (its status explains more than the read error).
  pipe->reset();
  ErrorPtr err = cmd.Wait();
  if (err) {
    return Fail(err);
  }
  if (!text) {
    return Fail(text.error());
  }
  return std::move(*text);
}

} // namespace

Result<std::string> Cmd::Output() {
  return collect(*this, openPipe(Stream::Stdout));
}

Result<std::string> Cmd::CombinedOutput() {
  return collect(*this, openPipe(Stream::Both));
}

} // namespace qrp::process
