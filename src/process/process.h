// Child processes, prepared first and started later (the shape of Go's exec.Cmd).
//
//   process::Cmd cmd(ctx, "sh", {"-c", "echo hi"});
//   auto out = cmd.StdoutPipe();          // before Start
//   if (ErrorPtr err = cmd.Start()) ...    // fails with ctx.Err() when ctx has already ended
//   ... read *out to its end ...
//   if (ErrorPtr err = cmd.Wait()) ...     // "exit status 1", "signal: killed", or ctx.Err()
//
// Behaviour:
// - The program is looked up on the plugin's own PATH when it holds no path separator; the
//   current directory is never searched (Windows also tries each extension of PATHEXT). Not
//   found: "exec: \"name\": executable file not found in %PATH%" ($PATH on POSIX).
// - Standard input is the null device. Standard output and standard error go to the null device
//   unless a pipe was asked for. Pipes are read through PipeReader; each stream has its own pipe,
//   so two readers on two threads drain both without deadlock. The child inherits no other
//   handle or descriptor of the plugin.
// - Without SetDir the child gets the plugin's current directory; without SetEnv the plugin's
//   environment, or, for a user command (SetUser), that user's default environment (Windows:
//   CreateEnvironmentBlock of the token; POSIX: HOME, USER, LOGNAME, SHELL and a standard PATH).
//   SetEnvChanges removes and sets variables on top of whichever of these the child gets.
// - The child is the root of a contained tree. POSIX: it leads a new process group under a guard
//   process that is the subreaper of the whole tree and dies with the plugin; Windows: a job
//   object with kill-on-close (the child is created suspended and resumed only once in the job).
//   When the context ends before Wait has returned, the whole tree is killed and Wait returns the
//   context's error. When the child exits, whatever it left running in its tree is killed too
//   (POSIX: by the guard before Wait returns; Windows: the job is terminated in Wait), so a run
//   leaves no process behind; when the plugin dies, the tree dies with it.
// - Starting with an ended context fails with the context's error and creates no process.
// - A Cmd destroyed after Start without Wait kills its tree and reaps the child.
// - Start, Wait, Run, Output and CombinedOutput may each be called once per Cmd (a second call
//   fails). Pipe readers may be read on other threads while Wait blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/scoped_generic.h"

namespace qrp::process {

// Windows creation flag CREATE_NEW_PROCESS_GROUP; ignored on POSIX, where every child gets a
// process group of its own anyway.
inline constexpr uint32_t kCreateNewProcessGroup = 0x00000200;

// An owned OS handle (Windows: closed with CloseHandle; POSIX has none to hold). Free is the
// platform file's, so that this header stays free of <windows.h>.
struct OwnedHandleTraits {
  static void* InvalidValue() noexcept { return nullptr; }
  static void Free(void* handle) noexcept;
};
using OwnedHandle = ScopedGeneric<void*, OwnedHandleTraits>;

// An open folder a child is started in (POSIX: a descriptor; Windows: a HANDLE), closed with
// the platform's call.
struct FolderHandleTraits {
  static std::intptr_t InvalidValue() noexcept { return -1; }
  static bool IsValid(std::intptr_t handle) noexcept;
  static void Free(std::intptr_t handle) noexcept;
};
using FolderHandle = ScopedGeneric<std::intptr_t, FolderHandleTraits>;

// The account a user command runs as.
struct UserIdentity {
  // Windows: the user's primary token, closed with the identity.
  OwnedHandle token;
  // POSIX: the account; the child gets the groups of `name` (setgroups), then `gid`, then `uid`.
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

// The reading end of a child's output stream. Read blocks until data or the end of the stream.
class PipeReader {
public:
  virtual ~PipeReader() = default;
  // Bytes read (0 at the end of the stream), or the OS error of the read.
  [[nodiscard]] virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// Variables changed on top of the environment a child would otherwise get: every variable named
// in `unset` is removed, then every "KEY=value" of `set` replaces a variable of the same name or
// is added.
struct EnvChanges {
  std::vector<std::string> set;
  std::vector<std::string> unset;

