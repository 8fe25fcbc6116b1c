// The execution pipeline end to end with fakes: folders, inputs, files, time limit, clean-up.
#include "rpa/executor.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline_fixture.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qrp::rpa {
namespace {

using ::qrp::testing::IsOk;

namespace fs = std::filesystem;
using test::botInputs;
using test::PipelineTest;
using test::wellBehavedBot;

TEST_F(PipelineTest, SystemRunUsesWorkFolderAndItsOutputThenRemovesBoth) {
  // A relative work folder is taken against the current folder.
  const auto cwd = fs::current_path();
  fs::create_directories(root.Path("plugin"));
  fs::current_path(root.Path("plugin"));
  cfg.WorkDir = "../tmp/rpa";
  const std::string workAbs = root.Path("tmp/rpa/r1");

  std::string condaFile, script;
  conda->behaviour = [&](const Context& ctx, const fakes::BotCall& call, const auto& d) {
    condaFile = root.Read("tmp/rpa/r1/conda.yaml");
    script = root.Read("tmp/rpa/r1/app.py");
    EXPECT_TRUE(fs::is_directory(workAbs + "/Output"));
    return wellBehavedBot(ctx, call, d);
  };
  auto got = run();
  fs::current_path(cwd);

  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Result, Base64Encode("42"));
  EXPECT_EQ(details->ScannerOutLogs(), "ran ");
  EXPECT_EQ(home->calls, 0);

  auto calls = conda->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].transaction, "txn-1");
  // Compared as paths: on Windows the folder's name may join its parent by either separator.
  EXPECT_EQ(fs::path(calls[0].workDir), fs::path("../tmp/rpa/r1")) << calls[0].workDir;
  EXPECT_EQ(calls[0].executionContext, "system");
  ASSERT_EQ(calls[0].args.size(), 1u);
  EXPECT_EQ(calls[0].args[0], task.Inputs);
  auto inputs = botInputs(calls[0]);
  EXPECT_EQ(inputs.dump(),
            nlohmann::ordered_json::parse(
                nlohmann::json{{"Plugin_Output_Dir", (fs::path(workAbs) / "Output").string()},
                               {"Public_Key", encryptor->pem}}
                    .dump())
                .dump());
  EXPECT_EQ(condaFile, "name: r1");
  EXPECT_EQ(script, "print('hi')\n");
  EXPECT_FALSE(fs::exists(root.Path("tmp/rpa/r1")));
  EXPECT_TRUE(fs::exists(root.Path("tmp/rpa")));
}

TEST_F(PipelineTest, OtherContextsWriteIntoTheUsersProfileFolder) {
  task.Context = "System"; // not "system": the user branch, refused later by the runner
  task.Dependencies = Base64Encode("name: custom\n");
  std::string outDir, condaFile;
  conda->behaviour = [&](const Context&, const fakes::BotCall& call, const auto&) {
    outDir = botInputs(call)["Plugin_Output_Dir"];
    condaFile = root.Read("work/r1/conda.yaml");
    return NewServiceError("CondaError", "provided execution context not found",
                           NewError("provided context execution does not exist"));
  };
  auto text = failure(run());
  EXPECT_EQ(text.rfind("code: CondaExecutionError, message: bot execution failed, error: "
                       "code: CondaError, message: provided execution context not found",
                       0),
            0u)
      << text;
  EXPECT_EQ(home->calls, 1);
  EXPECT_EQ(outDir, root.Path("home/user/rpa/r1"));
  EXPECT_EQ(condaFile, "name: custom\n");
  EXPECT_FALSE(fs::exists(root.Path("home/user/rpa/r1")));
  EXPECT_FALSE(fs::exists(root.Path("work/r1")));
}

