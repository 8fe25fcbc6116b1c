// Child processes on POSIX systems: fork and exec with pipes, the user switch (setgroups,
// setgid, setuid), and a guard per child that contains its whole tree.
//
// The forked child is the guard: a child subreaper that forks the command, waits for it, and
// then kills every descendant that is left (so background jobs, double forks and setsid daemons
// end with the run), or does so at once when the plugin asks (KillTree) or dies (its
// parent-death signal). It exits with the command's status. The command leads its own process
// group and dies with its guard. Cgroups are not used: cgroup v2 is not writable everywhere the
// plugin runs, and the subreaper reaches every descendant that does not leave the process tree.
//
// The plugin is multi-threaded, so the forked child calls only async-signal-safe functions:
// everything that allocates or reads files (program lookup, argument and environment arrays,
// the user's group list) is prepared before fork. A step that fails in the child is reported
// through a close-on-exec pipe and becomes Start's error.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"
#include "process/launcher.h"
#include "process/process.h"

extern char** environ;

namespace qrp::process {

void OwnedHandleTraits::Free(void* /*handle*/) noexcept {}

bool FolderHandleTraits::IsValid(std::intptr_t handle) noexcept {
  return handle >= 0;
}
void FolderHandleTraits::Free(std::intptr_t handle) noexcept {
  ::close(static_cast<int>(handle));
}

namespace {

using posix::RetryOnEintr;
using posix::UniqueFd;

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
    const ssize_t n = RetryOnEintr([&] { return ::read(fd_.Get(), buffer, size); });
    if (n < 0) {
      return Fail(ErrnoError("read", "pipe"));
    }
    const auto got = static_cast<size_t>(n);
    lastReadShort_ = capacity_ >= kOutputPipeBytes && got > 0 && got < size / 4;
    return got;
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
enum class ChildStep : int { Setpgid, Redirect, Setgroups, Setgid, Setuid, Chdir, Exec, Fork };
// The guard's first report: `err` holds the command's process id.
constexpr int kStartedReport = -1;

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

// Everything the child needs, made before fork: the forked child of a multi-threaded process
// must not allocate.
struct LaunchPlan {
  std::string path;
  std::vector<std::string> argvText;
  std::vector<std::string> envText;
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool switchUser = false;
  std::string userName;
  std::vector<gid_t> groups;
  uid_t uid = 0;
  gid_t gid = 0;
  std::optional<std::string> dir;
  int dirFd = -1;   // the folder to start in, when given as an open descriptor
  pid_t parent = 0; // the plugin, whose death ends the run
};

// The descriptors the child puts on 0, 1 and 2, and where it reports a failed step.
struct ChildFds {
  int in;
  int out;
  int err;
  int report;
};

ErrorPtr prepare(const Cmd& cmd, LaunchPlan& plan) {
  auto path = lookPath(cmd.Program());
  if (!path) {
    return path.error();
  }
  plan.path = std::move(*path);
  plan.argvText.reserve(cmd.Args().size() + 1);
  plan.argvText.push_back(cmd.Program());
  plan.argvText.insert(plan.argvText.end(), cmd.Args().begin(), cmd.Args().end());
  plan.argv = pointers(plan.argvText);

  const UserIdentity* user = cmd.User();
  if (const auto& env = cmd.Env(); env) {
    plan.envText = *env;
  } else if (user != nullptr) {
    plan.envText = userEnvironment(*user);
  } else {
    for (char** e = environ; e && *e; ++e) {
      plan.envText.emplace_back(*e);
    }
  }
  plan.envText = ApplyEnvChanges(std::move(plan.envText), cmd.GetEnvChanges(), false);
  plan.envp = pointers(plan.envText);

  // The account switch is skipped when the plugin already is that account (it could not
  // change groups without privileges anyway).
  plan.switchUser =
      user != nullptr && (::geteuid() == 0 || user->uid != ::geteuid() || user->gid != ::getegid());
  if (plan.switchUser) {
    auto list = groupsOf(*user);
    if (!list) {
      return list.error();
    }
    plan.groups = std::move(*list);
    plan.userName = user->name;
  }
  plan.uid = user != nullptr ? static_cast<uid_t>(user->uid) : 0;
  plan.gid = user != nullptr ? static_cast<gid_t>(user->gid) : 0;
  plan.dir = cmd.Dir();
  plan.dirFd = cmd.DirHandle().IsValid() ? static_cast<int>(cmd.DirHandle().Get()) : -1;
  plan.parent = ::getpid();
  return nullptr;
}

// The signal by which the plugin tells a guard to end its run; also the guard's parent-death
// signal, so that a run ends with the plugin however the plugin ends.
constexpr int kEndRunSignal = SIGUSR1;

// Sends SIGKILL to every current child of the calling (single-threaded) process, as the kernel
// lists them. Only async-signal-safe calls.
void killChildren() {
  const posix::UniqueFd fd(::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC));
  if (!fd.IsValid()) {
    return;
  }
  char buffer[4096];
  long pid = 0;
  bool inNumber = false;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(fd.Get(), buffer, sizeof buffer); });
    if (n <= 0) {
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        inNumber = true;
      } else if (inNumber) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
        inNumber = false;
      }
    }
  }
  if (inNumber) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// The guard is a child subreaper: every descendant of the command that loses its parent
