// The execution pipeline: carries one task from the execute handler through the bot run. It
// checks the task, decides the run's work and output folders, hands the bot its inputs with
// the run key and the output folder, writes the environment file and the script, runs the bot
// through the environment manager under the task's time limit, collects the verified result
// files and removes both folders again.
//
// Every failure is a "CondaExecutionError" service error naming the step ("input validation
// failed", "failed to get output directory path", "failed to update input", "failed to create
// output directory", "failed to write bot files", "bot execution failed", "failed to read
// result") and wrapping its cause. The run's work folder is made anew by each run ("run folder
// ... exists already" otherwise) and locked for the run's life (see sweep.h). Once the bot's
// files are written, both folders are handed over for removal after the response
// (FinishAfterResponse); folders of a run that failed earlier are left to the sweep.
//
// The run's folders are opened once and held; below the work root and the user's profile
// folder nothing is followed, so links planted by the session user cannot redirect what the
// plugin creates, writes, reads or removes as its own, privileged account. The time limit is
// the script's: the pause and clean-up after the script's process has ended are not counted.
// When it passes, the script's processes are ended and the run waits a few seconds more for
// what they printed to be captured, so that the answer carries it.
//
// Every run logs at Info, under its transaction, "bot run starts: executionId=... robotId=...
// context=... timeLimit=...s" first and its timeline (task/timeline.h) when it leaves; a script
// that fails or runs past its limit adds an Error line "BotScript" with the end of its error
// output.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/plugin_config.h"
#include "rpa/collaborators.h"
#include "rpa/sweep.h"
#include "task/execution_result.h"
#include "task/task_input.h"
#include "task/timeline.h"

namespace qrp::rpa {

struct RunFolders;

class BaseExecutor {
public:
  BaseExecutor(config::BotRunSettings cfg, std::shared_ptr<const Encryptor> encryptor,
               std::shared_ptr<Conda> conda, std::shared_ptr<CommandExecutor> executor);

  // Runs the task; task.Inputs holds the bot's re-encoded inputs from the input step on.
  // `details` is shared with the bot run, which may still write it after a time-out.
  [[nodiscard]] Result<task::ExecutionOutput>
  Run(const Context& ctx, const std::string& transaction, task::TaskInput& task,
      const std::shared_ptr<task::ExecutionDetails>& details) const;

  // After the response: removes the folders of the runs that ended, then sweeps what earlier
  // runs left in the work root, both until the deadline (what is left stays for a later
  // request).
  void FinishAfterResponse(SweepClock::time_point deadline, const std::string& transaction) const;

  // Folder names as the run uses them.
  [[nodiscard]] Result<std::string> workDirectory(const task::TaskInput& task) const;
  [[nodiscard]] Result<std::string> outputDirectory(const Context& ctx, const task::TaskInput& task,
                                                    const std::string& workDir) const;

private:
  [[nodiscard]] ErrorPtr createFolders(const task::TaskInput& task, const std::string& outputDir,
                                       RunFolders& folders) const;
  [[nodiscard]] ErrorPtr writeFiles(const task::TaskInput& task, RunFolders& folders) const;
  [[nodiscard]] ErrorPtr execute(const Context& ctx, const std::string& transaction,
                                 const files::Folder& work, const task::TaskInput& task,
                                 const std::shared_ptr<task::ExecutionDetails>& details,
                                 const std::shared_ptr<task::Timeline>& timeline) const;

  config::BotRunSettings cfg_;
  std::shared_ptr<const Encryptor> encryptor_;
  std::shared_ptr<Conda> conda_;
  std::shared_ptr<CommandExecutor> executor_;
  mutable std::mutex pendingMu_;
  mutable std::vector<std::shared_ptr<RunFolders>> pending_;
};

[[nodiscard]] std::shared_ptr<BaseExecutor> NewExecutor(config::BotRunSettings cfg,
                                                        std::shared_ptr<const Encryptor> encryptor,
                                                        std::shared_ptr<Conda> conda,
                                                        std::shared_ptr<CommandExecutor> executor);

// Bot runs whose worker has not finished yet, in this process. A timed-out run leaves its
// worker behind; the process must not run its exit-time destructors under it.
[[nodiscard]] int BotRunsInFlight();

// The environment file used when the task brings none: Base64 of "name: <executionID>".
[[nodiscard]] std::string getDependencies(const task::TaskInput& task);

} // namespace qrp::rpa
