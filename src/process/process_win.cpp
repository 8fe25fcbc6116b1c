// Child processes on Windows: CreateProcessW / CreateProcessAsUserW with anonymous pipes, a
// UTF-16 environment block, inheritance limited to the child's own three handles, and a job
// object with kill-on-close that holds the whole tree. A user command is created on the
// interactive desktop of the user's session (winsta0\default).
//
// The child is created suspended and resumed only after it is in the job, so nothing it starts
// can escape the job. Start fails (and leaves no process) when any step fails.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "process/launcher.h"
#include "process/process.h"
#include "process/startup_info_win.h"
#include "process/startup_record.h"
#include "process/windows_command_line.h"
#include "process/windows_util.h"

namespace qrp::process {

void OwnedHandleTraits::Free(void* handle) noexcept {
  if (win::HandleTraits::IsValid(handle)) {
    win::HandleTraits::Free(handle);
  }
}

bool FolderHandleTraits::IsValid(std::intptr_t handle) noexcept {
  return win::HandleTraits::IsValid(reinterpret_cast<HANDLE>(handle));
}
void FolderHandleTraits::Free(std::intptr_t handle) noexcept {
  win::HandleTraits::Free(reinterpret_cast<HANDLE>(handle));
}

namespace {

using win::ScopedHandle;

// The path the system holds for an open folder, in the form CreateProcess takes as a current
// directory: C:\x rather than \\?\C:\x, and \\server\share\x rather than
// \\?\UNC\server\share\x.
Result<std::wstring> heldFolderPath(HANDLE folder) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(folder, path.data(), static_cast<DWORD>(path.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      return Fail(win::LastError("read the path of the open folder"));
    }
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n); // n counts the terminating NUL when the buffer was too small
  }
  constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view local = L"\\\\?\\";
  if (path.starts_with(unc)) {
    return L"\\\\" + path.substr(unc.size());
  }
  if (path.starts_with(local)) {
    return path.substr(local.size());
  }
  return path;
}

class HandlePipeReader final : public PipeReader {
public:
  explicit HandlePipeReader(ScopedHandle handle) : handle_(std::move(handle)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (ReadFile(handle_.Get(), buffer, want, &got, nullptr)) {
      return static_cast<size_t>(got);
    }
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) {
      return size_t{0}; // every writer has closed its end
    }
    return Fail(win::LastError("read pipe", {}, code));
  }

private:
  ScopedHandle handle_;
};

std::string envVar(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    return {};
  }
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(n);
  return win::WideToUtf8(value);
}

bool isFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(win::Utf8ToWide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring upperName(const std::wstring& entry) {
  std::wstring name = entry.substr(0, entry.find(L'=', 1)); // "=C:" style names start with '='
  for (wchar_t& c : name) {
    c = static_cast<wchar_t>(std::towupper(c));
  }
  return name;
}

// "K=V" entries as a UTF-16 block: the last of equal names (case-insensitive) wins, sorted by
// name as CreateProcess expects, each ended by a NUL and the block by one more.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const std::string& e : env) {
    std::wstring wide = win::Utf8ToWide(e);
    const std::wstring name = upperName(wide);
    std::erase_if(entries, [&](const std::wstring& old) { return upperName(old) == name; });
    entries.push_back(std::move(wide));
  }
  std::ranges::stable_sort(entries, {}, upperName);
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) {
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The entries of a UTF-16 environment block (each ended by a NUL, the block by one more).
std::vector<std::string> blockEntries(const void* block) {
  std::vector<std::string> entries;
  for (auto* p = static_cast<const wchar_t*>(block); p != nullptr && *p != L'\0';) {
    const std::wstring entry(p);
    entries.push_back(win::WideToUtf8(entry));
    p += entry.size() + 1;
  }
  return entries;
}

// The plugin's own environment as entries.
std::vector<std::string> ownEntries() {
  struct Free {
    void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
  };
  const std::unique_ptr<wchar_t, Free> block(GetEnvironmentStringsW());
  return blockEntries(block.get());
}

// The user's default environment, without the plugin's variables (CreateEnvironmentBlock from
// userenv.dll, loaded from the system directory).
class UserEnvironment {
public:
  UserEnvironment() = default;
  UserEnvironment(const UserEnvironment&) = delete;
  UserEnvironment& operator=(const UserEnvironment&) = delete;
  ~UserEnvironment() {
    if (block_ != nullptr && destroy_ != nullptr) {
      destroy_(block_);
    }
  }
  ErrorPtr Build(HANDLE token) {
    auto create = SystemProc(L"userenv.dll", "CreateEnvironmentBlock");
    if (!create) {
      return create.error();
    }
    auto destroy = SystemProc(L"userenv.dll", "DestroyEnvironmentBlock");
    if (!destroy) {
      return destroy.error();
    }
    destroy_ = reinterpret_cast<BOOL(WINAPI*)(void*)>(*destroy);
    auto createFn = reinterpret_cast<BOOL(WINAPI*)(void**, HANDLE, BOOL)>(*create);
    if (!createFn(&block_, token, FALSE)) {
      block_ = nullptr;
      return win::LastError("CreateEnvironmentBlock");
    }
    return nullptr;
  }
  [[nodiscard]] void* Block() const { return block_; }

private:
  void* block_ = nullptr;
  BOOL(WINAPI* destroy_)(void*) = nullptr;
};

class AttributeList {
public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (initialised_) {
      DeleteProcThreadAttributeList(list());
    }
  }
  // Limits inheritance to `handles` (which must be inheritable and stay alive until the start).
  ErrorPtr InheritOnly(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return win::LastError("InitializeProcThreadAttributeList");
    }
    initialised_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return win::LastError("UpdateProcThreadAttribute");
    }
    return nullptr;
  }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

