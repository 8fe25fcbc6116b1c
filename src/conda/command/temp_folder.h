// Private temporary folders for micromamba and the bot. micromamba's activation writes scripts
// into the temporary folder (cmd: %TMP%\conda-<n>\ and %TEMP%\mamba_act*.bat, never removed;
// sh: TMPDIR, or /tmp, written without O_EXCL), and cmd's activation script breaks when %TMP%
// holds a blank. Every process of a run therefore gets TMP, TEMP and TMPDIR naming a folder of
// its own inside the run's folder, which goes with the run; an install's micromamba runs get
// one that goes when the step ends (ScopedTempFolder).
//
// On Windows the path handed over is the folder's short (8.3) form when the long one holds a
// blank; a path with a blank and no short form is refused (TempFolderEnv), naming the folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "conda/command/command_text.h"
#include "files/folder.h"
#include "process/process.h"

namespace qrp::conda {

// In a run's folder: the temporary folder of the plugin's own processes (and of a bot that runs
// as the system), and that of a bot that runs as the session user, who owns it.
inline constexpr std::string_view kRunTempFolderName = "tmp";
inline constexpr std::string_view kUserTempFolderName = "tmp-user";
// Beside the downloaded archive: the temporary folder of an install's micromamba runs.
inline constexpr std::string_view kInstallTempFolderName = "micromamba-tmp";

// TMP, TEMP and TMPDIR set to the folder at `path`, as a shell of the flavour can use it. Fails
// on Windows when the path holds a blank and the volume keeps no short name for it.
[[nodiscard]] Result<process::EnvChanges> TempFolderEnv(ShellKind shell, const std::string& path);

// Appends the variables `more` sets and removes to `env` (a later setting wins).
void AddEnvChanges(process::EnvChanges& env, const process::EnvChanges& more);

// The folder `name` in `parent`, made anew: one left behind by an earlier run or step is removed
// first. Readable by the plugin's account only (files::Folder::Child).
[[nodiscard]] Result<files::Folder> MakeTempFolder(const files::Folder& parent,
                                                   std::string_view name);

// Gives the folder to the account a command runs as, which may then create and remove entries
// in it: POSIX, when the plugin runs as root and the user is another one, the folder's owner
// becomes that user and group; Windows, the folder gets its own protected access list (the
// system, the administrators, and full control for the token's user). Nothing happens for a
// command that runs in the plugin's own account.
[[nodiscard]] ErrorPtr GiveTempFolderTo(const files::Folder& folder,
                                        const process::UserIdentity& user);

// A step's private temporary folder in `parent` (an administrators-only folder such as the
// download folder), removed with everything in it when the object goes.
//
//   auto temp = ScopedTempFolder::Make(shell, cfg.DownloadPath, kInstallTempFolderName);
//   if (!temp) ...;
//   command.env = MicromambaEnv(...); AddEnvChanges(command.env, temp->Env());
class ScopedTempFolder {
public:
  [[nodiscard]] static Result<ScopedTempFolder> Make(ShellKind shell, const std::string& parent,
                                                     std::string_view name);
  ScopedTempFolder(ScopedTempFolder&&) noexcept = default;
  ScopedTempFolder& operator=(ScopedTempFolder&&) noexcept;
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;
  ~ScopedTempFolder();

  [[nodiscard]] const process::EnvChanges& Env() const { return env_; }
  [[nodiscard]] const std::string& Path() const { return path_; }
  // Writes a new file `name` into the folder (files::Folder::WriteNewFile) and returns its path.
  [[nodiscard]] Result<std::string> WriteFile(std::string_view name, std::string_view bytes) const;

private:
  ScopedTempFolder(files::Folder parent, std::string name, std::string path,
                   process::EnvChanges env);
  void remove();

  files::Folder parent_;
  std::string name_;
  std::string path_;
  process::EnvChanges env_;
};

// Platform parts (temp_folder_posix.cpp / temp_folder_win.cpp).
namespace detail {
// Windows: the short form of an existing path (the path itself where the volume keeps none).
[[nodiscard]] Result<std::string> ShortPath(const std::string& path);
// The separator of the paths files::Folder gives.
extern const char kPathSeparator;
} // namespace detail

} // namespace qrp::conda
