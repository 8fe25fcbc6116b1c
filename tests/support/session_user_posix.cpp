/*
 * Makes a throwaway account and lets the plugin run as if that user were logged on. The
 * constructor checks its needs, adds the account and makes its home; at the first failure it
 * stores a reason, which makes Ready() false. Wrap() then writes a shell script that fakes the
 * session files and starts the real plugin, and the destructor undoes the variable, the script and
 * the account. The fixture ties these steps to a sandbox whose permissions it opens.
 */
#include "support/session_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "support/e2e_process.h"
#include "support/e2e_sandbox.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;

bool runQuiet(const std::vector<std::string>& argv) {
  const ChildRun run = RunChild(argv, {.timeout = std::chrono::seconds(60)});
  return run.startError.empty() && run.exitCode == 0;
}

// Looks in fixed folders rather than PATH, which may lack the sbin ones. Gives an empty string
// when the tool is in none of them.
std::string findTool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) {
      return p;
    }
  }
  return {};
}

} // namespace

SessionUser::SessionUser(const std::string& homeParent, std::optional<unsigned> primaryGroup) {
  if (::geteuid() != 0) {
    why_ = "a throwaway session user needs root (useradd, a private mount namespace)";
    return;
  }
  const std::string useradd = findTool("useradd");
  const std::string unshare = findTool("unshare");
  if (useradd.empty() || unshare.empty()) {
    why_ = "useradd or unshare is missing";
    return;
  }
  // A trial of what the wrapper will do, since even root may be denied it in a container. The
  // mount lives in the trial's own namespace and vanishes with it.
  if (!runQuiet({unshare, "--mount", "/bin/sh", "-c", "mount -t tmpfs qrp-probe /mnt"})) {
    why_ = "private mount namespaces are not available here";
    return;
  }
  std::random_device rd;
  // At most 3 + 8 = 11 characters, such as "qrp48213377", which is short enough for a user name.
  name_ = "qrp" + std::to_string(rd() % 100000000);
  home_ = (fs::path(homeParent) / name_).string();
  // A group of its own, as most systems give every user; else the shared "nogroup".
  const auto add = [&](const std::vector<std::string>& groupArgs) {
    // -M keeps useradd from making the home; it is made below, once the user's ids are known.
    std::vector<std::string> argv = {useradd, "-M", "-d", home_, "-s", "/bin/sh"};
    argv.insert(argv.end(), groupArgs.begin(), groupArgs.end());
    argv.push_back(name_);
    return runQuiet(argv);
  };
  // A given group is used with no fallback. Otherwise -U is tried first, and "nogroup" only if
  // that fails.
  const bool made = primaryGroup ? add({"-N", "-g", std::to_string(*primaryGroup)})
                                 : add({"-U"}) || add({"-N", "-g", "nogroup"});
  if (!made) {
    why_ = "useradd failed";
    return;
  }
  // Set as soon as the account exists, so the destructor removes it even if a later step fails.
  created_ = true;
  const passwd* pw = ::getpwnam(name_.c_str());
  if (pw == nullptr) {
    why_ = "the new user cannot be looked up";
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  std::error_code ec;
  fs::create_directories(home_, ec);
  if (ec || ::chown(home_.c_str(), pw->pw_uid, pw->pw_gid) != 0 || ::chmod(home_.c_str(), 0700)) {
    why_ = "cannot make the user's home folder";
  }
}

SessionUser::~SessionUser() {
  // A non-empty wrapper_ shows that Wrap() ran; without it the variable was not touched.
  if (!wrapper_.empty()) {
    // A variable that was unset is unset again rather than left empty, as the two can be told
    // apart.
    if (hadPreviousBinary_) {
      ::setenv("QRP_PLUGIN_BINARY", previousBinary_.c_str(), 1);
    } else {
      ::unsetenv("QRP_PLUGIN_BINARY");
    }
    std::error_code ec;
    fs::remove(wrapper_, ec);
  }
  if (created_) {
    (void)runQuiet({findTool("userdel"), name_});
  }
}

void SessionUser::Wrap() {
  const char* previous = std::getenv("QRP_PLUGIN_BINARY");
  hadPreviousBinary_ = previous != nullptr;
  previousBinary_ = previous != nullptr ? previous : "";
  // Asked for before the variable is changed, so the wrapper cannot end up starting itself.
  const std::string real = PluginBinary();
  wrapper_ = home_ + ".plugin-in-session.sh";
  std::ofstream out(wrapper_, std::ios::trunc);
  // The inner script stands in single quotes, so its $0 and $@ are expanded by the inner shell: $0
  // is the real plugin's path and $@ the caller's arguments. Each exec replaces the shell, so the
  // plugin keeps the process id and its exit code reaches the caller. Exit code 125 means the
  // private /run/systemd could not be set up.
  out << "#!/bin/sh\n"
         "# The plugin in a private mount namespace with one active local session of "
      << name_
      << ".\n"
         "exec unshare --mount --propagation private /bin/sh -c '\n"
         "  mkdir -p /run/systemd && mount -t tmpfs -o mode=0755 qrp-sessions /run/systemd || exit "
         "125\n"
         "  mkdir -p /run/systemd/sessions /run/systemd/seats\n"
         "  printf \"USER="
      << name_
      << "\\nSEAT=seat0\\nSTATE=active\\nCLASS=user\\nACTIVE=1\\nREMOTE=0\\n\" "
         "> /run/systemd/sessions/c1\n"
         "  printf \"ACTIVE=c1\\n\" > /run/systemd/seats/seat0\n"
         "  exec \"$0\" \"$@\"' '"
      << real << "' \"$@\"\n";
  // Closed first, so the whole script is on disk before anyone can run it.
  out.close();
  ::chmod(wrapper_.c_str(), 0700);
  ::setenv("QRP_PLUGIN_BINARY", wrapper_.c_str(), 1);
}

void OpenToSessionUser(const PluginSandbox& box) {
  const std::string agent = box.Path("agent");
  const std::string homes = box.Path("home");
  // Folders and files with an execute bit become 0755, other files 0644. What lies inside the home
  // folder keeps its mode, so the user's 0700 home stays private.
  for (const auto& entry : fs::recursive_directory_iterator(box.Root())) {
    const std::string p = entry.path().string();
    if (p.starts_with(agent) || p.starts_with(homes + "/")) {
      continue;
    }
    ::chmod(p.c_str(), entry.is_directory() || (::access(p.c_str(), X_OK) == 0) ? 0755 : 0644);
  }
  // The folders above must be searchable too. With the root at /tmp/a/b, /tmp/a/b and /tmp/a are
  // opened and the loop stops before /tmp itself.
  for (fs::path p = box.Root(); p.has_relative_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
    if (p.parent_path() == fs::temp_directory_path()) {
      break;
    }
  }
  ::chmod(homes.c_str(), 0755);
}

void SessionUserTest::SetUp() {
  user_ = std::make_unique<SessionUser>(box_.Path("home"));
  if (!user_->Ready()) {
    // Returns from SetUp, and GoogleTest then leaves out the test body.
    GTEST_SKIP() << user_->Why();
  }
  box_.InstallStandIn();
  OpenToSessionUser(box_);
}

} // namespace qrp::testing
