// Run folders through the built binary, as root with a throwaway session user: a system-context
// run that makes a missing work root leaves it passable for the user-context runs after it, and
// each run's folder, script and environment file can be reached by the plugin's account and the
// user the bot runs as, and by no other local user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_sandbox.h"
#include "support/session_user.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The bot reports, from inside its run, where it runs and the mode, owner and group of its
// folder, of the folder above (the work root), of its script and of its environment file.
constexpr std::string_view kReportingBot = R"py(import os, sys
import rpa_bot_kit
def info(path):
    st = os.stat(path)
    return {"mode": "%o" % (st.st_mode & 0o7777), "uid": st.st_uid, "gid": st.st_gid}
with rpa_bot_kit.Bot() as bot:
    bot.write_result_json({
        "cwd": os.getcwd(),
        "folder": info("."),
        "root": info(".."),
        "script": info(os.path.abspath(sys.argv[0])),
        "env": info("conda.yaml"),
    })
)py";

struct Reported {
  json files;
  std::string failure; // empty when the run succeeded and reported
};

Reported runReportingBot(PluginSandbox& box, const std::string& id, const std::string& context) {
  BotTask task{.executionID = id, .context = context, .timeoutSeconds = 60};
  task.script = BundleBot(kReportingBot);
  const HttpResponse res = box.Execute(task, TaskPlacement::Header, "req-" + id);
  const std::string shown = res.error + "\n" + res.body + "\n" + box.LastRun().err;
  if (!res.error.empty() || res.status != 200) {
    return {json(), "the " + context + " run failed: " + shown};
  }
  const json result = json::parse(res.body, nullptr, false);
  if (!result.is_object() || result.value("status", "") != "Success") {
    return {json(), "the " + context + " run failed: " + shown};
  }
  const auto text = DecodeBase64(result["executionOutput"].value("executionMessages", ""));
  json files = json::parse(text.value_or(""), nullptr, false);
  if (!files.is_object()) {
    return {json(), "the " + context + " run reported nothing: " + shown};
  }
  return {files, ""};
}

// The umask a service may well run with: a folder or file the plugin makes for the user must
// get its permissions from the plugin, not from the inherited mask.
class StrictUmask {
public:
  StrictUmask() : previous_(::umask(077)) {}
  ~StrictUmask() { ::umask(previous_); }
  StrictUmask(const StrictUmask&) = delete;
  StrictUmask& operator=(const StrictUmask&) = delete;

private:
  mode_t previous_;
};

class RunFoldersE2E : public SessionUserTest {};

