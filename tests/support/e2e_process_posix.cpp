// RunChild on POSIX: fork and execve with three pipes, one poll loop for all of them.
#include "support/e2e_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of this variable to the program; environment() starts from it.
extern char** environ;

namespace qrp::testing {
namespace {

// Owns one descriptor, with -1 for none, and closes it when the scope ends, which covers the early
// returns of RunChild. Pass it by reference: a copy would close the same number twice.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
  }
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of the started program except the copies dup2 makes. Were it
  // to inherit the write end of its own input, it would never see the end of that input.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return true;
}

// Going through a map gives each name one value, so an entry of options.env replaces the inherited
// one instead of standing beside it. Inherited entries without '=' are dropped.
std::vector<std::string> environment(const ChildOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) {
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : options.env) {
    vars[k] = v;
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) {
    out.push_back(std::string(k).append("=").append(v));
  }
  return out;
}

// A program that returns 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
int statusToCode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// The whole of a /proc file, or nothing once the process is gone. Read with read(2): a stream
// throws from its buffer when the process ends between the open and the read (ESRCH). Not
// base/read_file.h: this file is also built by the Wine end-to-end project, without the
// product's libraries.
std::optional<std::string> readProcFile(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n == 0) {
      return text;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // What was read so far is dropped, so a caller never takes half a file for the whole.
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// What /proc tells of one process.
struct ProcInfo {
  bool alive = false; // neither a zombie nor dead
  int parent = 0;
  std::set<unsigned> uids; // real, effective, saved and file-system user ids
};

// Yields nothing when the stat file cannot be read or parsed. A process that ends between the two
// reads still yields its state and parent, with no user ids.
std::optional<ProcInfo> procInfo(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::optional<std::string> stat = readProcFile(dir + "/stat");
  if (!stat) {
    return std::nullopt;
  }
  const std::string& text = *stat;
  // "pid (name) state ppid ...": the name may hold blanks and parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    return std::nullopt;
  }
  ProcInfo info;
  // Skips the parenthesis and the blank after it: "42 (a) b) S 7 ..." leaves "S 7 ...", so the
  // state is S and the parent 7.
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  rest >> state >> info.parent;
  info.alive = state != 'Z' && state != 'X';
  std::istringstream status(readProcFile(dir + "/status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) {
      std::istringstream ids(line.substr(4));
      for (unsigned id = 0; ids >> id;) {
        info.uids.insert(id);
      }
    }
  }
  return info;
}

// Not an atomic snapshot: processes are read one after another, and one that ends meanwhile is
// left out.
std::map<int, ProcInfo> allProcesses() {
  std::map<int, ProcInfo> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number, which passes over entries such as "self" and "meminfo".
    if (err != std::errc() || end != name.data() + name.size()) {
      continue;
    }
    if (auto info = procInfo(pid)) {
      all.emplace(pid, std::move(*info));
    }
  }
  return all;
}

} // namespace