// (double forks, setsid daemons, background jobs) becomes the guard's child. Killing all
// children and reaping one at a time therefore reaches the whole tree, however it was detached.
void endAllDescendants(pid_t command) {
  ::kill(-command, SIGKILL);
  for (;;) {
    killChildren();
    if (RetryOnEintr([] { return ::waitpid(-1, nullptr, 0); }) < 0) {
      return; // ECHILD: nobody left
    }
  }
}

// Ends the guard the way the command ended, so that Wait reports the command's status.
[[noreturn]] void exitLike(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// The guard waits for the command, or for the plugin to end the run (or to die), then ends
// every descendant that is left and exits with the command's status. All signals stay blocked;
// the two it needs are taken with sigtimedwait.
[[noreturn]] void runGuard(pid_t command, pid_t parent) {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, kEndRunSignal);
  const timespec recheck{1, 0};
  int status = 0;
  for (;;) {
    bool commandDone = false;
    for (;;) {
      int st = 0;
      const pid_t p = ::waitpid(-1, &st, WNOHANG);
      if (p <= 0) {
        break;
      }
      if (p == command) {
        status = st;
        commandDone = true;
      }
    }
    if (commandDone) {
      break;
    }
    const int sig = ::sigtimedwait(&wanted, nullptr, &recheck);
    if (sig == kEndRunSignal || ::getppid() != parent) {
      ::kill(-command, SIGKILL);
      ::kill(command, SIGKILL);
    }
  }
  endAllDescendants(command);
  exitLike(status);
}

[[noreturn]] void runCommand(const LaunchPlan& plan, int reportFd, pid_t guard) {
  if (::setpgid(0, 0) != 0) {
    childFail(reportFd, ChildStep::Setpgid);
  }
  // Should the guard itself be killed, the command goes with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != guard) {
    ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.switchUser) {
    if (::setgroups(plan.groups.size(), plan.groups.data()) != 0) {
      childFail(reportFd, ChildStep::Setgroups);
    }
    if (::setgid(plan.gid) != 0) {
      childFail(reportFd, ChildStep::Setgid);
    }
    if (::setuid(plan.uid) != 0) {
      childFail(reportFd, ChildStep::Setuid);
    }
  }
  if (plan.dirFd >= 0 ? ::fchdir(plan.dirFd) != 0 : plan.dir && ::chdir(plan.dir->c_str()) != 0) {
    childFail(reportFd, ChildStep::Chdir);
  }
  markAllCloseOnExec();
  // A program that another thread of the plugin has just written (an extracted micromamba) can
  // still be open for writing in a child that a third thread forked meanwhile, until that
  // child's own exec closes it: exec fails with ETXTBSY for that moment, so it is tried again
  // for up to a second.
  for (int attempt = 0; attempt < 50; ++attempt) {
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    if (errno != ETXTBSY) {
      break;
    }
    const timespec pause{0, 20'000'000};
    ::nanosleep(&pause, nullptr);
    errno = ETXTBSY;
  }
  childFail(reportFd, ChildStep::Exec);
}

