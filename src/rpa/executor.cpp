// BaseExecutor::Run and its steps; see executor.h for the order and the failure texts.
#include "rpa/executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/path.h"
#include "files/folder.h"
#include "log/log.h"
#include "rpa/inputs.h"
#include "rpa/results.h"
#include "rpa/sweep.h"
#include "task/timeline.h"

namespace qrp::rpa {

// The run's folders, held open from their creation to their removal, so that renaming or
// replacing anything on their paths cannot redirect what the plugin creates, reads or removes.
struct RunFolders {
  files::Folder workRoot;    // the configured work folder
  files::Folder work;        // <workRoot>/<id>
  files::Folder outputOwner; // the folder that holds the output folder
  files::Folder output;      // the output folder itself
  std::string outputName;    // its name in outputOwner
  files::Folder home;        // user runs: the profile folder
  files::FileLock lock;      // RunLockName in `work`, held for the run's life
  std::string id;            // the work folder's name in workRoot
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCode = "CondaExecutionError";

ErrorPtr stepError(std::string_view message, ErrorPtr cause) {
  return NewServiceError(std::string(kCode), std::string(message), std::move(cause));
}

// The identifier becomes a folder name, a word of the shell line that changes into that folder
// and the environment name in the default environment file: only letters, digits, "-", "_"
// and "." are safe in all three, and "." and ".." are not names at all.
ErrorPtr checkExecutionID(std::string_view id) {
  if (id == "." || id == "..") {
    return NewError("executionID must name a single folder");
  }
  const bool safe = std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
  if (!safe) {
    return NewError("executionID may hold only letters, digits, \"-\", \"_\" and \".\"");
  }
  return nullptr;
}

// Hands the run's folders over for removal after the response when the run leaves, whichever
// way.
class Cleanup {
public:
  Cleanup(std::shared_ptr<RunFolders> folders,
          std::function<void(std::shared_ptr<RunFolders>)> defer)
      : folders_(std::move(folders)), defer_(std::move(defer)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() { defer_(std::move(folders_)); }

private:
  std::shared_ptr<RunFolders> folders_;
  std::function<void(std::shared_ptr<RunFolders>)> defer_;
};

// Removes a run's folders; the lock goes last, with the folders.
ErrorPtr removeFolders(RunFolders& f, SweepClock::time_point deadline) {
  f.output = files::Folder(); // a held folder cannot be removed on Windows
  ErrorPtr first;
  if (f.outputOwner.IsOpen()) {
    first = f.outputOwner.RemoveTree(f.outputName, deadline);
  }
  f.outputOwner = files::Folder();
  f.work = files::Folder();
  if (auto err = RemoveRunFolder(f.workRoot, f.id, f.lock, deadline); err && !first) {
    first = err;
  }
  f.lock = files::FileLock();
  return first;
}

// The hand-over between the bot-run worker and the waiting caller: holds one result, which
// nobody may ever take.
struct ResultSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::chrono::steady_clock::time_point> scriptStarted;
  bool scriptEnded = false;
  ErrorPtr err;
};

// After the script has ended the run still pauses and may remove a bot environment: none of
// that is the script's time, but it may not take for ever either.
constexpr auto kAfterScriptAllowance = std::chrono::minutes(10);

// How long result collection may read.
constexpr auto kCollectionTime = std::chrono::seconds(120);

// After a time-out the script's processes are ended; what they printed reaches the run's record
// once its output streams have been read to their end, which this bounds.
constexpr auto kOutputAfterTimeout = std::chrono::seconds(5);

// How much of the end of a failed script's error output the log line shows.
constexpr size_t kErrorTailBytes = 4096;

// The end of the error output, at most kErrorTailBytes, not starting inside a UTF-8 sequence.
std::string errorTail(std::string_view text) {
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1); // every captured line ends with one blank
  }
  if (text.size() <= kErrorTailBytes) {
    return std::string(text);
  }
  size_t from = text.size() - kErrorTailBytes;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) {
    ++from;
  }
  return "..." + std::string(text.substr(from));
}

// Logs the run's timeline when the run leaves, whichever way.
class TimelineLog {
public:
  TimelineLog(const std::string& transaction, const task::TaskInput& task,
              std::shared_ptr<task::Timeline> timeline)
      : transaction_(transaction), task_(task), timeline_(std::move(timeline)) {}
  TimelineLog(const TimelineLog&) = delete;
  TimelineLog& operator=(const TimelineLog&) = delete;
  ~TimelineLog() {
    timeline_->Seal();
    log::PluginLog().Info(transaction_, "%s", timeline_->Line(task_.ExecutionID, task_.Context));
  }

private:
  const std::string& transaction_;
  const task::TaskInput& task_;
  std::shared_ptr<task::Timeline> timeline_;
};