TEST_F(PipelineTest, ExecutionIDMustBeOneSafeFolderName) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"0f8c2a2e-7d1b-4c55-9a3e-5b6f0e1d2c3b", true},
      {"Run_2.b", true},
      {".", false},
      {"..", false},
      {"../escape", false},
      {"a/b", false},
      {R"(a\b)", false},
      {"C:x", false},
      {"r1 && calc", false},
      {"$(id)", false},
      {"r1\n", false},
  };
  conda->behaviour = wellBehavedBot;
  for (const auto& c : cases) {
    task.ExecutionID = c.id;
    task.Inputs.clear();
    auto got = run();
    if (c.ok) {
      EXPECT_THAT(got, IsOk()) << c.id;
      continue;
    }
    EXPECT_EQ(failure(got).rfind("code: CondaExecutionError, message: input validation failed, "
                                 "error: executionID ",
                                 0),
              0u)
        << c.id;
  }
  EXPECT_EQ(conda->Calls().size(), 2u);
  EXPECT_FALSE(fs::exists(root.Path("escape")));
}

TEST_F(PipelineTest, EarlyFailuresNameTheirStepAndLeaveWhatWasMade) {
  struct Case {
    std::string name;
    std::function<void(PipelineTest&)> setup;
    std::string wantPrefix;
    bool workLeft, outputLeft;
  } cases[] = {
      {"blank script", [](PipelineTest& t) { t.task.Script = " \t"; },
       "code: CondaExecutionError, message: input validation failed, error: empty script", false,
       false},
      {"no home folder",
       [](PipelineTest& t) {
         t.task.Context = "user";
         t.home->fail = true;
       },
       "code: CondaExecutionError, message: failed to get output directory path, error: code: "
       "CondaExecutionError, message: failed to get user home directory, error: code: "
       "ExecutorError",
       false, false},
      {"inputs not an object", [](PipelineTest& t) { t.task.Inputs = Base64Encode("[1]"); },
       "code: CondaExecutionError, message: failed to update input, error: code: "
       "CondaExecutionError, message: failed to unmarshal task input",
       false, false},
      {"inputs not base64", [](PipelineTest& t) { t.task.Inputs = "%%%"; },
       "code: CondaExecutionError, message: failed to update input, error: code: "
       "CondaExecutionError, message: failed to decode base64",
       false, false},
      // A run folder is always made by its own run: one already there (another run of the same
      // identifier, a stopped run's, or anybody's) is never used.
      {"run folder already there",
       [](PipelineTest& t) { fs::create_directories(t.cfg.WorkDir + "/r1/app.py"); },
       "code: CondaExecutionError, message: failed to create output directory, error: run folder ",
       true, false},
  };
  for (const auto& c : cases) {
    testing::TempDir fresh;
    cfg.WorkDir = fresh.Path("work");
    home->home = fresh.Path("home");
    home->fail = false;
    fs::create_directories(home->home);
    task = {};
    task.ExecutionID = "r1";
    task.Context = "system";
    task.RobotID = "bot";
    task.Script = Base64Encode("x");
    task.ExecutionTimeoutInSeconds = 30;
    c.setup(*this);

    auto text = failure(runOnly());
    EXPECT_EQ(text.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << text;
    EXPECT_EQ(fs::exists(fresh.Path("work/r1")), c.workLeft) << c.name;
    EXPECT_EQ(fs::exists(fresh.Path("work/r1/Output")), c.outputLeft) << c.name;
  }
  EXPECT_TRUE(conda->Calls().empty());
}

// A stopped run leaves its folder with its lock file: the same identifier is refused until a
// later request's sweep has removed it, and a run's own folders go only after the response.
TEST_F(PipelineTest, LeftRunFolderBlocksItsIdentifierUntilTheSweepRemovesIt) {
  conda->behaviour = wellBehavedBot;
  fs::create_directories(root.Path("work/r1/Output"));
  root.Write("work/r1/app.py", "decrypted script of a stopped run");
  root.Write("work/r1/+run.lock", "");

  const auto refused = failure(runOnly());
  EXPECT_NE(refused.find("run folder " + root.Path("work/r1") + " exists already"),
            std::string::npos)
      << refused;
  EXPECT_EQ(root.Read("work/r1/app.py"), "decrypted script of a stopped run");
  pipeline->FinishAfterResponse(std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                "txn-1");
  EXPECT_FALSE(fs::exists(root.Path("work/r1")));

  auto got = runOnly();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(root.Read("work/r1/app.py"), "print('hi')\n") << "removed before the response";
  EXPECT_TRUE(fs::exists(root.Path("work/r1/+run.lock")));
  got = task::ExecutionOutput{}; // the answer lets go of its result files before the removal
  pipeline->FinishAfterResponse(std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                "txn-1");
  EXPECT_FALSE(fs::exists(root.Path("work/r1")));
}

TEST_F(PipelineTest, UserOutputFolderIsNeverMadeInAMissingHome) {
  task.Context = "user";
  conda->behaviour = wellBehavedBot;

  // A profile folder that does not exist is an error, and is not made.
  fs::remove_all(home->home);
  const auto text = failure(run());
  EXPECT_NE(text.find("home folder"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(home->home));
  EXPECT_TRUE(conda->Calls().empty());

  // And a normal user run leaves the rpa folder but not the run's folder.
  fs::create_directories(home->home);
  task.Inputs.clear();
  auto got = run();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Result, Base64Encode("42"));
  EXPECT_TRUE(fs::is_directory(home->home + "/rpa"));
  EXPECT_FALSE(fs::exists(home->home + "/rpa/r1"));
}

TEST_F(PipelineTest, TimeLimitCountsOnlyTheScriptNotThePauseAfterIt) {
  task.ExecutionTimeoutInSeconds = 1;
  conda->behaviour = [](const Context& ctx, const fakes::BotCall& call,
                        const std::shared_ptr<task::ExecutionDetails>& d) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto err = wellBehavedBot(ctx, call, d);
    d->MarkScript(task::ExecutionDetails::ScriptPoint::Ended);
    // The pause after the run, longer than what was left of the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return ctx.Done() ? ctx.Err() : err;
  };
  auto got = run();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Result, Base64Encode("42"));
}

