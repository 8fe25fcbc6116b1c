// Run folders through the built binary, as root with a throwaway session user: a system-context
// run that makes a missing work root leaves it passable for the user-context runs after it, and
// each run's folder, script and environment file can be reached by the plugin's account and the
// user the bot runs as, and by no other local user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/e2e_sandbox.h"
#include "support/session_user.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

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

// Whether an account other than `uid` has `gid` as its primary group or is a member of it.
bool groupShared(unsigned gid, unsigned uid) {
  const group* gr = ::getgrgid(gid);
  if (gr != nullptr && gr->gr_mem != nullptr && gr->gr_mem[0] != nullptr) {
    return true;
  }
  ::setpwent();
  bool shared = false;
  while (const passwd* pw = ::getpwent()) {
    shared = shared || (pw->pw_gid == gid && pw->pw_uid != uid);
  }
  ::endpwent();
  return shared;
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

TEST(RunFoldersE2E, AUserRunWorksAfterASystemRunMadeTheWorkRootAndOnlyItsUserReadsItsFiles) {
  PluginSandbox box;
  SessionUser user(box.Path("home"));
  if (!user.Ready()) {
    GTEST_SKIP() << user.Why();
  }
  box.InstallStandIn();
  OpenToSessionUser(box);
  const std::string workRoot = box.Path("fresh/work root");
  box.Config()["conda"]["executor"]["workDirectory"] = workRoot;
  ASSERT_FALSE(fs::exists(box.Path("fresh")));
  user.Wrap();
  const StrictUmask umask;

  // The system run makes the work root (and its missing parent).
  const Reported system = runReportingBot(box, "first-system", "system");
  ASSERT_EQ(system.failure, "");
  struct stat rootStat{};
  ASSERT_EQ(::stat(workRoot.c_str(), &rootStat), 0);
  EXPECT_EQ(rootStat.st_uid, 0u);
  EXPECT_EQ(rootStat.st_mode & 07777, 0755u) << "the work root must be passable, not writable";
  struct stat parentStat{};
  ASSERT_EQ(::stat(box.Path("fresh").c_str(), &parentStat), 0);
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
  const Reported userRun = runReportingBot(box, "then-user", "user");
  ASSERT_EQ(userRun.failure, "");
  EXPECT_EQ(userRun.files["cwd"], workRoot + "/then-user") << userRun.files.dump();
  EXPECT_EQ(userRun.files["root"]["mode"], "755");
  // Root keeps owning the folder and the files, so the user cannot plant anything where root
  // writes and removes; the user's primary group reads them, nobody else does.
  const json userFolder = {{"mode", "750"}, {"uid", 0}, {"gid", user.Gid()}};
  const json userFile = {{"mode", "640"}, {"uid", 0}, {"gid", user.Gid()}};
  EXPECT_EQ(userRun.files["folder"], userFolder);
  EXPECT_EQ(userRun.files["script"], userFile);
  EXPECT_EQ(userRun.files["env"], userFile);
  EXPECT_FALSE(groupShared(user.Gid(), user.Uid()))
      << "the session user's primary group is shared: its members read the user's scripts";

  EXPECT_TRUE(fs::is_empty(workRoot)) << "a run folder was left in the work root";
}

} // namespace
} // namespace qrp::testing
