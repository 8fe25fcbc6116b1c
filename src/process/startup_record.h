// What the Windows launcher asks of CreateProcessW / CreateProcessAsUserW besides the program,
// the command line, the environment and the folder: the creation flags, the STARTUPINFO flags
// and the desktop. Pure data, built the same on every platform so that it is tested everywhere;
// process_win.cpp turns it into the STARTUPINFOEXW it passes (startup_info_win.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qrp::process {

// Win32 values, spelled here so that the record needs no <windows.h>.
inline constexpr uint32_t kCreateSuspended = 0x00000004;            // CREATE_SUSPENDED
inline constexpr uint32_t kCreateUnicodeEnvironment = 0x00000400;   // CREATE_UNICODE_ENVIRONMENT
inline constexpr uint32_t kExtendedStartupInfoPresent = 0x00080000; // EXTENDED_STARTUPINFO_PRESENT
inline constexpr uint32_t kStartfUseStdHandles = 0x00000100;        // STARTF_USESTDHANDLES

// The interactive desktop of the session a process is created in: window station WinSta0, desktop
// Default. A process created from a service without a desktop named would get the service's
// own, invisible one (Service-0x0-3e7$\Default) and a bot could not see or drive the user's
// windows.
inline constexpr std::string_view kInteractiveDesktop = "winsta0\\default";

struct StartupRecord {
  // dwCreationFlags: the command's own flags (kCreateNewProcessGroup, ...), a UTF-16 environment
  // block, the extended record (the list of inherited handles) and a suspended start, so that
  // the child is in its job before it runs.
  uint32_t creationFlags = 0;
  // STARTUPINFO.dwFlags: the three standard handles are the ones given.
  uint32_t startupFlags = 0;
  // STARTUPINFO.lpDesktop: kInteractiveDesktop for a user command (created with the user's token
  // into the user's session), empty for the plugin's own commands (null: the plugin's desktop).
  std::string desktop;
  // CreateProcessAsUserW with the user's token, else CreateProcessW.
  bool asUser = false;
};

// The record for a command with `commandFlags` (Cmd::CreationFlags) that runs as a session user
// (`asUser`: the Cmd has a UserIdentity) or as the plugin.
[[nodiscard]] StartupRecord BuildStartupRecord(uint32_t commandFlags, bool asUser);

} // namespace qrp::process
