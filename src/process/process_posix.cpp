// Child processes on POSIX systems: fork and exec with pipes, a new process group per child,
// the user switch (setgroups, setgid, setuid) and the kill of the group when the context ends.
//
// The plugin is multi-threaded, so the forked child calls only async-signal-safe functions:
// everything that allocates or reads files (program lookup, argument and environment arrays,
// the user's group list) is prepared before fork. A step that fails in the child is reported
// through a close-on-exec pipe and becomes Start's error.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "process/process.h"

extern char** environ;

namespace qrp::process {

void HandleCloser::operator()(void*) const {}

namespace {

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

// Output pipes are enlarged to this size where the system allows it (Linux, up to
// /proc/sys/fs/pipe-max-size, 1 MiB by default).
constexpr size_t kOutputPipeBytes = size_t{1} << 20;

// Reads a child's output. A child printing a lot in small writes would otherwise wake the
// reader for every few hundred bytes, and the writer and the reader would spend their time
// contending for the pipe: after a short read from an enlarged pipe, the reader waits a
// millisecond and lets the pipe fill. At most a millisecond is added to what the reader sees
// of output that arrives slowly.
class FdPipeReader final : public PipeReader {
public:
  FdPipeReader(UniqueFd fd, size_t capacity) : fd_(std::move(fd)), capacity_(capacity) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    if (lastReadShort_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (true) {
      const ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) {
        const auto got = static_cast<size_t>(n);
        lastReadShort_ = capacity_ >= kOutputPipeBytes && got > 0 && got < size / 4;
        return got;
      }
      if (errno != EINTR) {
        return Fail(ErrnoError("read", "pipe"));
      }
    }
  }

private:
  UniqueFd fd_;
  size_t capacity_;
  bool lastReadShort_ = false;
};

Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(ErrnoError("pipe", ""));
  }
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool isExecutable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a slash, else the first executable file of that
// name in an absolute directory of the plugin's PATH (never the current directory).
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return program;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!program.empty() && !dirs.empty()) {
    const size_t end = dirs.find(':');
    const std::string_view dir = dirs.substr(0, end);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += program;
      if (isExecutable(candidate)) {
        return candidate;
      }
    }
    if (end == std::string_view::npos) {
      break;
    }
    dirs.remove_prefix(end + 1);
  }
  return Fail(Errorf("exec: %q: executable file not found in $PATH", program));
}

std::vector<std::string> userEnvironment(const UserIdentity& user) {
  const char* path = user.uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                   : "/usr/local/bin:/usr/bin:/bin";
  return {
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
      std::string("PATH=") + path,
  };
}

Result<std::vector<gid_t>> groupsOf(const UserIdentity& user) {
  if (user.name.empty()) {
    return std::vector<gid_t>{static_cast<gid_t>(user.gid)};
  }
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::getgrouplist(user.name.c_str(), static_cast<gid_t>(user.gid), groups.data(), &count) >=
        0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    // count now holds the number needed.
    groups.resize(static_cast<size_t>(count) + 8);
    count = static_cast<int>(groups.size());
  }
  return Fail(Errorf("getgrouplist %s: too many groups", user.name));
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) {
    out.push_back(t.data());
  }
  out.push_back(nullptr);
  return out;
}

// Steps of the child, reported to the parent when they fail.
enum class ChildStep : int { Setpgid, Redirect, Setgroups, Setgid, Setuid, Chdir, Exec };

struct ChildFailure {
  int step;
  int err;
};

[[noreturn]] void childFail(int reportFd, ChildStep step) {
  const ChildFailure failure{static_cast<int>(step), errno};
  // Best effort: if the report cannot be written the parent sees exit status 127.
  [[maybe_unused]] const ssize_t n = ::write(reportFd, &failure, sizeof failure);
  ::_exit(127);
}

// A descriptor of 3 or more, so that the dup2 onto 0..2 cannot overwrite a later source.
int liftAbove2(int fd, int reportFd) {
  if (fd > 2) {
    return fd;
  }
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) {
    childFail(reportFd, ChildStep::Redirect);
  }
  return lifted;
}

