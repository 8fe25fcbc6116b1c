// Child processes on Windows: CreateProcessW / CreateProcessAsUserW with anonymous pipes, a
// UTF-16 environment block, inheritance limited to the child's own three handles, and a job
// object with kill-on-close that holds the whole tree.
//
// The child is created suspended and resumed only after it is in the job, so nothing it starts
// can escape the job. Start fails (and leaves no process) when any step fails.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <mutex>

#include "base/format.h"
#include "process/process.h"
#include "process/windows_command_line.h"
#include "process/windows_util.h"

namespace qrp::process {

void HandleCloser::operator()(void* handle) const {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
  }
}

namespace {

class HandlePipeReader final : public PipeReader {
public:
  explicit HandlePipeReader(OwnedHandle handle) : handle_(std::move(handle)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (ReadFile(handle_.get(), buffer, want, &got, nullptr)) {
      return static_cast<size_t>(got);
    }
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) {
      return size_t{0}; // every writer has closed its end
    }
    return Fail(WindowsError("read pipe", code));
  }

private:
  OwnedHandle handle_;
};

std::string envVar(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    return {};
  }
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(n);
  return Utf16ToUtf8(value);
}

bool isFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(Utf8ToUtf16(path).c_str());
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
    std::wstring wide = Utf8ToUtf16(e);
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
      return WindowsError("CreateEnvironmentBlock", GetLastError());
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
      return WindowsError("InitializeProcThreadAttributeList", GetLastError());
    }
    initialised_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return WindowsError("UpdateProcThreadAttribute", GetLastError());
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

Result<OwnedHandle> killOnCloseJob() {
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    return Fail(WindowsError("CreateJobObject", GetLastError()));
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return Fail(WindowsError("SetInformationJobObject", GetLastError()));
  }
  return job;
}

} // namespace

class Cmd::Impl {
public:
  std::mutex mutex;
  OwnedHandle process;
  OwnedHandle job;
  DWORD pid = 0;
  bool started = false;
  bool waited = false;
  bool finished = false; // Wait has seen the exit; the context no longer matters
  bool killed = false;   // the tree was ended because the context ended
  int exitCode = -1;
  OwnedHandle childStdout; // write ends handed to the child (made inheritable at start)
  OwnedHandle childStderr;
  bool stdoutPiped = false;
  bool stderrPiped = false;
  bool combined = false;
  Context::Registration onDone;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (started && !waited) {
      killTree();
      WaitForSingleObject(process.get(), 5000);
    }
    onDone = {};
  }

  void killTree() {
    std::lock_guard lock(mutex);
    if (!job || finished) {
      return;
    }
    TerminateJobObject(job.get(), 1);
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
  if (impl_->started) {
    return Fail(NewError("exec: pipe requested after process started"));
  }
  const bool wantsOut = stream != Stream::Stderr;
  const bool wantsErr = stream != Stream::Stdout;
  if ((wantsOut && impl_->stdoutPiped) || (wantsErr && impl_->stderrPiped)) {
    return Fail(NewError(wantsOut && impl_->stdoutPiped ? "exec: Stdout already set"
                                                        : "exec: Stderr already set"));
  }
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  // Not inheritable yet: only the start of this very child makes its end inheritable.
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16)) {
    return Fail(WindowsError("CreatePipe", GetLastError()));
  }
  OwnedHandle reader(readEnd);
  OwnedHandle writer(writeEnd);
  if (wantsOut && wantsErr) {
    impl_->combined = true;
    impl_->childStdout = std::move(writer);
  } else if (wantsOut) {
    impl_->childStdout = std::move(writer);
  } else {
    impl_->childStderr = std::move(writer);
  }
  impl_->stdoutPiped = impl_->stdoutPiped || wantsOut;
  impl_->stderrPiped = impl_->stderrPiped || wantsErr;
  return std::make_unique<HandlePipeReader>(std::move(reader));
}

ErrorPtr Cmd::Start() {
  Impl& im = *impl_;
  if (im.started) {
    return NewError("exec: already started");
  }
  if (ErrorPtr err = ctx_.Err()) {
    return err;
  }
  auto path = LookPathWindows(program_, envVar(L"PATH"), envVar(L"PATHEXT"), isFile);
  if (!path) {
    return Errorf("exec: %q: executable file not found in %%PATH%%", program_);
  }
  const std::wstring application = Utf8ToUtf16(*path);
  std::wstring commandLine =
      Utf8ToUtf16(rawCommandLine_ ? *rawCommandLine_ : BuildWindowsCommandLine(program_, args_));

  std::wstring ownBlock;
  UserEnvironment userBlock;
  void* environment = nullptr;
  if (env_) {
    ownBlock = environmentBlock(*env_);
    environment = ownBlock.data();
  } else if (user_ && user_->token) {
    if (ErrorPtr err = userBlock.Build(user_->token.get())) {
      return err;
    }
    environment = userBlock.Block();
  }
  const std::wstring dir = dir_ ? Utf8ToUtf16(*dir_) : std::wstring();

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                              nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) {
    nul.release();
    return WindowsError("open NUL", GetLastError());
  }
  HANDLE out = im.childStdout ? im.childStdout.get() : nul.get();
  HANDLE err = im.combined ? out : (im.childStderr ? im.childStderr.get() : nul.get());
  std::vector<HANDLE> inherited = {nul.get()};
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

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attributes.list();
  const DWORD flags =
      creationFlags_ | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  const BOOL created =
      user_ && user_->token
          ? CreateProcessAsUserW(user_->token.get(), application.c_str(), commandLine.data(),
                                 nullptr, nullptr, TRUE, flags, environment,
                                 dir_ ? dir.c_str() : nullptr, &si.StartupInfo, &pi)
          : CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                           environment, dir_ ? dir.c_str() : nullptr, &si.StartupInfo, &pi);
  if (!created) {
    return WindowsError("fork/exec " + *path, GetLastError());
  }
  OwnedHandle process(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  // Nothing of the child runs before it is in the job, so all it starts is in the job too.
  if (!AssignProcessToJobObject(job->get(), process.get())) {
    const DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return WindowsError("AssignProcessToJobObject", code);
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD code = GetLastError();
    TerminateJobObject(job->get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return WindowsError("ResumeThread", code);
  }
  // The child holds its own copies; ours must go so that the readers see the end of the streams.
  im.childStdout.reset();
  im.childStderr.reset();

  {
    std::lock_guard lock(im.mutex);
    im.process = std::move(process);
    im.job = std::move(*job);
    im.pid = pi.dwProcessId;
    im.started = true;
  }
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
  if (WaitForSingleObject(im.process.get(), INFINITE) == WAIT_FAILED) {
    return WindowsError("wait", GetLastError());
  }
  bool killed = false;
  {
    std::lock_guard lock(im.mutex);
    im.finished = true;
    killed = im.killed;
  }
  im.onDone = {};
  DWORD code = 0;
  if (!GetExitCodeProcess(im.process.get(), &code)) {
    return WindowsError("GetExitCodeProcess", GetLastError());
  }
  im.exitCode = static_cast<int>(code);
  if (code == 0) {
    return nullptr;
  }
  if (killed) {
    if (ErrorPtr err = ctx_.Err()) {
      return err;
    }
  }
  return NewError(Sprintf("exit status %d", static_cast<uint32_t>(code)));
}

int Cmd::ExitCode() const {
  return impl_ ? impl_->exitCode : -1;
}

int Cmd::Pid() const {
  return impl_ ? static_cast<int>(impl_->pid) : 0;
}

} // namespace qrp::process