private:
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
};

Result<ScopedHandle> killOnCloseJob() {
  ScopedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.IsValid()) {
    return Fail(win::LastError("CreateJobObject"));
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return Fail(win::LastError("SetInformationJobObject"));
  }
  return job;
}

class WinLauncher final : public Launcher {
public:
  WinLauncher() = default;
  WinLauncher(const WinLauncher&) = delete;
  WinLauncher& operator=(const WinLauncher&) = delete;

  Result<std::unique_ptr<PipeReader>> OpenPipe(bool stdoutEnd, bool stderrEnd) override {
    ScopedHandle reader;
    ScopedHandle writer;
    // Not inheritable yet: only the start of this very child makes its end inheritable.
    if (!CreatePipe(reader.Receive(), writer.Receive(), nullptr, 1 << 16)) {
      return Fail(win::LastError("CreatePipe"));
    }
    if (stdoutEnd && stderrEnd) {
      combined_ = true;
      childStdout_ = std::move(writer);
    } else if (stdoutEnd) {
      childStdout_ = std::move(writer);
    } else {
      childStderr_ = std::move(writer);
    }
    return std::make_unique<HandlePipeReader>(std::move(reader));
  }

  ErrorPtr Launch(const Cmd& cmd) override {
    auto path = LookPathWindows(cmd.Program(), envVar(L"PATH"), envVar(L"PATHEXT"), isFile);
    if (!path) {
      return Errorf("exec: %q: executable file not found in %%PATH%%", cmd.Program());
    }
    const std::wstring application = win::Utf8ToWide(*path);
    std::wstring commandLine =
        win::Utf8ToWide(cmd.RawCommandLine() ? *cmd.RawCommandLine()
                                             : BuildWindowsCommandLine(cmd.Program(), cmd.Args()));

    const UserIdentity* user = cmd.User();
    HANDLE token = user != nullptr ? user->token.Get() : nullptr;
    std::wstring ownBlock;
    UserEnvironment userBlock;
    void* environment = nullptr;
    if (cmd.Env()) {
      ownBlock = environmentBlock(ApplyEnvChanges(*cmd.Env(), cmd.GetEnvChanges(), true));
      environment = ownBlock.data();
    } else if (token != nullptr) {
      if (ErrorPtr err = userBlock.Build(token)) {
        return err;
      }
      environment = userBlock.Block();
      if (!cmd.GetEnvChanges().Empty()) {
        ownBlock = environmentBlock(
            ApplyEnvChanges(blockEntries(userBlock.Block()), cmd.GetEnvChanges(), true));
        environment = ownBlock.data();
      }
    } else if (!cmd.GetEnvChanges().Empty()) {
      ownBlock = environmentBlock(ApplyEnvChanges(ownEntries(), cmd.GetEnvChanges(), true));
      environment = ownBlock.data();
    }
    std::wstring dir;
    if (cmd.DirHandle().IsValid()) {
      Result<std::wstring> held = heldFolderPath(reinterpret_cast<HANDLE>(cmd.DirHandle().Get()));
      if (!held) {
        return WrapError("start in " + cmd.Dir().value_or(""), held.error());
      }
      dir = std::move(*held);
    } else if (cmd.Dir()) {
      dir = win::Utf8ToWide(*cmd.Dir());
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const ScopedHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                       OPEN_EXISTING, 0, nullptr));
    if (!nul.IsValid()) {
      return win::LastError("open NUL");
    }
    HANDLE out = childStdout_.IsValid() ? childStdout_.Get() : nul.Get();
    HANDLE err = combined_ ? out : (childStderr_.IsValid() ? childStderr_.Get() : nul.Get());
    std::vector<HANDLE> inherited = {nul.Get()};
    for (HANDLE h : {out, err}) {
      if (std::ranges::find(inherited, h) == inherited.end()) {
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        inherited.push_back(h);
      }
    }
    AttributeList attributes;
    if (ErrorPtr e = attributes.InheritOnly(inherited)) {
      return e;
    }
    auto job = killOnCloseJob();
    if (!job) {
      return job.error();
    }