std::atomic<int> runsInFlight{0};

} // namespace

BaseExecutor::BaseExecutor(config::BotRunSettings cfg, std::shared_ptr<const Encryptor> encryptor,
                           std::shared_ptr<Conda> conda, std::shared_ptr<CommandExecutor> executor)
    : cfg_(std::move(cfg)), encryptor_(std::move(encryptor)), conda_(std::move(conda)),
      executor_(std::move(executor)) {}

std::shared_ptr<BaseExecutor> NewExecutor(config::BotRunSettings cfg,
                                          std::shared_ptr<const Encryptor> encryptor,
                                          std::shared_ptr<Conda> conda,
                                          std::shared_ptr<CommandExecutor> executor) {
  return std::make_shared<BaseExecutor>(std::move(cfg), std::move(encryptor), std::move(conda),
                                        std::move(executor));
}

int BotRunsInFlight() {
  return runsInFlight.load();
}

std::string getDependencies(const task::TaskInput& task) {
  if (!task::IsBlank(task.Dependencies)) {
    return task.Dependencies;
  }
  return Base64Encode(Sprintf("name: %s", task.ExecutionID));
}

void BaseExecutor::FinishAfterResponse(SweepClock::time_point deadline,
                                       const std::string& transaction) const {
  std::vector<std::shared_ptr<RunFolders>> done;
  {
    const std::lock_guard lock(pendingMu_);
    done.swap(pending_);
  }
  for (const auto& f : done) {
    if (auto err = removeFolders(*f, deadline)) {
      log::PluginLog().Warn(transaction, "run folder %s is left for a later request: %v", f->id,
                            err);
    }
  }
  auto root = files::Folder::OpenAdminOnly(cfg_.WorkDir, false);
  if (root) {
    (void)SweepRunFolders(*root, deadline, transaction);
  }
}

Result<std::string> BaseExecutor::workDirectory(const task::TaskInput& task) const {
  if (auto err = checkExecutionID(task.ExecutionID)) {
    return Fail(err);
  }
  return path::Join({cfg_.WorkDir, task.ExecutionID});
}

Result<std::string> BaseExecutor::outputDirectory(const Context& ctx, const task::TaskInput& task,
                                                  const std::string& workDir) const {
  if (task.Context == "system") {
    auto abs = path::Abs(workDir);
    if (!abs) {
      return Fail(stepError("failed to get absolute path", abs.error()));
    }
    return path::Join({*abs, "Output"});
  }
  auto home = executor_->GetHomeDir(ctx);
  if (!home) {
    return Fail(stepError("failed to get user home directory", home.error()));
  }
  return path::Join({*home, "rpa", task.ExecutionID});
}

ErrorPtr BaseExecutor::createFolders(const task::TaskInput& task, const std::string& outputDir,
                                     RunFolders& f) const {
  // The work root and its missing levels are made and judged as they are opened: a level made
  // here is traversable by everybody (a user-context bot must reach its run folder below it),
  // writable by the plugin's account only. A root an earlier version made without search
  // permission for others is repaired; nothing else about an existing folder is changed.
  auto root = files::Folder::OpenAdminOnly(cfg_.WorkDir, true);
  if (!root) {
    return root.error();
  }
  if (auto err = files::MakeTraversable(cfg_.WorkDir)) {
    return err;
  }
  f.workRoot = std::move(*root);
  bool workMade = false;
  auto work = f.workRoot.Child(task.ExecutionID, &workMade);
  if (!work) {
    return work.error();
  }
  if (!workMade) {
    // Never a folder somebody else made or a run of the same identifier still uses; one left by
    // a stopped run is swept after a later request's response.
    return NewError(Sprintf("run folder %s exists already", work->Path()));
  }
  f.work = std::move(*work);
  f.id = task.ExecutionID;
  auto lock = f.work.LockFile(RunLockName, true);
  if (!lock) {
    return lock.error();
  }
  f.lock = std::move(*lock);

  if (task.Context == "system") {
    auto owner = f.workRoot.Child(task.ExecutionID);
    if (!owner) {
      return owner.error();
    }
    f.outputOwner = std::move(*owner);
    f.outputName = path::Base(outputDir);
  } else {
    // <home>/rpa/<id>: the profile folder is the user's and never made here; below it nothing
    // is followed, so a link in place of "rpa" or of the run's folder is refused.
    const std::string rpaDir = path::Dir(outputDir);
    const std::string homeDir = path::Dir(rpaDir);
    auto home = files::Folder::Open(homeDir);
    if (!home) {
      return Errorf("the user's home folder %s cannot be opened: %w", homeDir, home.error());
    }
    f.home = std::move(*home);
    bool made = false;
    auto rpa = f.home.Child(path::Base(rpaDir), &made);
    if (!rpa) {
      return rpa.error();
    }
    if (made) {
      if (auto err = rpa->GiveToOwnerOf(f.home)) {
        return err;
      }
    }
    f.outputOwner = std::move(*rpa);
    f.outputName = path::Base(outputDir);
  }
  bool made = false;
  auto out = f.outputOwner.Child(f.outputName, &made);
  if (!out) {
    return out.error();
  }
  if (made && f.home.IsOpen()) {
    if (auto err = out->GiveToOwnerOf(f.home)) {
      return err;
    }
  }
  f.output = std::move(*out);
  return nullptr;
}

