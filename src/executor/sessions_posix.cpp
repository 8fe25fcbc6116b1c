// The session user on POSIX systems: logind's active session on seat0, else the first live local
// login of utmp; its account from the user database. Missing records mean "no active session".
#include "executor/sessions_posix.h"

#include <pwd.h>
#include <signal.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "executor/executor.h"

namespace qrp::executor {

namespace {

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string field(const char* data, size_t size) {
  return std::string(data, strnlen(data, size));
}

} // namespace

std::vector<LogindSession> ReadLogindSessions(const std::string& dir) {
  std::vector<LogindSession> sessions;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // Besides one file per session the folder holds "<id>.ref" fifos.
    if (!entry.is_regular_file(ec) || entry.path().has_extension()) {
      continue;
    }
    const std::string id = entry.path().filename().string();
    sessions.push_back(ParseLogindSession(id, readText(entry.path())));
  }
  std::ranges::sort(sessions, {}, &LogindSession::id);
  return sessions;
}

std::string ReadActiveSession(const std::string& seatFile) {
  const std::string text = readText(seatFile);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ACTIVE=")) {
      return line.substr(7);
    }
  }
  return {};
}

std::vector<UtmpLogin> ReadUtmpLogins() {
  // The utmp functions keep a shared cursor.
  static std::mutex guard;
  std::lock_guard lock(guard);
  std::vector<UtmpLogin> logins;
  setutxent();
  while (const utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS) {
      continue;
    }
    UtmpLogin l;
    l.user = field(u->ut_user, sizeof u->ut_user);
    l.line = field(u->ut_line, sizeof u->ut_line);
    l.host = field(u->ut_host, sizeof u->ut_host);
    l.alive = u->ut_pid > 0 && (::kill(u->ut_pid, 0) == 0 || errno == EPERM);
    logins.push_back(std::move(l));
  }
  endutxent();
  return logins;
}

Result<process::UserIdentity> LookupUser(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) {
    return Fail(
        SystemError("user: lookup username", name, std::error_code(rc, std::system_category())));
  }
  if (found == nullptr) {
    return Fail(NewError("user: unknown user " + name));
  }
  process::UserIdentity user;
  user.uid = pw.pw_uid;
  user.gid = pw.pw_gid;
  user.name = pw.pw_name;
  user.home = pw.pw_dir ? pw.pw_dir : "";
  user.shell = pw.pw_shell ? pw.pw_shell : "";
  return user;
}

Result<std::string> UserProfileDirectory(const process::UserIdentity& user) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int rc;
  while ((rc = ::getpwuid_r(static_cast<uid_t>(user.uid), &pw, buffer.data(), buffer.size(),
                            &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  const std::string uid = std::to_string(user.uid);
  if (rc != 0) {
    return Fail(
        SystemError("user: lookup userid", uid, std::error_code(rc, std::system_category())));
  }
  if (found == nullptr) {
    return Fail(NewError("user: unknown userid " + uid));
  }
  std::string home = pw.pw_dir ? pw.pw_dir : "";
  if (home.empty()) {
    return Fail(NewError("user " + uid + " has no home directory"));
  }
  if (home.front() != '/') {
    return Fail(Errorf("home directory of user %s is not an absolute path: %q", uid, home));
  }
  return home;
}

Result<process::UserIdentity> ActiveUserIdentity() {
  auto name = ChooseSessionUser(ReadLogindSessions("/run/systemd/sessions"),
                                ReadActiveSession("/run/systemd/seats/seat0"), ReadUtmpLogins());
  if (!name) {
    return Fail(name.error());
  }
  return LookupUser(*name);
}

} // namespace qrp::executor