void markAllCloseOnExec() {
  if (::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

std::string signalName(int sig) {
  const char* name = ::strsignal(sig);
  std::string text = name ? name : "signal " + std::to_string(sig);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

} // namespace

class Cmd::Impl {
public:
  std::mutex mutex;
  pid_t pid = 0;
  bool started = false;
  bool waited = false;
  bool reaped = false; // Wait has taken over the child; killing it is no longer allowed
  bool killed = false; // the tree was killed because the context ended
  int exitCode = -1;
  UniqueFd childStdout; // write ends handed to the child
  UniqueFd childStderr;
  bool stdoutPiped = false;
  bool stderrPiped = false;
  Context::Registration onDone;

  void killTree() {
    std::lock_guard lock(mutex);
    if (pid <= 0 || reaped) {
      return;
    }
    // The child leads its own group. It is not reaped yet, so neither its id nor the group's
    // can have been reused.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
  }

  // Collects the exit status; the errno error when the child cannot be waited for (e.g. it was
  // reaped elsewhere because SIGCHLD is ignored).
  ErrorPtr reap() {
    int status = 0;
    pid_t rc;
    while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (rc < 0) {
      return ErrnoError("wait", "");
    }
    lastStatus = status;
    return nullptr;
  }

  int lastStatus = 0;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // A child that was started but never waited for is killed with its tree and reaped.
  ~Impl() {
    if (started && !waited) {
      killTree();
      {
        std::lock_guard lock(mutex);
        reaped = true;
      }
      [[maybe_unused]] const ErrorPtr ignored = reap();
    }
    onDone = {};
  }
};

Cmd::Cmd(qrp::Context ctx, std::string program, std::vector<std::string> args)
    : ctx_(std::move(ctx)), program_(std::move(program)), args_(std::move(args)),
      impl_(std::make_unique<Impl>()) {}

Cmd::Cmd(Cmd&&) noexcept = default;
Cmd& Cmd::operator=(Cmd&&) noexcept = default;
Cmd::~Cmd() = default;

Result<std::unique_ptr<PipeReader>> Cmd::openPipe(Stream stream) {
  if (impl_->started) {
    return Fail(NewError("exec: pipe requested after process started"));
  }
  const bool wantsOut = stream != Stream::Stderr;
  const bool wantsErr = stream != Stream::Stdout;
  if ((wantsOut && impl_->stdoutPiped) || (wantsErr && impl_->stderrPiped)) {
    return Fail(NewError(wantsOut && impl_->stdoutPiped ? "exec: Stdout already set"
                                                        : "exec: Stderr already set"));
  }
  auto fds = makePipe();
  if (!fds) {
    return Fail(fds.error());
  }
  auto& [readEnd, writeEnd] = *fds;
  if (wantsOut && wantsErr) {
    const int copy = ::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
      return Fail(ErrnoError("dup", "pipe"));
    }
    impl_->childStderr.reset(copy);
    impl_->childStdout = std::move(writeEnd);
  } else if (wantsOut) {
    impl_->childStdout = std::move(writeEnd);
  } else {
    impl_->childStderr = std::move(writeEnd);
  }
  impl_->stdoutPiped = impl_->stdoutPiped || wantsOut;
  impl_->stderrPiped = impl_->stderrPiped || wantsErr;
  int capacity = -1;
#ifdef F_SETPIPE_SZ
  capacity = ::fcntl(readEnd.get(), F_SETPIPE_SZ, static_cast<int>(kOutputPipeBytes));
#endif
  return std::make_unique<FdPipeReader>(std::move(readEnd),
                                        capacity > 0 ? static_cast<size_t>(capacity) : 0);
}

ErrorPtr Cmd::Start() {
  Impl& im = *impl_;
  if (im.started) {
    return NewError("exec: already started");
  }
  if (ErrorPtr err = ctx_.Err()) {
    return err;
  }
  auto path = lookPath(program_);
  if (!path) {
    return path.error();
  }

  std::vector<std::string> argvText;
  argvText.reserve(args_.size() + 1);
  argvText.push_back(program_);
  argvText.insert(argvText.end(), args_.begin(), args_.end());
  std::vector<char*> argv = pointers(argvText);

  std::vector<std::string> envText;
  if (env_) {
    envText = *env_;
  } else if (user_) {
    envText = userEnvironment(*user_);
  } else {
    for (char** e = environ; e && *e; ++e) {
      envText.emplace_back(*e);
    }
  }
  std::vector<char*> envp = pointers(envText);

  // The account switch is skipped when the plugin already is that account (it could not
  // change groups without privileges anyway).
  const bool switchUser =
      user_ && (::geteuid() == 0 || user_->uid != ::geteuid() || user_->gid != ::getegid());
  std::vector<gid_t> groups;
  if (switchUser) {
    auto list = groupsOf(*user_);
    if (!list) {
      return list.error();
    }
    groups = std::move(*list);
  }
  const uid_t uid = user_ ? static_cast<uid_t>(user_->uid) : 0;
  const gid_t gid = user_ ? static_cast<gid_t>(user_->gid) : 0;
  const char* dir = dir_ ? dir_->c_str() : nullptr;

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) {
    return ErrnoError("open", "/dev/null");
  }
  auto report = makePipe();
  if (!report) {
    return report.error();
  }
  auto& [reportRead, reportWrite] = *report;
  const int inFd = devNull.get();
  const int outFd = im.childStdout.valid() ? im.childStdout.get() : devNull.get();
  const int errFd = im.childStderr.valid() ? im.childStderr.get() : devNull.get();
  const int reportFd = reportWrite.get();

  // No signal handler of the plugin may run in the child before exec.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) {
        ::signal(sig, SIG_DFL);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setpgid(0, 0) != 0) {
      childFail(reportFd, ChildStep::Setpgid);
    }
    const int sources[3] = {liftAbove2(inFd, reportFd), liftAbove2(outFd, reportFd),
                            liftAbove2(errFd, reportFd)};
    for (int target = 0; target < 3; ++target) {
      if (::dup2(sources[target], target) < 0) {
        childFail(reportFd, ChildStep::Redirect);
      }
    }
    if (switchUser) {
      if (::setgroups(groups.size(), groups.data()) != 0) {
        childFail(reportFd, ChildStep::Setgroups);
      }
      if (::setgid(gid) != 0) {
        childFail(reportFd, ChildStep::Setgid);
      }
      if (::setuid(uid) != 0) {
        childFail(reportFd, ChildStep::Setuid);
      }
    }
    if (dir != nullptr && ::chdir(dir) != 0) {
      childFail(reportFd, ChildStep::Chdir);
    }
    markAllCloseOnExec();
    ::execve(path->c_str(), argv.data(), envp.data());
    childFail(reportFd, ChildStep::Exec);
  }
  const int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) {
    return SystemError("fork/exec", *path, std::error_code(forkErrno, std::system_category()));
  }
  // Also set here so that the group exists before any kill, whoever runs first.
  ::setpgid(pid, pid);
  reportWrite.reset();
  im.childStdout.reset();
  im.childStderr.reset();

  ChildFailure failure{};
  ssize_t got;
  while ((got = ::read(reportRead.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    {
      std::lock_guard lock(im.mutex);
      im.pid = pid;
      im.reaped = true;
    }
    [[maybe_unused]] const ErrorPtr ignored = im.reap();
    im.pid = 0;
    const std::error_code code(failure.err, std::system_category());
    switch (static_cast<ChildStep>(failure.step)) {
    case ChildStep::Setgroups:
      return SystemError("setgroups", user_->name, code);
    case ChildStep::Setgid:
      return SystemError("setgid", std::to_string(gid), code);
    case ChildStep::Setuid:
      return SystemError("setuid", std::to_string(uid), code);
    case ChildStep::Chdir:
      return SystemError("chdir", dir_.value_or(""), code);
    default:
      return SystemError("fork/exec", *path, code);
    }
  }

  {
    std::lock_guard lock(im.mutex);
    im.pid = pid;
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
  // Wait for the exit without reaping, so that the id stays reserved while a kill may happen.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(im.pid), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  const ErrorPtr waitErr = rc < 0 ? ErrnoError("wait", "") : nullptr;
  bool killed = false;
  {
    std::lock_guard lock(im.mutex);
    im.reaped = true;
    killed = im.killed;
  }
  ErrorPtr reapErr = waitErr ? waitErr : im.reap();
  im.onDone = {};
  if (reapErr) {
    return reapErr;
  }
  const int status = im.lastStatus;
  if (WIFEXITED(status)) {
    im.exitCode = WEXITSTATUS(status);
    if (im.exitCode == 0) {
      return nullptr;
    }
  }
  if (killed) {
    if (ErrorPtr err = ctx_.Err()) {
      return err;
    }
  }
  if (WIFSIGNALED(status)) {
    return NewError("signal: " + signalName(WTERMSIG(status)));
  }
  return NewError(Sprintf("exit status %d", im.exitCode));
}

int Cmd::ExitCode() const {
  return impl_ ? impl_->exitCode : -1;
}

int Cmd::Pid() const {
  return impl_ ? static_cast<int>(impl_->pid) : 0;
}

} // namespace qrp::process