// The forked child becomes the run's guard: it leads the process group, sets the streams up for
// the command, forks the command and stays behind as the subreaper of its tree.
[[noreturn]] void runChild(const LaunchPlan& plan, ChildFds fds) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::signal(sig, SIG_DFL);
    }
  }
  if (::setpgid(0, 0) != 0) {
    childFail(fds.report, ChildStep::Setpgid);
  }
  const int sources[3] = {liftAbove2(fds.in, fds.report), liftAbove2(fds.out, fds.report),
                          liftAbove2(fds.err, fds.report)};
  for (int target = 0; target < 3; ++target) {
    if (::dup2(sources[target], target) < 0) {
      childFail(fds.report, ChildStep::Redirect);
    }
  }
  ::prctl(PR_SET_PDEATHSIG, kEndRunSignal);
  if (::getppid() != plan.parent) {
    ::kill(::getpid(), kEndRunSignal); // the plugin is already gone; stays pending
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Its own name, so that neither operators nor tools take the guard for the plugin.
  ::prctl(PR_SET_NAME, "qrp-run-guard");
  const pid_t guard = ::getpid();
  const pid_t command = ::fork();
  if (command < 0) {
    childFail(fds.report, ChildStep::Fork);
  }
  if (command == 0) {
    runCommand(plan, fds.report, guard);
  }
  ::setpgid(command, command);
  const ChildFailure started{kStartedReport, static_cast<int>(command)};
  [[maybe_unused]] const ssize_t n = ::write(fds.report, &started, sizeof started);
  // The guard keeps nothing of the plugin's: not its output pipes (readers must see their end
  // when the command's tree is gone), nor the report pipe (the plugin must see exec close it).
  if (::close_range(3, UINT_MAX, 0) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) {
      ::close(fd);
    }
  }
  ::dup2(0, 1);
  ::dup2(0, 2);
  // The guard is a copy of the plugin's memory (keys, decrypted tasks): it must never leave a
  // core file, even when it re-raises the signal that ended the command.
  ::prctl(PR_SET_DUMPABLE, 0);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  runGuard(command, plan.parent);
}

// The error of the step the child reported.
ErrorPtr childStepError(const LaunchPlan& plan, ChildFailure failure) {
  const std::error_code code(failure.err, std::system_category());
  switch (static_cast<ChildStep>(failure.step)) {
  case ChildStep::Setgroups:
    return SystemError("setgroups", plan.userName, code);
  case ChildStep::Setgid:
    return SystemError("setgid", std::to_string(plan.gid), code);
  case ChildStep::Setuid:
    return SystemError("setuid", std::to_string(plan.uid), code);
  case ChildStep::Chdir:
    return SystemError("chdir", plan.dir.value_or(""), code);
  default:
    return SystemError("fork/exec", plan.path, code);
  }
}

class PosixLauncher final : public Launcher {
public:
  PosixLauncher() = default;
  PosixLauncher(const PosixLauncher&) = delete;
  PosixLauncher& operator=(const PosixLauncher&) = delete;

  Result<std::unique_ptr<PipeReader>> OpenPipe(bool stdoutEnd, bool stderrEnd) override {
    auto fds = makePipe();
    if (!fds) {
      return Fail(fds.error());
    }
    auto& [readEnd, writeEnd] = *fds;
    if (stdoutEnd && stderrEnd) {
      const int copy = ::fcntl(writeEnd.Get(), F_DUPFD_CLOEXEC, 3);
      if (copy < 0) {
        return Fail(ErrnoError("dup", "pipe"));
      }
      childStderr_.Reset(copy);
      childStdout_ = std::move(writeEnd);
    } else if (stdoutEnd) {
      childStdout_ = std::move(writeEnd);
    } else {
      childStderr_ = std::move(writeEnd);
    }
    int capacity = -1;
#ifdef F_SETPIPE_SZ
    capacity = ::fcntl(readEnd.Get(), F_SETPIPE_SZ, static_cast<int>(kOutputPipeBytes));
#endif
    return std::make_unique<FdPipeReader>(std::move(readEnd),
                                          capacity > 0 ? static_cast<size_t>(capacity) : 0);
  }