ChildRun RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildRun run;
  if (argv.empty()) {
    run.startError = "no program given";
    return run;
  }
  // A child that stops reading its input must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);

  // An R end is read from and a W end written to; the child keeps inR, outW and errW, this program
  // the other three.
  Fd inR, inW, outR, outW, errR, errW;
  if (!makePipe(inR, inW) || !makePipe(outR, outW) || !makePipe(errR, errW)) {
    run.startError = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> envStrings = environment(options);
  // These pointers lead into envStrings, as argp's lead into args, so neither vector may change
  // before the fork.
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  argp.reserve(args.size() + 1);
  for (auto& s : args) {
    argp.push_back(s.data());
  }
  argp.push_back(nullptr);
  const char* dir = options.workDir.empty() ? nullptr : options.workDir.c_str();

  const pid_t pid = ::fork();
  if (pid < 0) {
    run.startError = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    // An agent does not hand its own ignored SIGPIPE on; a plugin that relied on it would die
    // of a closed pipe in the field.
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);
    // A failure from here on reaches the caller only as an exit code: 126 for the streams or the
    // folder, 127 when execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test program.
    if (::dup2(inR.fd, 0) < 0 || ::dup2(outW.fd, 1) < 0 || ::dup2(errW.fd, 2) < 0) {
      ::_exit(126);
    }
    if (dir != nullptr && ::chdir(dir) != 0) {
      ::_exit(126);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid); // also from here, so the group exists before any kill below
  // The child's ends must be closed here. While this program held outW or errW itself, reading
  // would never meet the end of the output and the loop below would run into the deadline.
  inR.reset();
  outW.reset();
  errW.reset();
  if (options.closeOutput) {
    outR.reset();
  }
  if (options.closeError) {
    errR.reset();
  }
  if (options.onStart) {
    options.onStart(static_cast<int>(pid));
  }
  ::fcntl(inW.fd, F_SETFL, ::fcntl(inW.fd, F_GETFL) | O_NONBLOCK);

  // Set after onStart has returned, so time spent in the callback does not count. The same
  // deadline covers the reading and the wait for the exit.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::size_t written = 0;
  if (options.input.empty()) {
    inW.reset();
  }
  char buf[65536];
  // The outputs alone keep the loop going, so a program that exits without reading its input does
  // not hold it up. Writing and reading take turns because a child blocked on a full output pipe
  // would stop reading its input.
  while (outR.fd >= 0 || errR.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      break;
    }
    // Rebuilt in each round, so a stream closed in the last one is no longer polled.
    std::vector<pollfd> fds;
    if (inW.fd >= 0) {
      fds.push_back({inW.fd, POLLOUT, 0});
    }
    if (outR.fd >= 0) {
      fds.push_back({outR.fd, POLLIN, 0});
    }
    if (errR.fd >= 0) {
      fds.push_back({errR.fd, POLLIN, 0});
    }
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    // After EINTR all revents are still 0, so the loop below does nothing and the next round works
    // out the time left anew.
    if (n < 0 && errno != EINTR) {
      run.startError = std::string("poll: ") + std::strerror(errno);
      break;
    }
    for (const auto& p : fds) {
      // A hang-up or error sets revents too; the read or write that follows then reports it and
      // closes the stream.
      if (p.revents == 0) {
        continue;
      }
      if (p.fd == inW.fd) {
        const ssize_t w =
            ::write(inW.fd, options.input.data() + written, options.input.size() - written);
        // A pipe may take only part: if 65536 of 100000 bytes went through, the next write offers
        // the other 34464.
        if (w > 0) {
          written += static_cast<std::size_t>(w);
        }
        if ((w < 0 && errno != EAGAIN) || written == options.input.size()) {
          inW.reset(); // done, or the child closed its input
        }
        continue;
      }
      Fd& src = p.fd == outR.fd ? outR : errR;
      std::string& dst = p.fd == outR.fd ? run.out : run.err;
      const ssize_t r = ::read(src.fd, buf, sizeof buf);
      if (r > 0) {
        dst.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        src.reset();
      }
    }
  }
  // Still open if the loop ended early; a child waiting for more input now sees its end.
  inW.reset();

  int status = 0;
  rusage usage{};
  // Call only after wait4 has returned pid, as status and usage are not filled before. Otherwise
  // exitCode stays -1.
  const auto reaped = [&] {
    run.exitCode = statusToCode(status);
    run.peakRssKiB = usage.ru_maxrss;
  };
  // Closed outputs do not mean the program has exited, so it is polled for without blocking until
  // the deadline.
  for (;;) {
    const pid_t w = ::wait4(pid, &status, WNOHANG, &usage);
    if (w == pid) {
      reaped();
      break;
    }
    if (w < 0 && errno != EINTR) {
      break;
    }
    if (run.timedOut || std::chrono::steady_clock::now() >= deadline) {
      run.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // Blocking is fine here, since SIGKILL can be neither caught nor ignored.
      if (::wait4(pid, &status, 0, &usage) == pid) {
        reaped();
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return run;
}

bool ProcessAlive(int pid) {
  const std::optional<ProcInfo> info = procInfo(pid);
  return info && info->alive;
}

void KillProcess(int pid) {
  // To kill(2), 0 means the caller's own process group and -1 every process it may signal.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
  }
}

bool AdoptOrphans() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

std::vector<int> LeftBehind(std::optional<unsigned> uid, std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    // Takes the exit status of whichever child has ended, hence the rule that no RunChild may be
    // under way.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const std::map<int, ProcInfo> all = allProcesses();
    std::set<int> left;
    for (const auto& [pid, info] : all) {
      // The uid matches any of the four ids. The test program is not exempt, so pass a uid it does
      // not run under itself.
      if (info.alive && (info.parent == ::getpid() || (uid && info.uids.contains(*uid)))) {
        left.insert(pid);
      }
    }
    // Their descendants too: a leftover's own children are not orphans.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, info] : all) {
        if (info.alive && left.contains(info.parent) && left.insert(pid).second) {
          grew = true;
        }
      }
    }
    // Tested after the scan, so even a grace of zero looks once.
    if (left.empty() || std::chrono::steady_clock::now() >= until) {
      return {left.begin(), left.end()};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string DescribeProcess(int pid) {
  std::string line = readProcFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  // The kernel separates the arguments with zero bytes, which would garble a failure message.
  std::ranges::replace(line, '\0', ' ');
  constexpr std::size_t kShown = 160;
  if (line.size() > kShown) {
    line.resize(kShown);
    line += "...";
  }
  return std::to_string(pid) + " " + line;
}

} // namespace qrp::testing
