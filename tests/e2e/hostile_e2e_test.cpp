// Hostile and broken requests through the built binary: cut-off requests, broken bodies,
// undecodable and unreadable tasks, execution identifiers that try to leave the work folder or
// reach the shell, and very large headers. Each gets its answer with a clear error, the process
// ends normally, and nothing is left on disk. Result files the plugin leaves out are named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_process.h"
#include "support/e2e_sandbox.h"
#include "support/session_user.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr std::size_t kHugeHeaderBytes = std::size_t{8} * 1024 * 1024;

// Every file and folder under the sandbox, except what each plugin run writes anew (its
// configuration and the log files).
std::set<std::string> sandboxTree(const PluginSandbox& box) {
  static const std::set<std::string> perRun = {"rpa_agent_plugin_cfg.json", "plugin.log",
                                               "rpa_plugin.log"};
  std::set<std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(box.Root())) {
    const std::string rel = fs::relative(entry.path(), box.Root()).string();
    if (!perRun.contains(rel)) {
      tree.insert(rel);
    }
  }
  return tree;
}

std::string executeRequest(const HeaderList& headers, std::string_view body = {}) {
  HeaderList all = {{"X-Request-Id", "req-hostile"}};
  all.insert(all.end(), headers.begin(), headers.end());
  return HttpRequest("POST", "/rpa/execute", all, body);
}

std::string taskHeaderRequest(PluginSandbox& box, const BotTask& task) {
  return executeRequest({{"Tessarine-Plugin-Task-Input", box.Agent().Encrypt(task.ToJson())}});
}

BotTask taskWithID(std::string id) {
  return BotTask{.executionID = std::move(id), .script = "print('never runs')\n"};
}

// How a case must be answered.
enum class Answer {
  Unreadable, // 500 text/plain: the reader's error as body and "Tessarine-Plugin-Error-Code"
  Result,     // a failed ExecutionResult in JSON
};

struct HostileCase {
  const char* name;
  std::function<std::string(PluginSandbox&)> request;
  Answer answer;
  int status;
  std::string errorPart;        // part of the error text
  std::string executionID = ""; // echoed in the result, as far as the task was read

  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
};

class HostileE2E : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileE2E, IsAnsweredWithAClearErrorAndLeavesNothingBehind) {
  const HostileCase& c = GetParam();
  PluginSandbox box;
  const std::set<std::string> before = sandboxTree(box);
  const std::string request = c.request(box);

  const HttpResponse res = box.Send(request);
  ASSERT_EQ(res.error, "") << box.LastRun().out << box.LastRun().err;
  EXPECT_EQ(box.LastRun().exitCode, 0) << box.LastRun().err;
  EXPECT_EQ(res.status, c.status) << res.body;

  if (c.answer == Answer::Unreadable) {
    EXPECT_EQ(res.Header("Content-Type"), "text/plain");
    EXPECT_EQ(res.Header("X-Request-Id"), "");
    EXPECT_FALSE(res.body.empty());
    EXPECT_EQ(res.Header("Tessarine-Plugin-Error-Code"), res.body);
    EXPECT_THAT(res.body, HasSubstr(c.errorPart));
  } else {
    EXPECT_EQ(res.Header("Content-Type"), "text/json");
    EXPECT_EQ(res.Header("X-Request-Id"), "req-hostile");
    const json result = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(result.is_object()) << res.body;
    EXPECT_EQ(result.value("status", ""), "Failed");
    EXPECT_EQ(result.value("executionId", "absent"), c.executionID);
    const std::string error = result.value("executionError", "");
    EXPECT_FALSE(error.empty());
    EXPECT_THAT(error, HasSubstr(c.errorPart));
    EXPECT_THAT(result["executionDetails"].value("scannerErrLogs", ""), StartsWith(error));
    EXPECT_EQ(result["executionOutput"], json::object());
  }