  [[nodiscard]] bool Empty() const { return set.empty() && unset.empty(); }
};

// `env` ("KEY=value" entries) with the changes applied; names compare without regard to case
// when `ignoreCase` (Windows' rule). Entries keep their order, an added one goes to the end.
[[nodiscard]] std::vector<std::string> ApplyEnvChanges(std::vector<std::string> env,
                                                       const EnvChanges& changes, bool ignoreCase);

// Reads a pipe to its end.
[[nodiscard]] Result<std::string> ReadAll(PipeReader& reader);

class Cmd {
public:
  Cmd(qrp::Context ctx, std::string program, std::vector<std::string> args);
  ~Cmd();
  Cmd(Cmd&&) noexcept;
  Cmd& operator=(Cmd&&) noexcept;
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  [[nodiscard]] const std::string& Program() const { return program_; }
  [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }

  // Working directory of the child, by its path.
  void SetDir(std::string dir) { dir_ = std::move(dir); }
  // Working directory of the child: the open folder `folder`, entered without its path being
  // looked up again (POSIX: fchdir; Windows: the path the system reports for the handle).
  // `shown` names it in errors. The Cmd closes the handle as soon as Start has returned: a
  // folder held open cannot be removed on Windows, and the child needs it only to start.
  void SetDirHandle(FolderHandle folder, std::string shown) {
    dirHandle_ = std::move(folder);
    dir_ = std::move(shown);
  }
  [[nodiscard]] const std::optional<std::string>& Dir() const { return dir_; }
  // The folder given to SetDirHandle until Start has returned; invalid otherwise.
  [[nodiscard]] const FolderHandle& DirHandle() const { return dirHandle_; }
  // The child's whole environment, as "KEY=value" entries.
  void SetEnv(std::vector<std::string> env) { env_ = std::move(env); }
  [[nodiscard]] const std::optional<std::vector<std::string>>& Env() const { return env_; }
  // Changes applied by the launch to the environment chosen above.
  void SetEnvChanges(EnvChanges changes) { envChanges_ = std::move(changes); }
  [[nodiscard]] const EnvChanges& GetEnvChanges() const { return envChanges_; }
  // Windows process creation flags (kCreateNewProcessGroup, ...); the launch adds its own.
  void SetCreationFlags(uint32_t flags) { creationFlags_ = flags; }
  [[nodiscard]] uint32_t CreationFlags() const { return creationFlags_; }
  // Run as this account instead of the plugin's.
  void SetUser(UserIdentity user) { user_ = std::move(user); }
  [[nodiscard]] const UserIdentity* User() const { return user_ ? &*user_ : nullptr; }
  // Windows: the whole command line handed to CreateProcess, used exactly as written instead of
  // the quoted program and arguments (the program is still looked up as usual). Ignored on
  // POSIX, where the arguments are passed as they are.
  void SetRawCommandLine(std::string line) { rawCommandLine_ = std::move(line); }
  [[nodiscard]] const std::optional<std::string>& RawCommandLine() const { return rawCommandLine_; }

  // A pipe from the child's standard output / standard error; before Start, once each.
  [[nodiscard]] Result<std::unique_ptr<PipeReader>> StdoutPipe();
  [[nodiscard]] Result<std::unique_ptr<PipeReader>> StderrPipe();

  [[nodiscard]] ErrorPtr Start();
  // Waits for the child to exit. nullptr for exit status 0; otherwise "exit status N",
  // "signal: NAME" (POSIX), or the context's error when the context ended first.
  [[nodiscard]] ErrorPtr Wait();
  // Start, then Wait.
  [[nodiscard]] ErrorPtr Run();
  // Runs the child and returns its standard output; standard error is discarded.
  [[nodiscard]] Result<std::string> Output();
  // Runs the child with standard output and standard error into one buffer.
  [[nodiscard]] Result<std::string> CombinedOutput();

  // The exit status once the child has exited by itself; -1 before, or when it was ended by a
  // signal (POSIX). A tree ended through its job on Windows exits with status 1.
  [[nodiscard]] int ExitCode() const;
  // The child's process id once started, else 0 (POSIX: the command's, not its guard's).
  [[nodiscard]] int Pid() const;

private:
  enum class Stream { Stdout, Stderr, Both };
  class Impl;
  [[nodiscard]] Result<std::unique_ptr<PipeReader>> openPipe(Stream stream);

  qrp::Context ctx_;
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> dir_;
  FolderHandle dirHandle_;
  std::optional<std::vector<std::string>> env_;
  EnvChanges envChanges_;
  uint32_t creationFlags_ = 0;
  std::optional<UserIdentity> user_;
  std::optional<std::string> rawCommandLine_;
  std::unique_ptr<Impl> impl_;
};

} // namespace qrp::process
