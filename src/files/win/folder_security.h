// The security descriptors of the folders the plugin makes on Windows, built once from their SDDL
// text and handed to CreateDirectoryW, so that a new folder never takes what the folder above it
// passes on (below C:\ that is "Authenticated Users: Modify", below C:\ProgramData users may make
// files), and who may change an existing folder, by its owner and its access list.
//
//   const FolderSecurity* sd = AdminFolderSecurity();        // nullptr: see AdminFolderError()
//   ::CreateDirectoryW(path, sd->Attributes());
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/win/scoped_handle.h"

namespace qrp::files::winsec {

// A configured folder and every level the plugin makes for it (installation path, work root,
// their missing parents, the envs folder): protected (nothing inherited from above), full
// control for SYSTEM and the Administrators, read and execute for Users (bots run as the
// logged-on user start Python from the environments and reach their run folder), all passed on
// to what is made inside.
inline constexpr std::wstring_view kAdminFolderSddl =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// A run's own folders: protected, SYSTEM and the Administrators only.
inline constexpr std::wstring_view kPrivateFolderSddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// One self-relative security descriptor with the SECURITY_ATTRIBUTES that carry it.
class FolderSecurity {
public:
  [[nodiscard]] static Result<FolderSecurity> FromSddl(std::wstring_view sddl);
  FolderSecurity(FolderSecurity&&) noexcept;
  FolderSecurity& operator=(FolderSecurity&&) noexcept;
  FolderSecurity(const FolderSecurity&) = delete;
  FolderSecurity& operator=(const FolderSecurity&) = delete;
  ~FolderSecurity();

  // For CreateDirectoryW and CreateFileW; not inheritable.
  [[nodiscard]] SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
  [[nodiscard]] PSECURITY_DESCRIPTOR Descriptor() const { return descriptor_.Get(); }
  // The descriptor's access list read back as SDDL text ("D:P(A;OICI;FA;;;SY)...").
  [[nodiscard]] Result<std::string> DaclSddl() const;

private:
  explicit FolderSecurity(::qrp::win::ScopedLocalMemory descriptor);
  ::qrp::win::ScopedLocalMemory descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// kAdminFolderSddl and kPrivateFolderSddl, built once per process; a failure to build is
// returned each time.
[[nodiscard]] Result<FolderSecurity*> AdminFolderSecurity();
[[nodiscard]] Result<FolderSecurity*> PrivateFolderSecurity();

// Makes the folder at `wide` with `security`; ERROR_SUCCESS or the system's error (for an
// existing entry ERROR_ALREADY_EXISTS).
[[nodiscard]] DWORD MakeFolder(const std::wstring& wide, FolderSecurity& security);

// Who besides the administrators may change the folder or file open at `handle` (READ_CONTROL):
// its owner when that is not SYSTEM, the Administrators, TrustedInstaller or the plugin's own
// account ("owned by DOMAIN\\alice"), else the first other account its access list lets write
// ("writable by BUILTIN\\Users"); empty when nobody. Entries that only pass on to what is made
// inside do not count. With `createOnly` set, an account that may only make new entries in the
// folder (not delete, rename or replace existing ones, nor change the folder's rules) is named
// there and *createOnly is set to true; such a level above a configured folder is like a sticky
// folder on POSIX (the drive's root, where Authenticated Users may make folders).
[[nodiscard]] Result<std::string> WhoElseMayChange(HANDLE handle, const std::string& shown,
                                                   bool* createOnly);

} // namespace qrp::files::winsec