TEST_F(PipelineTest, TimeLimitStartsWithTheScriptNotWithTheWaitBeforeIt) {
  task.ExecutionTimeoutInSeconds = 1;
  conda->startsAtOnce = false;
  conda->behaviour = [](const Context& ctx, const fakes::BotCall& call,
                        const std::shared_ptr<task::ExecutionDetails>& d) {
    // The wait for the environment lock and the environment's making, longer than the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    d->MarkScript(task::ExecutionDetails::ScriptPoint::Started);
    auto err = wellBehavedBot(ctx, call, d);
    d->MarkScript(task::ExecutionDetails::ScriptPoint::Ended);
    return ctx.Done() ? ctx.Err() : err;
  };
  auto got = run();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Result, Base64Encode("42"));
}

TEST_F(PipelineTest, NoTimeLeftFailsAtOnceAndCleansUp) {
  for (int64_t limit : {0, -5}) {
    task.ExecutionTimeoutInSeconds = limit;
    auto text = failure(run());
    EXPECT_EQ(text, "code: CondaExecutionError, message: bot execution failed, error: execution "
                    "timed out after " +
                        std::to_string(limit) + " seconds");
    EXPECT_FALSE(fs::exists(root.Path("work/r1")));
  }
  EXPECT_TRUE(conda->Calls().empty());
}

