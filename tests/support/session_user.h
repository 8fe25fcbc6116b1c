// qrp::testing::SessionUser: a throwaway local account logged on to the machine as far as the
// plugin can tell, so that "user" context runs go end to end on Linux.
//
//   SessionUser user;                  // skips the test (with the reason) when it cannot be made
//   if (!user.Ready()) GTEST_SKIP() << user.Why();
//   user.Wrap();                       // the plugin now starts inside the session fixture
//
// The account is made with useradd (root only), in a group of its own where the system allows,
// and removed again (with that group). Its home folder is made under
// the given folder and belongs to it. Wrap() points QRP_PLUGIN_BINARY at a wrapper that starts
// the real plugin in a private mount namespace whose /run/systemd holds one active seat0 session
// of this user: the plugin's own session lookup finds it, nothing of the host changes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/e2e_sandbox.h"

namespace qrp::testing {

class SessionUser {
public:
  // primaryGroup: the group id to make it in (another user's group, say) instead of its own.
  explicit SessionUser(const std::string& homeParent,
                       std::optional<unsigned> primaryGroup = std::nullopt);
  ~SessionUser();
  SessionUser(const SessionUser&) = delete;
  SessionUser& operator=(const SessionUser&) = delete;

  [[nodiscard]] bool Ready() const { return why_.empty(); }
  [[nodiscard]] const std::string& Why() const { return why_; }
  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] const std::string& Home() const { return home_; }
  [[nodiscard]] unsigned Uid() const { return uid_; }
  // Its primary group: its own where useradd could make one.
  [[nodiscard]] unsigned Gid() const { return gid_; }

  // Writes the wrapper next to the home folder and sets QRP_PLUGIN_BINARY to it (restored on
  // destruction).
  void Wrap();

private:
  std::string name_;
  std::string home_;
  std::string why_;
  std::string wrapper_;
  std::string previousBinary_;
  bool hadPreviousBinary_ = false;
  bool created_ = false;
  unsigned uid_ = 0;
  unsigned gid_ = 0;
};

// Lets a session user whose home lies in box.Path("home") reach the sandbox as a bot run in
// its name must: the environments and the work root readable and searchable (never writable),
// the agent's key folder left alone. Call it after the sandbox's set-up (InstallStandIn).
void OpenToSessionUser(const PluginSandbox& box);

// A fixture for runs in a session user's name: a sandbox with the stand-in installed and opened
// to a throwaway session user whose home lies in it. A test whose user cannot be made is skipped
// with the reason. A derived fixture's SetUp ends by calling this one.
class SessionUserTest : public ::testing::Test {
protected:
  void SetUp() override;

  PluginSandbox box_;
  std::unique_ptr<SessionUser> user_; // made in SetUp
};

} // namespace qrp::testing