  EXPECT_TRUE(fs::is_empty(box.WorkPath())) << "a run folder was left in the work directory";
  EXPECT_EQ(sandboxTree(box), before) << "the request changed the sandbox";
}

// The identifier is refused before any folder is made, and it never reaches a shell line.
HostileCase badID(const char* name, const std::string& id) {
  return HostileCase{name,
                     [id](PluginSandbox& box) { return taskHeaderRequest(box, taskWithID(id)); },
                     Answer::Result,
                     500,
                     "input validation failed",
                     id};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileE2E,
    ::testing::Values(
        // --- requests that cannot be read: 500 from the dispatcher ---
        HostileCase{"RequestCutInTheHeaders",
                    [](PluginSandbox& box) {
                      const std::string full = taskHeaderRequest(box, taskWithID("cut"));
                      return full.substr(0, full.size() / 2);
                    },
                    Answer::Unreadable, 500, "partial message"},
        HostileCase{"RequestLineOnlyHalfSent",
                    [](PluginSandbox&) { return std::string("POST /rpa/exe"); }, Answer::Unreadable,
                    500, "partial message"},
        HostileCase{"NotHttpAtAll",
                    [](PluginSandbox&) { return std::string("\x01\x02 hello\r\n\r\n"); },
                    Answer::Unreadable, 500, "bad"},
        // --- bodies that cannot be read: the task cannot be obtained, 400 ---
        HostileCase{"BodyShorterThanItsContentLength",
                    [](PluginSandbox& box) {
                      const std::string full = executeRequest(
                          {}, box.Agent().Encrypt(taskWithID("short-body").ToJson()));
                      return full.substr(0, full.size() - 10);
                    },
                    Answer::Result, 400, "error reading task input"},
        HostileCase{"InvalidChunkSize",
                    [](PluginSandbox&) {
                      return std::string("POST /rpa/execute HTTP/1.1\r\n"
                                         "Host: plugin\r\n"
                                         "X-Request-Id: req-hostile\r\n"
                                         "Transfer-Encoding: chunked\r\n\r\n"
                                         "zz\r\nabc\r\n0\r\n\r\n");
                    },
                    Answer::Result, 400, "error reading task input"},
        HostileCase{"ChunkedBodyWithoutItsLastChunk",
                    [](PluginSandbox&) {
                      return std::string("POST /rpa/execute HTTP/1.1\r\n"
                                         "Host: plugin\r\n"
                                         "X-Request-Id: req-hostile\r\n"
                                         "Transfer-Encoding: chunked\r\n\r\n"
                                         "4\r\nAAAA\r\n");
                    },
                    Answer::Result, 400, "error reading task input"},
        // --- tasks that cannot be decoded, decrypted or read: 400 ---
        HostileCase{"TaskInTheBodyNotBase64",
                    [](PluginSandbox&) { return executeRequest({}, "@@@@not*base64@@@@"); },
                    Answer::Result, 400, "failed to decode base64"},
        HostileCase{"HugeTaskHeaderThatIsNoTask",
                    [](PluginSandbox&) {
                      return executeRequest(
                          {{"Tessarine-Plugin-Task-Input", std::string(kHugeHeaderBytes, 'A')}});
                    },
                    Answer::Result, 400, "failed to decrypt with OAEP"},
        HostileCase{"TaskThatDecryptsToNonJson",
                    [](PluginSandbox& box) {
                      return executeRequest({{"Tessarine-Plugin-Task-Input",
                                              box.Agent().Encrypt("this is not JSON {")}});
                    },
                    Answer::Result, 400, ""},
        HostileCase{"TaskThatDecryptsToCutJson",
                    [](PluginSandbox& box) {
                      return executeRequest(
                          {}, box.Agent().Encrypt(R"({"executionID": "cut-json", "script": )"));
                    },
                    Answer::Result, 400, ""},
        // --- identifiers with shell characters or path parts: 500, nothing made ---
        badID("IDWithSemicolon", "a;b"), badID("IDWithSpace", "a b"),
        badID("IDClimbingOut", "../x"), badID("IDWithSlash", "x/y"), badID("IDDotDot", ".."),
        badID("IDDot", "."), badID("IDWithBackslash", "a\\b"), badID("IDWithDrive", "C:x"),
        badID("IDWithCommandSubstitution", "$(touch pwned)"), badID("IDWithBackticks", "`id`"),
        badID("IDWithAmpersandAndPipe", "a&b|c"), badID("IDWithLineBreak", "a\r\nb"),
        // A huge header of no interest to the plugin does not disturb the framing.
        HostileCase{"HugeUnrelatedHeaderAndAnIDClimbingOut",
                    [](PluginSandbox& box) {
                      return executeRequest(
                          {{"X-Padding", std::string(kHugeHeaderBytes, 'p')},
                           {"Tessarine-Plugin-Task-Input",
                            box.Agent().Encrypt(taskWithID("../../escape").ToJson())}});
                    },
                    Answer::Result, 500, "input validation failed", "../../escape"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// A valid task of 8 MiB in its header (a bot with a large embedded comment) runs like any other.
TEST(HostileE2E, HugeValidTaskHeaderRunsTheBot) {
  PluginSandbox box;
  box.InstallStandIn();
  BotTask task{.executionID = "huge-task"};
  task.script = BundleBot(R"py(import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    bot.write_result("ran despite the padding")
)py");
  // Base64 and the OAEP blocks grow the text by 4/3 * 256/190; pad the script up to 8 MiB.
  const std::size_t plainBudget = kHugeHeaderBytes / 4 * 3 / 256 * 190 / 4 * 3;
  task.script += "# " + std::string(plainBudget - task.script.size() - 1000, 'x') + "\n";
  const std::string header = box.Agent().Encrypt(task.ToJson());
  ASSERT_GE(header.size(), kHugeHeaderBytes - std::size_t{64} * 1024);
  ASSERT_LE(header.size(), kHugeHeaderBytes + std::size_t{64} * 1024);

  const HttpResponse res = box.Send(executeRequest({{"Tessarine-Plugin-Task-Input", header}}));
  ASSERT_EQ(res.error, "") << box.LastRun().out << box.LastRun().err;
  ASSERT_EQ(res.status, 200) << res.body;
  const json result = json::parse(res.body, nullptr, false);
  ASSERT_TRUE(result.is_object()) << res.body;
  EXPECT_EQ(result.value("status", ""), "Success");
  EXPECT_EQ(result.value("executionId", ""), "huge-task");
  EXPECT_EQ(DecodeBase64(result["executionOutput"].value("result", "")), "ran despite the padding");
  EXPECT_TRUE(fs::is_empty(box.WorkPath()));
}

// --- Bots that turn against the plugin from the session user's own output folder ---------------
//
// The plugin runs as root; the bot runs as a throwaway user whose profile holds the output
// folder. Every attack must be answered within the time limit, without the content of a file
// the user may not read, without touching anything outside the run, with no process of the run
// left behind and in bounded memory.

constexpr std::string_view kSecret = "root-only secret: 7f3c9b1e";

struct BotAttack {
  const char* name;
  std::string body;           // Python after "bot = rpa_bot_kit.Bot()"; may use out, home, secret
  int status;                 // expected status
  std::string errorPart = {}; // part of the error text when the run fails
  bool presetLinkRpa = false; // ~/rpa is a link to the victim folder before the request

  friend void PrintTo(const BotAttack& a, std::ostream* os) { *os << a.name; }
};

// Whatever a bot starts ends with its run; a few seconds are allowed for the kill to land.
constexpr auto kLeftoverGrace = std::chrono::seconds(5);
// The largest of the plugin and whatever it waited for (the bot, the stand-in tools) stays far
// below what reading one endless file whole takes (it reached 1 GB in seconds); a bounded run
// needs under 20 MiB, the rest is room for sanitizer builds.
constexpr long kMaxPeakRssKiB = 256L * 1024;

class HostileBotE2E : public SessionUserTest, public ::testing::WithParamInterface<BotAttack> {
protected:
  // Orphans of the run become children of the test program, so none escapes the check.
  void SetUp() override {
    ASSERT_TRUE(AdoptOrphans()) << "cannot become a child subreaper";
    SessionUserTest::SetUp();
  }
};

// Every hostile run: no process of the run is left (none of the session user's, no descendant
// of the plugin, detached ones included), and the plugin's memory stayed bounded. Leftovers
// are killed after the check so that one failing case does not disturb the next.
void expectRunContained(const ChildRun& run, const SessionUser& user) {
  const std::vector<int> left = LeftBehind(user.Uid(), kLeftoverGrace);
  std::string shown;
  for (const int pid : left) {
    shown += DescribeProcess(pid) + "\n";
    KillProcess(pid);
  }
  EXPECT_TRUE(left.empty()) << "processes of the run are still running:\n" << shown;
  EXPECT_GT(run.peakRssKiB, 0) << "the plugin's memory use was not measured";
  EXPECT_LT(run.peakRssKiB, kMaxPeakRssKiB) << "the plugin's memory use was not bounded";
}

TEST_P(HostileBotE2E, IsAnsweredInTimeWithoutForeignContentAndTouchesNothingElse) {
  const BotAttack& a = GetParam();
  // A file only root may read, and a folder the user may not write.
  const std::string secret = box_.Path("secret.txt");
  std::ofstream(secret) << kSecret;
  ::chmod(secret.c_str(), 0600);
  fs::create_directories(box_.Path("victim/hostile"));
  std::ofstream(box_.Path("victim/hostile/keep.txt")) << "keep";
  if (a.presetLinkRpa) {
    fs::create_directory_symlink(box_.Path("victim"), user_->Home() + "/rpa");
    ::lchown((user_->Home() + "/rpa").c_str(), user_->Uid(), static_cast<gid_t>(-1));
  }
  box_.Config()["conda"]["executor"]["maxResultFileSizeInMB"] = 1;
  user_->Wrap();

  BotTask task{.executionID = "hostile", .context = "user", .timeoutSeconds = 20};
  task.inputs = {
      {"secret", secret}, {"secretMd5", Md5Hex(kSecret)}, {"victim", box_.Path("victim")}};
  task.script = BundleBot(std::string(R"py(import hashlib, os, sys
import rpa_bot_kit
bot = rpa_bot_kit.Bot()
out = bot.output_dir
home = os.path.dirname(os.path.dirname(out))
secret = bot.input("secret")
def manifest(entries):
    text = ";".join("%s:%s" % e for e in entries)
    with open(os.path.join(out, "meta.crypt"), "w") as f:
        f.write(rpa_bot_kit.encrypt_manifest(bot.public_key, text))
)py") + a.body);

  const auto start = std::chrono::steady_clock::now();
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header, "req-hostile-bot");
  const auto took = std::chrono::steady_clock::now() - start;
  expectRunContained(box_.LastRun(), *user_);
  ASSERT_EQ(res.error, "") << box_.LastRun().out << box_.LastRun().err;
  EXPECT_LT(took, std::chrono::seconds(60)) << "the answer came late";
  EXPECT_EQ(res.status, a.status) << res.body << "\n" << box_.LastRun().err;
  const json result = json::parse(res.body, nullptr, false);
  ASSERT_TRUE(result.is_object()) << res.body;
  if (!a.errorPart.empty()) {
    EXPECT_THAT(result.value("executionError", ""), HasSubstr(a.errorPart));
  }
  EXPECT_EQ(result["executionOutput"], json::object()) << "a result file was returned";
  EXPECT_EQ(res.body.find(kSecret), std::string::npos);
  EXPECT_EQ(res.body.find(TestAgent::Base64(std::string(kSecret))), std::string::npos);
  EXPECT_EQ(ReadFile(secret), kSecret);
  EXPECT_EQ(ReadFile(box_.Path("victim/hostile/keep.txt")), "keep") << "the victim was touched";
  EXPECT_FALSE(fs::exists(box_.Path("victim/hostile/meta.crypt")));
  struct stat victimStat{};
  ASSERT_EQ(::stat(box_.Path("victim").c_str(), &victimStat), 0);
  EXPECT_EQ(victimStat.st_uid, 0u);
  if (!a.presetLinkRpa) {
    // A run refused before the bot's files are written keeps what it made so far.
    EXPECT_TRUE(fs::is_empty(box_.WorkPath())) << "a run folder was left in the work directory";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileBotE2E,
    ::testing::Values(BotAttack{"ResultLinkedToARootOnlyFile", R"py(
os.symlink(secret, os.path.join(out, "Result.txt"))
manifest([("Result.txt", bot.input("secretMd5"))])
)py",
                                200},
                      BotAttack{"ResultRenamedOverByALinkWhileCollected", R"py(
import subprocess
with open(os.path.join(out, "Result.txt"), "w") as f:
    f.write("mine")
manifest([("Result.txt", hashlib.md5(b"mine").hexdigest())])
os.symlink(secret, os.path.join(out, "link"))
# Keeps swapping a link to the secret in and out while the plugin collects.
subprocess.Popen([sys.executable, "-c", """
import os, sys, time
out, end = sys.argv[1], time.time() + 12
while time.time() < end:
    try:
        os.link(os.path.join(out, "link"), os.path.join(out, "tmp"), follow_symlinks=False)
        os.replace(os.path.join(out, "tmp"), os.path.join(out, "Result.txt"))
    except OSError:
        pass
""", out], start_new_session=True, stdin=subprocess.DEVNULL,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
)py",
                                200},
                      BotAttack{"ManifestIsAFifo", R"py(
os.mkfifo(os.path.join(out, "meta.crypt"))
)py",
                                500, "failed to read meta crypt file"},
                      BotAttack{"ResultIsAFifo", R"py(
os.mkfifo(os.path.join(out, "Result.txt"))
manifest([("Result.txt", hashlib.md5(b"").hexdigest())])
)py",
                                200},
                      BotAttack{"ManifestLinkedToAnEndlessDevice", R"py(
os.symlink("/dev/zero", os.path.join(out, "meta.crypt"))
)py",
                                500, "failed to read meta crypt file"},
                      BotAttack{"ResultLinkedToAnEndlessDevice", R"py(
os.symlink("/dev/zero", os.path.join(out, "Result.txt"))
manifest([("Result.txt", hashlib.md5(b"").hexdigest())])
)py",
                                200},
                      BotAttack{"ResultLargerThanAllowed", R"py(
data = b"x" * (2 * 1024 * 1024)
with open(os.path.join(out, "Result.txt"), "wb") as f:
    f.write(data)
manifest([("Result.txt", hashlib.md5(data).hexdigest())])
)py",
                                200},
                      BotAttack{"RpaFolderSwappedForALinkBeforeTheCleanUp", R"py(
manifest([])
os.rename(os.path.join(home, "rpa"), os.path.join(home, "rpa-moved"))
os.symlink(bot.input("victim"), os.path.join(home, "rpa"))
)py",
                                200},
                      BotAttack{"RpaFolderIsALinkBeforeTheRequest", R"py(
manifest([])
)py",
                                500, "failed to create output directory", true}),
    [](const ::testing::TestParamInfo<BotAttack>& info) { return info.param.name; });

