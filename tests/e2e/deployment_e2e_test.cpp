// Deployments whose configured folders ordinary users can change, through the built binary:
// every request kind is refused before anything is made, downloaded or removed, with an error
// that names the folder and who can write it. Each row makes one folder unsafe in one way (as a
// user who owns it, a group, everybody) and sends one kind of request. The second table makes
// the attacks a logged-on session user can make on its own (a folder made first in a sticky
// folder, a lock file made first and held, an access list entry, a link followed by ".."), as
// that user, and sends its request as the agent would.
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/e2e_process.h"
#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"
#include "support/session_user.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr unsigned kNobody = 65534;

enum class Kind { Execute, Install, Uninstall, UninstallMode };

struct UnsafeCase {
  const char* name;
  Kind kind;
  // Makes the deployment unsafe; returns the level the error must name.
  std::function<std::string(PluginSandbox&)> spoil;
  const char* setting;
  const char* who;

  friend void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.name; }
};

class UnsafeDeploymentE2E : public ::testing::TestWithParam<UnsafeCase> {};

TEST_P(UnsafeDeploymentE2E, IsRefusedBeforeAnythingHappens) {
  const UnsafeCase& c = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  PluginSandbox box;
  box.InstallStandIn();
  const std::string level = c.spoil(box);
  const auto errorMatches =
      AllOf(HasSubstr(std::string("the folder of ") + c.setting), HasSubstr(level + ": " + c.who));

  switch (c.kind) {
  case Kind::Execute: {
    BotTask task{.executionID = "refused-run",
                 .script = "open(" + nlohmann::json(box.Path("pwned")).dump() + ", 'w')\n"};
    const HttpResponse res = box.Execute(task, TaskPlacement::Header);
    ASSERT_EQ(res.error, "") << box.LastRun().err;
    EXPECT_EQ(res.status, 500);
    const json result = ExecutionResult(res);
    EXPECT_EQ(result.value("status", ""), "Failed");
    EXPECT_EQ(result.value("executionId", ""), "refused-run");
    EXPECT_THAT(result.value("executionError", ""), errorMatches);
    EXPECT_FALSE(fs::exists(box.Config()["conda"]["executor"]["workDirectory"].get<std::string>() +
                            "/refused-run"));
    break;
  }
  case Kind::Install:
  case Kind::Uninstall: {
    const char* path = c.kind == Kind::Install ? "/rpa/install" : "/rpa/uninstall";
    const HttpResponse res = box.Send(HttpRequest("POST", path, {{"X-Request-Id", "req-unsafe"}}));
    ASSERT_EQ(res.error, "") << box.LastRun().err;
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.Header("Tessarine-Plugin-Broker-Path"), "/errors");
    EXPECT_THAT(res.body, errorMatches);
    break;
  }
  case Kind::UninstallMode: {
    box.WriteConfig();
    const fs::path programDir = box.Path("Orlentvaxis/plugins/rpa");
    fs::create_directories(programDir);
    fs::copy_file(PluginBinary(), programDir / "quorvane-rpa-plugin");
    fs::copy_file(box.ConfigPath(), programDir / "rpa_agent_plugin_cfg.json");
    const ChildRun run =
        RunChild({(programDir / "quorvane-rpa-plugin").string(), "-", "-", "uninstallconda"},
                 {.workDir = box.Root()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(run.err, AllOf(HasSubstr("Unable to uninstall Conda"), errorMatches));
    break;
  }
  }
  // Nothing was installed, downloaded or removed.
  EXPECT_TRUE(
      fs::exists(box.Config()["conda"]["installationPath"].get<std::string>() + "/micromamba"))
      << box.LastRun().err;
  EXPECT_FALSE(fs::exists(box.Path("downloads/micromamba.tar.bz2")));
  EXPECT_FALSE(fs::exists(box.Path("pwned")));
}

std::string ownedByNobody(const std::string& path) {
  fs::create_directories(path);
  EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnsafeDeploymentE2E,
    ::testing::Values(UnsafeCase{"WorkRootOwnedByAUser", Kind::Execute,
                                 [](PluginSandbox& box) { return ownedByNobody(box.WorkPath()); },
                                 "conda.executor.workDirectory", "owned by user nobody"},
                      UnsafeCase{"WorkRootNotMadeYetBelowAFolderEverybodyWrites", Kind::Execute,
                                 [](PluginSandbox& box) {
                                   const std::string open = box.Path("open");
                                   fs::create_directories(open);
                                   ::chmod(open.c_str(), 0777);
                                   box.Config()["conda"]["executor"]["workDirectory"] =
                                       open + "/tmp/rpa";
                                   return open;
                                 },
                                 "conda.executor.workDirectory", "writable by others"},
                      UnsafeCase{"DownloadFolderWritableByAGroup", Kind::Install,
                                 [](PluginSandbox& box) {
                                   const std::string dl = box.DownloadPath();
                                   EXPECT_EQ(::chown(dl.c_str(), 0, kNobody), 0);
                                   ::chmod(dl.c_str(), 0775);
                                   return dl;
                                 },
                                 "conda.downloadPath", "writable by group"},
                      UnsafeCase{"ParentOfTheInstallationOwnedByAUser", Kind::Uninstall,
                                 [](PluginSandbox& box) {
                                   // The lock file is made beside the installation, in a folder of
                                   // a user.
                                   const std::string parent = ownedByNobody(box.Path("users"));
                                   fs::rename(box.InstallPath(), parent + "/install");
                                   box.Config()["conda"]["installationPath"] = parent + "/install";
                                   return parent;
                                 },
                                 "conda.installationPath", "owned by user nobody"},
                      UnsafeCase{"InstallationWritableByEverybodyInTheUninstallMode",
                                 Kind::UninstallMode,
                                 [](PluginSandbox& box) {
                                   ::chmod(box.InstallPath().c_str(), 0777);
                                   return box.InstallPath();
                                 },
                                 "conda.installationPath", "writable by others"}),
    [](const ::testing::TestParamInfo<UnsafeCase>& info) { return info.param.name; });

// Something done as another account: `work` runs in a child switched to it (no other groups);
// it returns 0 on success. With `stay`, the child then waits, keeping what it holds (an open
// file, a lock), until the object goes away.
class AsUser {
public:
  AsUser(unsigned uid, unsigned gid, const std::function<int()>& work, bool stay = false) {
    int up[2];
    int down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      char said = 'n';
      if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && work() == 0) {
        said = 'y';
      }
      (void)!::write(up[1], &said, 1);
      if (stay) {
        char ignored;
        (void)!::read(down[0], &ignored, 1);
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    release_ = down[1];
    char said = 'n';
    ok_ = pid_ > 0 && ::read(up[0], &said, 1) == 1 && said == 'y';
    ::close(up[0]);
    if (!stay) {
      end();
    }
  }
  ~AsUser() { end(); }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  [[nodiscard]] bool Ok() const { return ok_; }

private:
  void end() {
    if (pid_ <= 0) {
      return;
    }
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};

// An access list (the kernel's extended-attribute form) that keeps the mode 0755 and adds a
// named user with everything; the mask lets it have it, so the mode reads 0775.
void grantUser(const std::string& path, unsigned uid, const char* which) {
  std::string blob;
  const auto put = [&blob](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      blob.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
  };
  put(POSIX_ACL_XATTR_VERSION, 4);
  const std::uint64_t none = 0xffffffffu;
  const std::uint64_t entries[][3] = {{ACL_USER_OBJ, 7, none},
                                      {ACL_USER, 7, uid},
                                      {ACL_GROUP_OBJ, 5, none},
                                      {ACL_MASK, 7, none},
                                      {ACL_OTHER, 5, none}};
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  ASSERT_EQ(::setxattr(path.c_str(), which, blob.data(), blob.size(), 0), 0) << path;
}

// What an attack leaves running while its request is sent.
struct AttackState {
  std::unique_ptr<AsUser> holder;
};

struct AttackCase {
  const char* name;
  Kind kind; // Execute: a user-context run
  // Makes the attack as the session user; returns the level the error must name.
  std::function<std::string(PluginSandbox&, SessionUser&, AttackState&)> attack;
  const char* setting;
  // What the error says about that level.
  std::function<std::string(const SessionUser&)> who;
  const char* alsoSays = "";
  // A path that must not exist afterwards (what the plugin would have made for the user).
  std::function<std::string(PluginSandbox&, SessionUser&)> notMade = {};

  friend void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }
};

class SessionUserAttackE2E : public SessionUserTest,
                             public ::testing::WithParamInterface<AttackCase> {};

TEST_P(SessionUserAttackE2E, IsRefusedBeforeAnythingHappens) {
  const AttackCase& c = GetParam();
  user_->Wrap();
  AttackState state;
  const std::string level = c.attack(box_, *user_, state);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto errorMatches = AllOf(HasSubstr(std::string("the folder of ") + c.setting),
                                  HasSubstr(level + ": " + c.who(*user_)), HasSubstr(c.alsoSays));

  const auto start = std::chrono::steady_clock::now();
  if (c.kind == Kind::Execute) {
    BotTask task{.executionID = "attacked-run", .context = "user", .timeoutSeconds = 60};
    task.script = "open(" + nlohmann::json(box_.Path("pwned")).dump() + ", 'w')\n";
    const HttpResponse res = box_.Execute(task, TaskPlacement::Header, "req-attack");
    ASSERT_EQ(res.error, "") << box_.LastRun().err;
    EXPECT_EQ(res.status, 500) << res.body;
    const json result = ExecutionResult(res);
    EXPECT_EQ(result.value("status", ""), "Failed");
    EXPECT_THAT(result.value("executionError", ""), errorMatches);
  } else {
    const char* path = c.kind == Kind::Install ? "/rpa/install" : "/rpa/uninstall";
    const HttpResponse res = box_.Send(HttpRequest("POST", path, {{"X-Request-Id", "req-attack"}}));
    ASSERT_EQ(res.error, "") << box_.LastRun().err;
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_THAT(res.body, errorMatches);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "the request stalled";
  EXPECT_TRUE(
      fs::exists(box_.Config()["conda"]["installationPath"].get<std::string>() + "/micromamba"))
      << box_.LastRun().err;
  EXPECT_FALSE(fs::exists(box_.Path("downloads/micromamba.tar.bz2")));
  EXPECT_FALSE(fs::exists(box_.Path("pwned")));
  EXPECT_FALSE(fs::exists(box_.Path(std::string(user_->Home()) + "/rpa/attacked-run")));
  if (c.notMade) {
    const std::string p = c.notMade(box_, *user_);
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  }
}

// A folder everybody may make entries in, sticky as /tmp.
std::string stickyFolder(PluginSandbox& box) {
  const std::string shared = box.Path("shared");
  fs::create_directories(shared);
  EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
  return shared;
}

std::string ownedBy(const SessionUser& u) {
  return "owned by user " + u.Name();
}

std::string writableThroughItsList(const SessionUser& u) {
  return "writable by user " + u.Name() + " (uid " + std::to_string(u.Uid()) +
         ") through its access list";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionUserAttackE2E,
    ::testing::Values(
        // The check once passed it (the parent is sticky), and the user made the folder between
        // the check and its use, then exchanged the run folder: root's micromamba built an env
        // from the user's conda.yaml.
        AttackCase{"WorkRootToBeMadeInAStickyFolder", Kind::Execute,
                   [](PluginSandbox& box, SessionUser&, AttackState&) {
                     const std::string shared = stickyFolder(box);
                     box.Config()["conda"]["executor"]["workDirectory"] = shared + "/rpa";
                     return shared;
                   },
                   "conda.executor.workDirectory",
                   [](const SessionUser&) {
                     return std::string("writable by others, so anybody may make the missing ");
                   },
                   "/shared/rpa first",
                   [](PluginSandbox& box, SessionUser&) { return box.Path("shared/rpa"); }},
        AttackCase{
            "WorkRootTheSessionUserMadeFirstInAStickyFolder", Kind::Execute,
            [](PluginSandbox& box, SessionUser& u, AttackState&) {
              const std::string work = stickyFolder(box) + "/rpa";
              AsUser made(u.Uid(), u.Gid(), [&] { return ::mkdir(work.c_str(), 0777); });
              EXPECT_TRUE(made.Ok());
              box.Config()["conda"]["executor"]["workDirectory"] = work;
              return work;
            },
            "conda.executor.workDirectory", ownedBy, "",
            [](PluginSandbox& box, SessionUser&) { return box.Path("shared/rpa/attacked-run"); }},
        // Installs stalled behind a lock the user made and held.
        AttackCase{"LockFileTheSessionUserMadeFirstAndHolds", Kind::Install,
                   [](PluginSandbox& box, SessionUser& u, AttackState& state) {
                     const std::string shared = stickyFolder(box);
                     fs::rename(box.InstallPath(), shared + "/install");
                     box.Config()["conda"]["installationPath"] = shared + "/install";
                     const std::string lock = shared + "/install.lock";
                     state.holder = std::make_unique<AsUser>(
                         u.Uid(), u.Gid(),
                         [lock] {
                           const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
                           return fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 0 : 1;
                         },
                         true);
                     EXPECT_TRUE(state.holder->Ok());
                     return shared;
                   },
                   "conda.installationPath",
                   [](const SessionUser&) { return std::string("writable by others"); },
                   "install.lock is made there"},
        // A root:root folder of mode 0775: the mode bits alone let it pass.
        AttackCase{"WorkRootWithAnAccessListEntryForTheSessionUser", Kind::Execute,
                   [](PluginSandbox& box, SessionUser& u, AttackState&) {
                     grantUser(box.WorkPath(), u.Uid(), "system.posix_acl_access");
                     return box.WorkPath();
                   },
                   "conda.executor.workDirectory", writableThroughItsList},
        // The user replaced micromamba.
        AttackCase{"InstallationWithAnAccessListEntryForTheSessionUser", Kind::Uninstall,
                   [](PluginSandbox& box, SessionUser& u, AttackState&) {
                     grantUser(box.InstallPath(), u.Uid(), "system.posix_acl_access");
                     return box.InstallPath();
                   },
                   "conda.installationPath", writableThroughItsList},
        // The user replaced the base env file that root's micromamba read.
        AttackCase{"DownloadFolderWhoseDefaultListGivesTheSessionUserWhatIsMadeInIt", Kind::Install,
                   [](PluginSandbox& box, SessionUser& u, AttackState&) {
                     grantUser(box.DownloadPath(), u.Uid(), "system.posix_acl_default");
                     return box.DownloadPath();
                   },
                   "conda.downloadPath",
                   [](const SessionUser& u) {
                     return "gives user " + u.Name() + " (uid " + std::to_string(u.Uid()) +
                            ") write access to what is made in it";
                   }},
        // Lexically <box>/rpa; the system goes through the link into the user's home.
        AttackCase{"WorkRootThroughALinkAndDotDotIntoTheUsersHome", Kind::Execute,
                   [](PluginSandbox& box, SessionUser& u, AttackState&) {
                     const std::string inner = u.Home() + "/inner";
                     AsUser made(u.Uid(), u.Gid(), [&] { return ::mkdir(inner.c_str(), 0755); });
                     EXPECT_TRUE(made.Ok());
                     fs::create_directory_symlink(inner, box.Path("link"));
                     box.Config()["conda"]["executor"]["workDirectory"] =
                         box.Root() + "/link/../rpa";
                     return u.Home();
                   },
                   "conda.executor.workDirectory", ownedBy, "",
                   [](PluginSandbox&, SessionUser& u) { return u.Home() + "/rpa"; }}),
    [](const ::testing::TestParamInfo<AttackCase>& info) { return info.param.name; });

} // namespace
} // namespace qrp::testing
