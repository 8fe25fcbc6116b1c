// Containment and a vanished reader, through the built binary: nothing a bot starts outlives its
// run (background and new-session children, a plugin killed mid-run, whose folder the next
// request sweeps), and a plugin whose
// standard output or standard error was closed by the agent still cleans up and ends normally.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_process.h"
#include "support/e2e_sandbox.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process ids listed in a file, one a line (empty while the file is missing).
std::vector<int> readPids(const std::string& path) {
  std::ifstream in(path);
  std::vector<int> pids;
  for (int pid = 0; in >> pid;) {
    pids.push_back(pid);
  }
  return pids;
}

// True once none of the processes runs, polling up to `timeout`.
bool allGone(const std::vector<int>& pids, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool any = false;
    for (const int pid : pids) {
      any = any || ProcessAlive(pid);
    }
    if (!any) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

void killAll(const std::vector<int>& pids) {
  for (const int pid : pids) {
    KillProcess(pid);
  }
}

// A bot that starts a background child and a child in a new session, lists their ids (and its
// own) in pidFile, and then runs `rest`.
std::string detachingBot(const std::string& pidFile, const std::string& rest) {
  return "import os, subprocess\n"
         "bg = subprocess.Popen(['sleep', '300'])\n"
         "daemon = subprocess.Popen(['sleep', '300'], start_new_session=True,\n"
         "                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
         "with open('" +
         pidFile +
         ".tmp', 'w') as f:\n"
         "    f.write('%d\\n%d\\n%d\\n' % (os.getpid(), bg.pid, daemon.pid))\n"
         "os.rename('" +
         pidFile + ".tmp', '" + pidFile + "')\n" + rest;
}

class ContainmentE2E : public ::testing::Test {
protected:
  void SetUp() override { box_.InstallStandIn(); }

  std::string executeRequest(const BotTask& task) {
    const std::string path = box_.Config()["pluginPath"]["rpaExecute"].get<std::string>();
    return HttpRequest("POST", path,
                       {{"X-Request-Id", "req-contain"},
                        {"Tessarine-Plugin-Task-Input", box_.Agent().Encrypt(task.ToJson())}});
  }

  ChildRun runPlugin(const std::string& request, ChildOptions options) {
    box_.WriteConfig();
    options.input = request;
    options.workDir = box_.Root();
    return RunChild({PluginBinary(), box_.ConfigPath(), box_.Path("rpa_plugin.log")}, options);
  }

  PluginSandbox box_;
};

TEST_F(ContainmentE2E, ChildrenOfASuccessfulOrFailedRunEndWithIt) {
  struct Case {
    const char* name;
    const char* rest;
  };
  const Case cases[] = {{"success", "print('done')\n"}, {"failure", "raise SystemExit(4)\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidFile = box_.Path(std::string("pids-") + c.name);
    BotTask task{.executionID = std::string("contain-") + c.name};
    task.script = detachingBot(pidFile, c.rest);
    const HttpResponse res = box_.Send(executeRequest(task));
    EXPECT_EQ(res.error, "") << box_.LastRun().err;
    const std::vector<int> pids = readPids(pidFile);
    ASSERT_EQ(pids.size(), 3u) << box_.LastRun().err;
    EXPECT_TRUE(allGone(pids, 5s)) << "a process of the run is still running";
    killAll(pids);
  }
}

TEST_F(ContainmentE2E, ChildrenOfATimedOutRunEndWithIt) {
  const std::string pidFile = box_.Path("pids-timeout");
  BotTask task{.executionID = "contain-timeout", .timeoutSeconds = 3};
  task.script = detachingBot(pidFile, "import time\ntime.sleep(300)\n");
  const HttpResponse res = box_.Send(executeRequest(task));
  EXPECT_EQ(res.error, "") << box_.LastRun().err;
  const std::vector<int> pids = readPids(pidFile);
  ASSERT_EQ(pids.size(), 3u) << box_.LastRun().err;
  EXPECT_TRUE(allGone(pids, 10s)) << "a process of the timed-out run is still running";
  killAll(pids);
}

TEST_F(ContainmentE2E, KillingThePluginMidRunEndsTheBot) {
  const std::string pidFile = box_.Path("pids-orphaned");
  BotTask task{.executionID = "contain-killed"};
  task.script = detachingBot(pidFile, "import time\ntime.sleep(300)\n");
  std::promise<int> started;
  ChildOptions options;
  options.timeout = 120s;
  options.onStart = [&](int pid) { started.set_value(pid); };
  auto run = std::async(std::launch::async,
                        [&] { return runPlugin(executeRequest(task), std::move(options)); });
  const int plugin = started.get_future().get();
  std::vector<int> pids;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       pids.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    pids = readPids(pidFile);
  }
  ASSERT_EQ(pids.size(), 3u) << "the bot never started";
  ::kill(plugin, SIGKILL);
  const ChildRun ended = run.get();
  EXPECT_EQ(ended.exitCode, 128 + SIGKILL);
  EXPECT_TRUE(allGone(pids, 10s)) << "the bot outlived the plugin";
  killAll(pids);
}

// A plugin killed mid-run leaves its run folder with the decrypted script. The folder is never
// taken over by a later run of the same identifier (refused), and the request after the kill
// sweeps it once its response is out; then the identifier runs again.
TEST_F(ContainmentE2E, AKilledRunsFolderIsSweptByTheNextRequest) {
  const std::string pidFile = box_.Path("pids-swept");
  BotTask task{.executionID = "swept"};
  task.script = detachingBot(pidFile, "import time\ntime.sleep(300)\n");
  std::promise<int> started;
  ChildOptions options;
  options.timeout = 120s;
  options.onStart = [&](int pid) { started.set_value(pid); };
  auto run = std::async(std::launch::async,
                        [&] { return runPlugin(executeRequest(task), std::move(options)); });
  const int plugin = started.get_future().get();
  std::vector<int> pids;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       pids.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    pids = readPids(pidFile);
  }
  ASSERT_EQ(pids.size(), 3u) << "the bot never started";
  ::kill(plugin, SIGKILL);
  (void)run.get();
  EXPECT_TRUE(allGone(pids, 10s));
  killAll(pids);
  ASSERT_TRUE(fs::exists(box_.Path("work/swept/app.py"))) << "the kill left nothing to sweep";

  BotTask again{.executionID = "swept"};
  again.script = BundleBot("import rpa_bot_kit\nwith rpa_bot_kit.Bot() as bot:\n"
                           "    bot.write_result('second')\n");
  const HttpResponse refused = box_.Send(executeRequest(again));
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("exists already"), std::string::npos) << refused.body;
  EXPECT_FALSE(fs::exists(box_.Path("work/swept"))) << "the left folder was not swept";
  EXPECT_NE(box_.LastRun().err.find("removed the left run folder swept"), std::string::npos)
      << box_.LastRun().err;

  const HttpResponse third = box_.Send(executeRequest(again));
  EXPECT_EQ(third.status, 200) << third.body;
  EXPECT_TRUE(fs::is_empty(box_.WorkPath()));
}

TEST_F(ContainmentE2E, AClosedStreamNeitherKillsThePluginNorLeavesTheRunBehind) {
  struct Case {
    const char* name;
    bool closeOutput;
    bool closeError;
  };
  const Case cases[] = {{"stdout closed", true, false}, {"stderr closed", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("closed-") + (c.closeOutput ? "out" : "err");
    BotTask task{.executionID = id};
    // Enough output on both streams that the plugin's own writes meet the closed pipe.
    task.script = "import sys\nfor i in range(2000):\n    print('line %d' % i)\n"
                  "    print('err %d' % i, file=sys.stderr)\n";
    ChildOptions options;
    options.closeOutput = c.closeOutput;
    options.closeError = c.closeError;
    const ChildRun run = runPlugin(executeRequest(task), options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(fs::exists(box_.Path("work/" + id))) << "the run's folder was left behind";
    if (c.closeError) {
      EXPECT_EQ(run.out.rfind("HTTP/1.1 ", 0), 0u) << run.out;
    }
  }
}

} // namespace
} // namespace qrp::testing
