// The execution pipeline's test fixture: a run with fakes for conda, the profile and the keys.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes.h"
#include "rpa/executor.h"
#include "support/temp_dir.h"

namespace qrp::rpa::test {

// The object the script receives, decoded.
inline nlohmann::ordered_json botInputs(const fakes::BotCall& call) {
  auto text = Base64Decode(call.args.at(0));
  return nlohmann::ordered_json::parse(text.value());
}

// A bot that writes Result.txt and a manifest for it into the folder it was given.
inline ErrorPtr wellBehavedBot(const Context&, const fakes::BotCall& call,
                               const std::shared_ptr<task::ExecutionDetails>& details) {
  const std::string out = botInputs(call)["Plugin_Output_Dir"];
  std::ofstream(out + "/Result.txt") << "42";
  std::ofstream(out + "/meta.crypt") << Base64Encode("Result.txt:" + fakes::MD5Hex("42"));
  details->SetLogs("ran ", "");
  return nullptr;
}

class PipelineTest : public ::testing::Test {
public:
  PipelineTest() {
    cfg.CondaFileName = "conda.yaml";
    cfg.ScriptFileName = "app.py";
    cfg.WorkDir = root.Path("work");
    cfg.OutputDir = "Output";
    home->home = root.Path("home/user");
    std::filesystem::create_directories(home->home);
    task.ExecutionID = "r1";
    task.Context = "system";
    task.RobotID = "bot";
    task.Script = Base64Encode("print('hi')\n");
    task.ExecutionTimeoutInSeconds = 30;
  }

  // The run and what follows its response: its folders removed, the work root swept.
  Result<task::ExecutionOutput> run() {
    auto got = runOnly();
    // The answer is sent before the removal and lets go of the result files it holds; on
    // Windows a file held open keeps its folder from being removed.
    if (got) {
      for (task::OutputFile* f : {&got->ExecutionMessages, &got->Result, &got->Error}) {
        *f = task::OutputFile(f->ReadBase64().value_or(""));
      }
    }
    pipeline->FinishAfterResponse(std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                  "txn-1");
    return got;
  }
  // The run alone, as far as the response: what it leaves is still there.
  Result<task::ExecutionOutput> runOnly() {
    pipeline = NewExecutor(cfg, encryptor, conda, home);
    return pipeline->Run(Context(), "txn-1", task, details);
  }

  // The Text() of the run's error, which must be a failure.
  std::string failure(const Result<task::ExecutionOutput>& got) {
    EXPECT_FALSE(got.has_value());
    return got ? "" : got.error()->Text();
  }

  testing::TempDir root;
  config::BotRunSettings cfg;
  task::TaskInput task;
  std::shared_ptr<fakes::IdentityEncryptor> encryptor =
      std::make_shared<fakes::IdentityEncryptor>();
  std::shared_ptr<fakes::FakeConda> conda = std::make_shared<fakes::FakeConda>();
  std::shared_ptr<fakes::FakeHome> home = std::make_shared<fakes::FakeHome>();
  std::shared_ptr<task::ExecutionDetails> details = std::make_shared<task::ExecutionDetails>();
  std::shared_ptr<BaseExecutor> pipeline;
};

} // namespace qrp::rpa::test