  ErrorPtr Launch(const Cmd& cmd) override {
    LaunchPlan plan;
    if (ErrorPtr err = prepare(cmd, plan)) {
      return err;
    }
    UniqueFd devNull(RetryOnEintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
    if (!devNull.IsValid()) {
      return ErrnoError("open", "/dev/null");
    }
    auto report = makePipe();
    if (!report) {
      return report.error();
    }
    auto& [reportRead, reportWrite] = *report;
    const ChildFds fds{
        devNull.Get(),
        childStdout_.IsValid() ? childStdout_.Get() : devNull.Get(),
        childStderr_.IsValid() ? childStderr_.Get() : devNull.Get(),
        reportWrite.Get(),
    };

    // No signal handler of the plugin may run in the child before exec.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = ::fork();
    if (pid == 0) {
      runChild(plan, fds);
    }
    const int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
      return SystemError("fork/exec", plan.path,
                         std::error_code(forkErrno, std::system_category()));
    }
    // Also set here so that the group exists before any kill, whoever runs first.
    ::setpgid(pid, pid);
    reportWrite.Reset();
    childStdout_.Reset();
    childStderr_.Reset();
    return awaitExec(pid, reportRead, plan);
  }

  int Pid() const override { return static_cast<int>(pid_); }

  ErrorPtr WaitForExit() override {
    siginfo_t info{};
    const int rc = RetryOnEintr(
        [&] { return ::waitid(P_PID, static_cast<id_t>(guard_), &info, WEXITED | WNOWAIT); });
    return rc < 0 ? ErrnoError("wait", "") : nullptr;
  }

  Result<ExitStatus> Collect() override {
    auto status = reap(guard_);
    if (!status) {
      return Fail(status.error());
    }
    ExitStatus exit;
    if (WIFEXITED(*status)) {
      exit.code = WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
      exit.signal = signalName(WTERMSIG(*status));
    }
    return exit;
  }

  void KillTree() override {
    // The guard ends the command and everything it started. It is not reaped yet, so its id
    // cannot have been reused.
    ::kill(guard_, kEndRunSignal);
  }

  void Abandon() override { [[maybe_unused]] const auto ignored = reap(guard_); }

private:
  // Collects the exit status; the errno error when the child cannot be waited for (e.g. it was
  // reaped elsewhere because SIGCHLD is ignored).
  static Result<int> reap(pid_t pid) {
    int status = 0;
    if (RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
      return Fail(ErrnoError("wait", ""));
    }
    return status;
  }

  // The guard reports the command's id, then the command reports a failed step before exec
  // through the pipe; exec closes the pipe.
  ErrorPtr awaitExec(pid_t guard, const UniqueFd& reportRead, const LaunchPlan& plan) {
    ChildFailure report{};
    const auto next = [&] {
      return RetryOnEintr([&] { return ::read(reportRead.Get(), &report, sizeof report); }) ==
             static_cast<ssize_t>(sizeof report);
    };
    if (!next()) {
      // The guard ended without a word: it was killed before it could start the command.
      [[maybe_unused]] const auto ignored = reap(guard);
      return SystemError("fork/exec", plan.path, std::error_code(ECHILD, std::system_category()));
    }
    if (report.step == kStartedReport) {
      const auto command = static_cast<pid_t>(report.err);
      if (!next()) {
        guard_ = guard;
        pid_ = command;
        return nullptr;
      }
    }
    [[maybe_unused]] const auto ignored = reap(guard);
    return childStepError(plan, report);
  }

  pid_t guard_ = 0;      // the forked child, which Wait collects and KillTree signals
  pid_t pid_ = 0;        // the command
  UniqueFd childStdout_; // write ends handed to the child
  UniqueFd childStderr_;
};

} // namespace

std::unique_ptr<Launcher> NewLauncher() {
  return std::make_unique<PosixLauncher>();
}

} // namespace qrp::process