ErrorPtr BaseExecutor::writeFiles(const task::TaskInput& task, RunFolders& f) const {
  const auto write = [&](const std::string& name, std::string_view base64) -> ErrorPtr {
    auto bytes = Base64Decode(base64);
    if (!bytes) {
      return NewServiceError("FilesError", "failed to decode base64", bytes.error());
    }
    if (auto err = f.work.WriteNewFile(name, *bytes)) {
      return NewServiceError("FilesError", "failed to create file", err);
    }
    return nullptr;
  };
  if (auto err = write(cfg_.CondaFileName, getDependencies(task))) {
    return stepError("failed to write conda file", err);
  }
  if (auto err = write(cfg_.ScriptFileName, task.Script)) {
    return stepError("failed to write script file", err);
  }
  if (f.home.IsOpen()) {
    // The bot runs as the profile's owner: it reads its script, nobody else does.
    if (auto err = f.work.ShareWithOwnerOf(f.home, {cfg_.CondaFileName, cfg_.ScriptFileName})) {
      return stepError("failed to write script file", err);
    }
  }
  return nullptr;
}

ErrorPtr BaseExecutor::execute(const Context& ctx, const std::string& transaction,
                               const files::Folder& work, const task::TaskInput& task,
                               const std::shared_ptr<task::ExecutionDetails>& details,
                               const std::shared_ptr<task::Timeline>& timeline) const {
  const int64_t seconds = task.ExecutionTimeoutInSeconds;
  const auto timedOut = [&] { return Errorf("execution timed out after %d seconds", seconds); };
  if (seconds <= 0) {
    // The limit has passed before the run could start: there is nothing to wait for.
    return timedOut();
  }
  // The limit is the script's: it starts with the script's process, not before (the wait for
  // the environment lock has its own bound, and making the environment is micromamba's work),
  // and the run is cancelled when it passes before that process has ended, not for the pause
  // and clean-up after it.
  const auto limit = std::chrono::seconds(std::min(seconds, config::MaxWaitSeconds));
  auto [runCtx, cancel] = Context::WithCancel(ctx);

  auto slot = std::make_shared<ResultSlot>();
  if (details) {
    using Point = task::ExecutionDetails::ScriptPoint;
    details->WatchScript(Point::Started, [slot, timeline] {
      timeline->Mark(task::Phase::Script);
      std::lock_guard lock(slot->mu);
      slot->scriptStarted = std::chrono::steady_clock::now();
      slot->cv.notify_all();
    });
    details->WatchScript(Point::Ended, [slot, timeline] {
      timeline->Mark(task::Phase::Pause);
      std::lock_guard lock(slot->mu);
      slot->scriptEnded = true;
      slot->cv.notify_all();
    });
  } else {
    slot->scriptStarted = std::chrono::steady_clock::now(); // nothing tells: the limit starts now
  }
  // The worker owns copies of everything it touches, a handle of the work folder included:
  // after a time-out it outlives this call. The run lets go of that handle as soon as the bot
  // has started, so the folder can be removed while the worker is still busy with the run's
  // end (a folder held open cannot be removed on Windows).
  Result<files::Folder> ownWork = work.Duplicate();
  if (!ownWork) {
    cancel();
    return ownWork.error();
  }
  runsInFlight.fetch_add(1);
  try {
    std::thread([conda = conda_, runCtx, transaction, workFolder = std::move(*ownWork),
                 executionContext = task.Context, details, inputs = task.Inputs, slot,
                 timeline]() mutable {
      const task::TimelineBinding bound(timeline);
      task::EnterPhase(task::Phase::LockWait);
      ErrorPtr err;
      try {
        err = conda->Execute(runCtx, transaction, std::move(workFolder), executionContext, details,
                             {inputs});
      } catch (const std::exception& e) {
        err = NewError(std::string("bot run stopped: ") + e.what());
      }
      {
        std::lock_guard lock(slot->mu);
        slot->done = true;
        slot->err = std::move(err);
        slot->cv.notify_all();
      }
      runsInFlight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    runsInFlight.fetch_sub(1);
    cancel();
    return NewError(std::string("start bot run: ") + e.what());
  }

  ErrorPtr result;
  {
    auto wake = runCtx.OnDone([slot] {
      std::lock_guard lock(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->done || slot->scriptStarted || runCtx.Done(); });
    const auto deadline = slot->scriptStarted.value_or(std::chrono::steady_clock::now()) + limit;
    const bool inTime = slot->cv.wait_until(
        lock, deadline, [&] { return slot->done || slot->scriptEnded || runCtx.Done(); });
    if (!inTime || (!slot->done && !slot->scriptEnded)) {
      result = timedOut();
      // The script's processes are ended now; what they printed up to here is the author's best
      // clue to why the run took so long, and belongs in the answer.
      lock.unlock();
      cancel();
      lock.lock();
      slot->cv.wait_for(lock, kOutputAfterTimeout, [&] { return slot->done || slot->scriptEnded; });
    } else if (slot->cv.wait_for(lock, kAfterScriptAllowance,
                                 [&] { return slot->done || runCtx.Done(); }) &&
               slot->done) {
      result = slot->err;
    } else {
      result = NewError("the bot's script ended, but the run did not finish after it");
    }
  }
  // Ends a bot process that is still running; the worker then finishes on its own.
  cancel();
  return result;
}

Result<task::ExecutionOutput>
BaseExecutor::Run(const Context& ctx, const std::string& transaction, task::TaskInput& task,
                  const std::shared_ptr<task::ExecutionDetails>& details) const {
  auto& log = log::PluginLog();
  // The line that ties the request's transaction to the execution: an operator who holds the
  // execution's identifier finds the transaction here, and every other line of the run by it.
  log.Info(transaction, "bot run starts: executionId=%s robotId=%s context=%s timeLimit=%ds",
           task::LogValue(task.ExecutionID), task::LogValue(task.RobotID),
           task::LogValue(task.Context), task.ExecutionTimeoutInSeconds);
  const auto timeline = std::make_shared<task::Timeline>();
  const TimelineLog timelineLog(transaction, task, timeline);
  if (auto err = task.Validate()) {
    return Fail(stepError("input validation failed", err));
  }
  auto workDir = workDirectory(task);
  if (!workDir) {
    return Fail(stepError("input validation failed", workDir.error()));
  }
  auto outputDir = outputDirectory(ctx, task, *workDir);
  if (!outputDir) {
    return Fail(stepError("failed to get output directory path", outputDir.error()));
  }
  auto inputs = updateInputs(task.Inputs, encryptor_->GetRSAPublicPem(), *outputDir);
  if (!inputs) {
    return Fail(stepError("failed to update input", inputs.error()));
  }
  task.Inputs = std::move(*inputs);
  auto folders = std::make_shared<RunFolders>();
  if (auto err = createFolders(task, *outputDir, *folders)) {
    return Fail(stepError("failed to create output directory", err));
  }
  if (auto err = writeFiles(task, *folders)) {
    return Fail(stepError("failed to write bot files", err));
  }

  const Cleanup cleanup(folders, [this](std::shared_ptr<RunFolders> done) {
    const std::lock_guard lock(pendingMu_);
    pending_.push_back(std::move(done));
  });
  if (auto err = execute(ctx, transaction, folders->work, task, details, timeline)) {
    timeline->Seal();
    if (timeline->Spent(task::Phase::Script) && timeline->ExitCode() != "0") {
      // The script's own explanation (a traceback) is otherwise only in the answer and, line by
      // line, at Debug.
      std::string tail;
      if (details) {
        details->Read(
            [&](std::string_view, std::string_view errLogs) { tail = errorTail(errLogs); });
      }
      if (tail.empty()) {
        log.Error(transaction, "BotScript",
                  "bot script of execution %s failed: %v; it wrote nothing to its error output",
                  task::LogValue(task.ExecutionID), err);
      } else {
        log.Error(transaction, "BotScript",
                  "bot script of execution %s failed: %v; its error output ended with: %q",
                  task::LogValue(task.ExecutionID), err, tail);
      }
    }
    return Fail(stepError("bot execution failed", err));
  }
  timeline->Seal();
  timeline->Enter(task::Phase::Results);
  const CollectLimits limits{.maxResultFileBytes = config::SizeSettingBytes(
                                 cfg_.MaxResultFileSizeInMB, config::DefaultMaxResultFileSizeInMB),
                             .budgetBytes = config::SizeSettingBytes(
                                 cfg_.MaxResponseSizeInMB, config::DefaultMaxResponseSizeInMB),
                             .deadline = std::chrono::steady_clock::now() + kCollectionTime};
  auto files = readResults(folders->output, *encryptor_, limits);
  if (!files) {
    return Fail(stepError("failed to read result", files.error()));
  }
  return newExecutionOutput(std::move(*files));
}

} // namespace qrp::rpa