TEST_F(RunFoldersE2E, AUserRunWorksAfterASystemRunMadeTheWorkRootAndOnlyItsUserReadsItsFiles) {
  const std::string workRoot = box_.Path("fresh/work root");
  box_.Config()["conda"]["executor"]["workDirectory"] = workRoot;
  ASSERT_FALSE(fs::exists(box_.Path("fresh")));
  user_->Wrap();
  const StrictUmask umask;

  // The system run makes the work root (and its missing parent).
  const Reported system = runReportingBot(box_, "first-system", "system");
  ASSERT_EQ(system.failure, "");
  struct stat rootStat{};
  ASSERT_EQ(::stat(workRoot.c_str(), &rootStat), 0);
  EXPECT_EQ(rootStat.st_uid, 0u);
  EXPECT_EQ(rootStat.st_mode & 07777, 0755u) << "the work root must be passable, not writable";
  struct stat parentStat{};
  ASSERT_EQ(::stat(box_.Path("fresh").c_str(), &parentStat), 0);
  EXPECT_EQ(parentStat.st_mode & 0005, 0005u) << "a parent made for the work root blocks users";
  // A system run's folder and files are root's alone.
  EXPECT_EQ(system.files["cwd"], workRoot + "/first-system") << system.files.dump();
  EXPECT_EQ(system.files["folder"], json({{"mode", "700"}, {"uid", 0}, {"gid", 0}}));
  for (const char* file : {"script", "env"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(system.files[file]["mode"], "600");
    EXPECT_EQ(system.files[file]["uid"], 0);
  }

  // The user run after it gets into its folder below that root.
  const Reported userRun = runReportingBot(box_, "then-user", "user");
  ASSERT_EQ(userRun.failure, "");
  EXPECT_EQ(userRun.files["cwd"], workRoot + "/then-user") << userRun.files.dump();
  EXPECT_EQ(userRun.files["root"]["mode"], "755");
  // Root keeps owning the folder and the files, so the user cannot plant anything where root
  // writes and removes; nobody has more than reading (who reads: the next test).
  for (const char* entry : {"folder", "script", "env"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(userRun.files[entry]["uid"], 0);
    EXPECT_EQ(userRun.files[entry]["mode"], std::string(entry) == "folder" ? "750" : "640");
  }

  EXPECT_TRUE(fs::is_empty(workRoot)) << "a run folder was left in the work root";
}

// The paths that `uid` (with primary group `gid` and no other group) can open for reading;
// the attempt is made in a child switched to that account.
std::vector<std::string> readableAs(unsigned uid, unsigned gid,
                                    const std::vector<std::string>& paths) {
  std::vector<std::string> readable;
  for (const std::string& path : paths) {
    const char* p = path.c_str();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        ::_exit(2);
      }
      ::_exit(::open(p, O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 2) {
      ADD_FAILURE() << "cannot try reading " << path << " as user " << uid;
    } else if (WEXITSTATUS(status) == 0) {
      readable.push_back(path);
    }
  }
  return readable;
}

// Another local user, even one in the same primary group as the session user (a shared group
// such as "users" or a directory's "domain users"), reads neither the folder nor the files of
// the session user's run while it runs; the session user reads them.
TEST_F(RunFoldersE2E, AnotherUserOfTheSameGroupCannotReadAUserRunsFiles) {
  SessionUser other(box_.Path("home"), user_->Gid());
  if (!other.Ready()) {
    GTEST_SKIP() << other.Why();
  }
  user_->Wrap();

  // The bot holds its run open until the test has looked.
  BotTask task{.executionID = "shared-group", .context = "user", .timeoutSeconds = 90};
  task.script = BundleBot(R"py(import os, time
import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    open(os.path.join(bot.output_dir, "started"), "w").close()
    release = os.path.join(bot.output_dir, "release")
    end = time.time() + 60
    while not os.path.exists(release) and time.time() < end:
        time.sleep(0.1)
    os.remove(release)
    bot.write_result("released")
)py");
  auto run = std::async(std::launch::async,
                        [&] { return box_.Execute(task, TaskPlacement::Header, "req-group"); });
  const std::string outDir = user_->Home() + "/rpa/shared-group";
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (!fs::exists(outDir + "/started") && std::chrono::steady_clock::now() < until &&
         run.wait_for(100ms) != std::future_status::ready) {
  }
  const bool started = fs::exists(outDir + "/started");
  const std::string runDir = box_.WorkPath() + "/shared-group";
  const std::vector<std::string> paths = {runDir, runDir + "/app.py", runDir + "/conda.yaml"};
  const std::vector<std::string> readByOther = readableAs(other.Uid(), user_->Gid(), paths);
  const std::vector<std::string> readByUser = readableAs(user_->Uid(), user_->Gid(), paths);
  std::ofstream(outDir + "/release").close();
  const HttpResponse res = run.get();

  ASSERT_TRUE(started) << res.body << "\n" << box_.LastRun().err;
  EXPECT_THAT(readByOther, IsEmpty()) << "another user of the same group reads the user's run";
  EXPECT_EQ(readByUser, paths) << "the session user cannot read its own run";
  EXPECT_EQ(res.status, 200) << res.body;
  const json result = json::parse(res.body, nullptr, false);
  ASSERT_TRUE(result.is_object()) << res.body;
  EXPECT_EQ(result.value("status", ""), "Success") << res.body;
}

// A run folder left with a tree deeper than any removal may hold descriptors for (an earlier cap
// of 256 levels left it for every sweep to walk again) is swept by the next request, whatever
// the request; what was already removed stays removed.
TEST(RunFolderSweepE2E, ALeftRunFolderOfAnyDepthIsSweptByTheNextRequest) {
  PluginSandbox box;
  const std::string run = box.WorkPath() + "/deep-left";
  fs::create_directories(run + "/Output");
  {
    std::ofstream(run + "/+run.lock").close();
    std::ofstream(run + "/app.py") << "secret\n";
  }
  int fd = ::open((run + "/Output").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3000; ++i) { // its path is longer than the system takes
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  ::close(fd);

  const HttpResponse res = box.Send(HttpRequest("POST", "/no-such-path", {{"X-Request-Id", "r"}}));
  EXPECT_EQ(res.status, 404) << res.body;
  EXPECT_FALSE(fs::exists(run)) << box.LastRun().err;
  EXPECT_NE(box.LastRun().err.find("removed the left run folder deep-left"), std::string::npos)
      << box.LastRun().err;
}

} // namespace
} // namespace qrp::testing
