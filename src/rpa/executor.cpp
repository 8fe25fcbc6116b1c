// BaseExecutor::Run and its steps; see executor.h for the order and the failure texts.
#include "rpa/executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/path.h"
#include "rpa/inputs.h"
#include "rpa/output_owner.h"
#include "rpa/remove_tree.h"
#include "rpa/results.h"

namespace qrp::rpa {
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

// Makes dir and every missing parent with the given permission bits (where the file system has
// them); an existing folder is left as it is.
ErrorPtr makeDirs(const std::string& dir, fs::perms perms) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path cur = fs::path(dir); !cur.empty(); cur = cur.parent_path()) {
    const auto st = fs::status(cur, ec);
    if (fs::exists(st)) {
      if (!fs::is_directory(st)) {
        return SystemError("mkdir", cur.string(), std::make_error_code(std::errc::not_a_directory));
      }
      break;
    }
    missing.push_back(cur);
    if (cur == cur.parent_path()) {
      break;
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && ec) {
      return SystemError("mkdir", it->string(), ec);
    }
    fs::permissions(*it, perms, fs::perm_options::replace, ec);
  }
  return nullptr;
}

// Removes the run's folders when the run leaves, whichever way.
class Cleanup {
public:
  Cleanup(std::string outputDir, std::string workDir)
      : outputDir_(std::move(outputDir)), workDir_(std::move(workDir)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    (void)RemoveTree(outputDir_);
    (void)RemoveTree(workDir_);
  }

private:
  std::string outputDir_;
  std::string workDir_;
};

// The hand-over between the bot-run worker and the waiting caller: holds one result, which
// nobody may ever take.
struct ResultSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ErrorPtr err;
};

std::atomic<int> runsInFlight{0};

// Far enough to never pass, near enough to keep the deadline arithmetic in range.
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

} // namespace

BaseExecutor::BaseExecutor(config::Executor cfg, std::shared_ptr<const Encryptor> encryptor,
                           std::shared_ptr<Conda> conda, std::shared_ptr<CommandExecutor> executor,
                           std::shared_ptr<FileManager> fileManager)
    : cfg_(std::move(cfg)), encryptor_(std::move(encryptor)), conda_(std::move(conda)),
      executor_(std::move(executor)), fileManager_(std::move(fileManager)) {}

std::shared_ptr<BaseExecutor> NewExecutor(config::Executor cfg,
                                          std::shared_ptr<const Encryptor> encryptor,
                                          std::shared_ptr<Conda> conda,
                                          std::shared_ptr<CommandExecutor> executor,
                                          std::shared_ptr<FileManager> fileManager) {
  return std::make_shared<BaseExecutor>(std::move(cfg), std::move(encryptor), std::move(conda),
                                        std::move(executor), std::move(fileManager));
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

ErrorPtr BaseExecutor::writeFiles(const std::string& workDir, const task::TaskInput& task) const {
  if (auto err = fileManager_->IsDirectoryExist(workDir)) {
    return stepError("failed to check work directory existence", err);
  }
  if (auto err = fileManager_->WriteFile(workDir, cfg_.CondaFileName, getDependencies(task))) {
    return stepError("failed to write conda file", err);
  }
  if (auto err = fileManager_->WriteFile(workDir, cfg_.ScriptFileName, task.Script)) {
    return stepError("failed to write script file", err);
  }
  return nullptr;
}

ErrorPtr BaseExecutor::execute(const Context& ctx, const std::string& transaction,
                               const std::string& workDir, const task::TaskInput& task,
                               const std::shared_ptr<task::ExecutionDetails>& details) const {
  const int64_t seconds = task.ExecutionTimeoutInSeconds;
  const auto timedOut = [&] { return Errorf("execution timed out after %d seconds", seconds); };
  if (seconds <= 0) {
    // The limit has passed before the run could start: there is nothing to wait for.
    return timedOut();
  }
  auto [runCtx, cancel] =
      Context::WithTimeout(ctx, std::chrono::seconds(std::min(seconds, kMaxTimeoutSeconds)));

  auto slot = std::make_shared<ResultSlot>();
  runsInFlight.fetch_add(1);
  try {
    // The worker owns copies of everything it touches: after a time-out it outlives this call.
    std::thread([conda = conda_, runCtx, transaction, workDir, executionContext = task.Context,
                 details, inputs = task.Inputs, slot] {
      ErrorPtr err;
      try {
        err = conda->Execute(runCtx, transaction, workDir, executionContext, details, {inputs});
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
    slot->cv.wait(lock, [&] { return slot->done || runCtx.Done(); });
    // A lock wait ended by the deadline may report just before this wakes: still a time-out.
    result = slot->done && !IsError(slot->err, ErrDeadlineExceeded()) ? slot->err : timedOut();
  }
  // Ends a bot process that is still running; the worker then finishes on its own.
  cancel();
  return result;
}

Result<task::ExecutionOutput>
BaseExecutor::Run(const Context& ctx, const std::string& transaction, task::TaskInput& task,
                  const std::shared_ptr<task::ExecutionDetails>& details) const {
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
  if (auto err = makeDirs(*outputDir, fs::perms::owner_all)) {
    return Fail(stepError("failed to create output directory", err));
  }
  if (task.Context != "system") {
    if (auto err = HandOverToProfileOwner(*outputDir)) {
      return Fail(stepError("failed to create output directory", err));
    }
  }
  if (auto err = writeFiles(*workDir, task)) {
    return Fail(stepError("failed to write bot files", err));
  }

  const Cleanup cleanup(*outputDir, *workDir);
  if (auto err = execute(ctx, transaction, *workDir, task, details)) {
    return Fail(stepError("bot execution failed", err));
  }
  auto files = readResults(*outputDir, *encryptor_, *fileManager_);
  if (!files) {
    return Fail(stepError("failed to read result", files.error()));
  }
  return newExecutionOutput(*files);
}

} // namespace qrp::rpa