TEST_F(PipelineTest, TimeLimitReturnsWithoutWaitingForTheBot) {
  task.ExecutionTimeoutInSeconds = 1;
  std::promise<void> botEnded;
  auto ended = botEnded.get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  Context seen;
  conda->behaviour = [&, released](const Context& ctx, const fakes::BotCall&,
                                   const std::shared_ptr<task::ExecutionDetails>& d) {
    seen = ctx;
    d->SetLogs("partial ", "warn ");
    ctx.Wait(); // the process layer kills the bot when the context ends
    released.wait();
    d->SetLogs("late ", "late ");
    botEnded.set_value();
    return ctx.Err();
  };

  const auto start = std::chrono::steady_clock::now();
  auto text = failure(run());
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(text, "code: CondaExecutionError, message: bot execution failed, error: execution "
                  "timed out after 1 seconds");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_TRUE(seen.Done());
  EXPECT_EQ(details->ScannerErrLogs(), "warn ");
  EXPECT_FALSE(fs::exists(root.Path("work/r1")));
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(BotRunsInFlight(), 1);

  // The worker still holds the shared record and finishes on its own.
  release.set_value();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(details->ScannerOutLogs(), "late ");
  for (int i = 0; i < 1000 && BotRunsInFlight() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(BotRunsInFlight(), 0);
}

// The captured output reaches the run's record only once the ended script's streams have been
// read to their end, after the kill: a timed-out run waits for that, briefly.
TEST_F(PipelineTest, TimedOutRunKeepsWhatTheEndedScriptPrinted) {
  testing::LogCapture logs(log::LevelInfo);
  task.ExecutionTimeoutInSeconds = 1;
  conda->behaviour = [](const Context& ctx, const fakes::BotCall&,
                        const std::shared_ptr<task::ExecutionDetails>& d) {
    ctx.Wait(); // killed at the limit; its pipes then end
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d->SetLogs("page 1 read ", "Traceback: stuck ");
    d->MarkScript(task::ExecutionDetails::ScriptPoint::Ended);
    return ctx.Err();
  };
  const auto start = std::chrono::steady_clock::now();
  auto text = failure(run());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(text, "code: CondaExecutionError, message: bot execution failed, error: execution "
                  "timed out after 1 seconds");
  EXPECT_EQ(details->ScannerOutLogs(), "page 1 read ");
  EXPECT_EQ(details->ScannerErrLogs(), "Traceback: stuck ");
  EXPECT_TRUE(logs.HasLine({"ERROR", "txn-1", "BotScript",
                            "bot script of execution r1 failed: "
                            "execution timed out after 1 seconds; its error output ended with: "
                            "\"Traceback: stuck\""}));
  EXPECT_TRUE(logs.HasLine({"INFO", "txn-1",
                            "run timeline: executionId=r1 context=system "
                            "exitCode=- "}));
}

// Every run, also one refused at once, says what it was and how it went; what the task says of
// itself is quoted when it is not a plain word, so that it cannot forge a line of the log.
TEST_F(PipelineTest, EveryRunLogsItsStartAndItsTimeline) {
  testing::LogCapture logs(log::LevelInfo);
  task.ExecutionID = "r1\nrun timeline: forged";
  task.RobotID = "";
  task.Context = "user";
  EXPECT_THAT(failure(run()), ::testing::StartsWith("code: CondaExecutionError, message: input "
                                                    "validation failed"));
  EXPECT_TRUE(logs.HasLine({"INFO", "txn-1",
                            "bot run starts: executionId=\"r1\\nrun timeline: forged\" "
                            "robotId=\"\" context=user timeLimit=30s"}));
  EXPECT_TRUE(logs.HasLine({"INFO", "txn-1",
                            "run timeline: executionId=\"r1\\nrun timeline: forged\" "
                            "context=user exitCode=- lockWait=0s envCheck=0s env=- envTime=0s "
                            "script=0s pause=0s envRemoval=0s results=0s total="}));
  EXPECT_FALSE(logs.Contains("\nrun timeline: forged"));
}

TEST_F(PipelineTest, ResultProblemsAfterTheRun) {
  // The bot ran but left no manifest: the run fails and the folders still go.
  auto text = failure(run());
  EXPECT_EQ(text.rfind("code: CondaExecutionError, message: failed to read result, error: code: "
                       "CondaExecutionError, message: failed to read meta crypt file",
                       0),
            0u)
      << text;
  EXPECT_FALSE(fs::exists(root.Path("work/r1")));

  // A manifest that lists nothing the pipeline returns is a successful, empty run.
  task.Inputs.clear();
  conda->behaviour = [](const Context&, const fakes::BotCall& call, const auto&) {
    const std::string out = botInputs(call)["Plugin_Output_Dir"];
    std::ofstream(out + "/meta.crypt") << Base64Encode("notes.txt:" + fakes::MD5Hex(""));
    return ErrorPtr();
  };
  auto got = run();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, task::ExecutionOutput{});
}

} // namespace
} // namespace qrp::rpa
