// Private temporary folders (see temp_folder.h): their environment and their lifetime.
#include "conda/command/temp_folder.h"

#include "base/format.h"

namespace qrp::conda {

Result<process::EnvChanges> TempFolderEnv(ShellKind shell, const std::string& path) {
  std::string shown = path;
  if (shell == ShellKind::Windows && path.find(' ') != std::string::npos) {
    Result<std::string> shortPath = detail::ShortPath(path);
    if (!shortPath) {
      return Fail(
          Errorf("the temporary folder %s has a blank in its path: %w", path, shortPath.error()));
    }
    if (shortPath->find(' ') != std::string::npos) {
      // cmd's activation script splits %TMP% at the blank and fails.
      return Fail(Errorf("the temporary folder %s has a blank in its path and its volume keeps "
                         "no short (8.3) name for it, which micromamba's activation in cmd needs: "
                         "configure a work folder and a download folder without blanks",
                         path));
    }
    shown = std::move(*shortPath);
  }
  process::EnvChanges env;
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
    env.set.push_back(std::string(name) + "=" + shown);
  }
  return env;
}

void AddEnvChanges(process::EnvChanges& env, const process::EnvChanges& more) {
  env.unset.insert(env.unset.end(), more.unset.begin(), more.unset.end());
  env.set.insert(env.set.end(), more.set.begin(), more.set.end());
}

Result<files::Folder> MakeTempFolder(const files::Folder& parent, std::string_view name) {
  if (ErrorPtr err = parent.RemoveTree(name)) {
    return Fail(err);
  }
  bool created = false;
  Result<files::Folder> folder = parent.Child(name, &created);
  if (!folder) {
    return Fail(folder.error());
  }
  if (!created) {
    // Somebody made it again between the removal and the creation.
    return Fail(Errorf("temporary folder %s exists already", folder->Path()));
  }
  return folder;
}

Result<ScopedTempFolder> ScopedTempFolder::Make(ShellKind shell, const std::string& parent,
                                                std::string_view name) {
  Result<files::Folder> owner = files::Folder::Open(parent);
  if (!owner) {
    return Fail(owner.error());
  }
  Result<files::Folder> folder = MakeTempFolder(*owner, name);
  if (!folder) {
    return Fail(folder.error());
  }
  std::string path = folder->Path();
  *folder = files::Folder(); // held folders cannot be removed on Windows
  Result<process::EnvChanges> env = TempFolderEnv(shell, path);
  if (!env) {
    (void)owner->RemoveTree(name);
    return Fail(env.error());
  }
  return ScopedTempFolder(std::move(*owner), std::string(name), std::move(path), std::move(*env));
}

ScopedTempFolder::ScopedTempFolder(files::Folder parent, std::string name, std::string path,
                                   process::EnvChanges env)
    : parent_(std::move(parent)), name_(std::move(name)), path_(std::move(path)),
      env_(std::move(env)) {}

ScopedTempFolder& ScopedTempFolder::operator=(ScopedTempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    parent_ = std::move(other.parent_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    env_ = std::move(other.env_);
  }
  return *this;
}

Result<std::string> ScopedTempFolder::WriteFile(std::string_view name,
                                                std::string_view bytes) const {
  Result<files::Folder> folder = parent_.Child(name_);
  if (!folder) {
    return Fail(folder.error());
  }
  if (ErrorPtr err = folder->WriteNewFile(name, bytes)) {
    return Fail(err);
  }
  return path_ + detail::kPathSeparator + std::string(name);
}

ScopedTempFolder::~ScopedTempFolder() {
  remove();
}

void ScopedTempFolder::remove() {
  if (parent_.IsOpen()) {
    // What cannot be removed now goes with the next step that makes the folder anew.
    (void)parent_.RemoveTree(name_);
    parent_ = files::Folder();
  }
}

} // namespace qrp::conda