    // A user command goes onto the user's interactive desktop (startup_record.h).
    StartupInfo si(BuildStartupRecord(cmd.CreationFlags(), token != nullptr), nul.Get(), out, err,
                   attributes.list());
    const wchar_t* cwd = cmd.Dir() ? dir.c_str() : nullptr;
    PROCESS_INFORMATION pi{};
    const BOOL created =
        token != nullptr
            ? CreateProcessAsUserW(token, application.c_str(), commandLine.data(), nullptr, nullptr,
                                   TRUE, si.CreationFlags(), environment, cwd, si.Get(), &pi)
            : CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             si.CreationFlags(), environment, cwd, si.Get(), &pi);
    if (!created) {
      const DWORD code = GetLastError();
      return win::LastError("fork/exec " + *path, {}, code);
    }
    ScopedHandle process(pi.hProcess);
    const ScopedHandle thread(pi.hThread);
    // Nothing of the child runs before it is in the job, so all it starts is in the job too.
    if (!AssignProcessToJobObject(job->Get(), process.Get())) {
      const DWORD code = GetLastError();
      TerminateProcess(process.Get(), 1);
      WaitForSingleObject(process.Get(), INFINITE);
      return win::LastError("AssignProcessToJobObject", {}, code);
    }
    if (ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
      const DWORD code = GetLastError();
      TerminateJobObject(job->Get(), 1);
      WaitForSingleObject(process.Get(), INFINITE);
      return win::LastError("ResumeThread", {}, code);
    }
    // The child holds its own copies; ours must go so that the readers see the end of the
    // streams.
    childStdout_.Reset();
    childStderr_.Reset();
    process_ = std::move(process);
    job_ = std::move(*job);
    pid_ = pi.dwProcessId;
    // Whatever the child leaves running ends the moment it exits, so that nothing of the run
    // outlives it and readers see the end of its streams.
    if (!RegisterWaitForSingleObject(&exitWait_, process_.Get(), onChildExit, job_.Get(), INFINITE,
                                     WT_EXECUTEONLYONCE)) {
      exitWait_ = nullptr;
    }
    return nullptr;
  }

  ~WinLauncher() override {
    if (exitWait_ != nullptr) {
      UnregisterWaitEx(exitWait_, INVALID_HANDLE_VALUE); // waits for a running callback
    }
  }

  int Pid() const override { return static_cast<int>(pid_); }

  ErrorPtr WaitForExit() override {
    if (WaitForSingleObject(process_.Get(), INFINITE) == WAIT_FAILED) {
      return win::LastError("wait");
    }
    return nullptr;
  }

  Result<ExitStatus> Collect() override {
    TerminateJobObject(job_.Get(), 1); // in case the exit callback could not be registered
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.Get(), &code)) {
      return Fail(win::LastError("GetExitCodeProcess"));
    }
    return ExitStatus{static_cast<int>(code), {}};
  }

  void KillTree() override { TerminateJobObject(job_.Get(), 1); }

  void Abandon() override { WaitForSingleObject(process_.Get(), 5000); }

private:
  static VOID CALLBACK onChildExit(PVOID job, BOOLEAN) { TerminateJobObject(job, 1); }

  ScopedHandle process_;
  ScopedHandle job_;
  HANDLE exitWait_ = nullptr;
  DWORD pid_ = 0;
  ScopedHandle childStdout_; // write ends handed to the child (made inheritable at start)
  ScopedHandle childStderr_;
  bool combined_ = false;
};

} // namespace

std::unique_ptr<Launcher> NewLauncher() {
  return std::make_unique<WinLauncher>();
}

} // namespace qrp::process