// --- Result files the plugin leaves out are named -------------------------------------------
//
// A listed result file that the plugin does not return (named in another letter case, changed
// after the manifest was written, missing) costs the bot its result without failing the run: the
// answer is still "Success", so the plugin says which file it left out and why, in one Warn line
// and in the answer's error output, where the agent's operator sees it.

struct LeftOutCase {
  const char* name;
  std::string body; // Python after the manifest helper; writes the files and the manifest
  std::string said; // the reason, as logged and in "scannerErrLogs"; empty: nothing left out
  bool resultReturned;

  friend void PrintTo(const LeftOutCase& c, std::ostream* os) { *os << c.name; }
};

class LeftOutResultE2E : public ::testing::TestWithParam<LeftOutCase> {
protected:
  void SetUp() override { box_.InstallStandIn(); }
  PluginSandbox box_;
};

TEST_P(LeftOutResultE2E, IsNamedOnceInTheLogAndInTheAnswer) {
  const LeftOutCase& c = GetParam();
  BotTask task{.executionID = "left-out"};
  task.script = BundleBot(std::string(R"py(import hashlib, os
import rpa_bot_kit
bot = rpa_bot_kit.Bot()
out = bot.output_dir
def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
def manifest(entries):
    text = ";".join("%s:%s" % e for e in entries)
    with open(os.path.join(out, "meta.crypt"), "w") as f:
        f.write(rpa_bot_kit.encrypt_manifest(bot.public_key, text))
md5 = lambda data: hashlib.md5(data).hexdigest()
)py") + c.body);
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header);
  ASSERT_EQ(res.error, "") << box_.LastRun().err;
  ASSERT_EQ(res.status, 200) << res.body;
  // The streamed answer announces its length.
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
  const json result = json::parse(res.body, nullptr, false);
  ASSERT_TRUE(result.is_object()) << res.body;
  EXPECT_EQ(result.value("status", ""), "Success");
  EXPECT_EQ(result["executionOutput"].contains("result"), c.resultReturned) << res.body;
  const std::string errLogs = result["executionDetails"].value("scannerErrLogs", "");
  std::vector<std::string> warned;
  std::istringstream lines(box_.LastRun().err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("WARN") != std::string::npos && line.find("left out") != std::string::npos) {
      warned.push_back(line);
    }
  }
  if (c.said.empty()) {
    EXPECT_TRUE(warned.empty()) << box_.LastRun().err;
    EXPECT_EQ(errLogs.find("left out"), std::string::npos) << errLogs;
    return;
  }
  ASSERT_EQ(warned.size(), 1U) << box_.LastRun().err;
  EXPECT_THAT(warned[0], HasSubstr(c.said));
  EXPECT_THAT(errLogs, HasSubstr(c.said));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LeftOutResultE2E,
    ::testing::Values(
        LeftOutCase{"WrongCaseNameInTheManifest", R"py(
write("Result.txt", b"42")
manifest([("result.txt", md5(b"42"))])
)py",
                    "result file Result.txt left out: the manifest lists it as result.txt, and "
                    "names are compared with their letter case",
                    false},
        LeftOutCase{"FileChangedAfterTheManifest", R"py(
write("Result.txt", b"42")
manifest([("Result.txt", md5(b"42"))])
write("Result.txt", b"43")
)py",
                    "result file Result.txt left out: its MD5 digest is not the one the manifest "
                    "lists (the file was changed after the manifest was written)",
                    false},
        LeftOutCase{"ListedFileMissing", R"py(
write("Result.txt", b"42")
manifest([("Result.txt", md5(b"42")), ("Error.txt", md5(b""))])
)py",
                    "result file Error.txt left out: open ", true},
        // Other files the manifest lists are none of the plugin's business: nothing is said.
        LeftOutCase{"OtherListedFilesAreNotResultFiles", R"py(
write("Result.txt", b"42")
write("notes.txt", b"n")
manifest([("Result.txt", md5(b"42")), ("notes.txt", md5(b"n"))])
)py",
                    "", true}),
    [](const ::testing::TestParamInfo<LeftOutCase>& info) { return info.param.name; });

} // namespace
} // namespace qrp::testing
