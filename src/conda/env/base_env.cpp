// The base environment "base-rpa-env": created when missing or incomplete (no marker: its build
// or removal was cut short), removed and built again when others than the plugin's account could
// change it (installfs::WhyEnvUntrusted), rebuilt when the configured base dependencies differ from
// the base deps file it was last built from, otherwise left alone.
#include <chrono>
#include <string>

#include "base/base64.h"
#include "base/format.h"
#include "conda/command/command.h"
#include "conda/command/temp_folder.h"
#include "conda/conda.h"
#include "conda/fs/install_fs.h"
#include "conda/install/install_cmd.h"
#include "log/log.h"

namespace qrp::conda {

namespace {

ErrorPtr micromambaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kMicromambaErrorCode), std::move(message), std::move(cause));
}

// Written last, and on the disk before the install reports success: from now on the base env
// counts as built. A create that reported success without leaving the env is a failure.
ErrorPtr markComplete(ShellKind shell, const std::string& installationPath) {
  const std::string folder = BaseEnvFolder(shell, installationPath);
  const Result<bool> exists = installfs::Exists(folder);
  if (!exists) {
    return exists.error();
  }
  if (!*exists) {
    return NewError(Sprintf("micromamba reported success, but %s does not exist", folder));
  }
  const std::string marker = BaseEnvMarkerPath(shell, installationPath);
  Result<installfs::OutputFile> file =
      installfs::OutputFile::Create(marker, installfs::OutputFile::Kind::Data);
  if (!file) {
    return file.error();
  }
  // The time it was made tells this build of the env from any other (see Execute).
  const auto made = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  ErrorPtr err = file->Write(std::to_string(made.count()) + "\n");
  if (!err) {
    err = file->Sync();
  }
  if (ErrorPtr closed = file->Close(); !err) {
    err = closed;
  }
  return err;
}

// The file micromamba creates the base env from, in the step's temporary folder.
constexpr std::string_view kBaseEnvFileName = "base-env.yaml";

} // namespace

Result<ScopedTempFolder> Conda::installTempFolder(std::string_view transaction) const {
  Result<ScopedTempFolder> temp =
      ScopedTempFolder::Make(options_.shell, cfg_.DownloadPath, kInstallTempFolderName);
  if (!temp) {
    log::PluginLog().Error(transaction, "BaseEnv",
                           "Error making the temporary folder of the base env's micromamba runs in "
                           "%s: %v",
                           cfg_.DownloadPath, temp.error());
  }
  return temp;
}

ErrorPtr Conda::validateBaseEnv(std::string_view transaction) const {
  auto& log = log::PluginLog();
  log.Info(transaction, "validating base env dependencies");
  if (cfg_.BaseDependencies.empty()) {
    log.Info(transaction, "empty BaseDependencies from config, skipping update");
    return nullptr;
  }

  const std::string depsFile = BaseDepsFilePath(options_.shell, cfg_);
  const std::string envFolder = BaseEnvFolder(options_.shell, cfg_.InstallationPath);
  const std::string marker = BaseEnvMarkerPath(options_.shell, cfg_.InstallationPath);
  const Result<bool> envExists = installfs::Exists(envFolder);
  if (!envExists) {
    return micromambaError("failed to check base env", envExists.error());
  }
  if (!*envExists) {
    log.Info(transaction, "creating new base env");
    return createBaseEnv(Context(), transaction, depsFile);
  }
  // An env whose build, rebuild or removal was cut short, or that others could change, is
  // removed as a folder, not by micromamba: micromamba may not take a half-made env for one it
  // can remove, and would act on package records others may have written. The marker goes
  // first, so that a removal cut short leaves an env the next install removes again.
  const auto removeAndCreate = [&]() -> ErrorPtr {
    if (ErrorPtr err = installfs::RemoveFile(marker)) {
      return micromambaError("failed to remove base env", err);
    }
    if (ErrorPtr err = installfs::RemoveTree(envFolder)) {
      return micromambaError("failed to remove base env", err);
    }
    log.Info(transaction, "creating new base env");
    return createBaseEnv(Context(), transaction, depsFile);
  };
  const Result<bool> complete = installfs::Exists(marker);
  if (!complete) {
    return micromambaError("failed to check base env", complete.error());
  }
  if (!*complete) {
    log.Info(transaction,
             "base env %s is incomplete (an interrupted build or removal), removing it", envFolder);
    return removeAndCreate();
  }
  // What others put there may run in every Python started in it (a .pth file), as root in a
  // system run.
  const Result<std::string> untrusted = installfs::WhyEnvUntrusted(envFolder);
  if (!untrusted) {
    return micromambaError("failed to check base env", untrusted.error());
  }
  if (!untrusted->empty()) {
    log.Warn(transaction, "base env %s cannot be trusted (%s), removing it and building it again",
             envFolder, *untrusted);
    return removeAndCreate();
  }

  std::string stored;
  if (Result<std::string> current = installProcessor_->GetCurrentBaseDepsEncoded(depsFile)) {
    stored = std::move(*current);
  } else if (!IsNotExist(current.error())) {
    log.Error(transaction, "GetOldBaseDepsFile", "error during getting old base deps file: %v",
              current.error());
    return micromambaError("failed to get old base dependencies", current.error());
  }
  if (stored == cfg_.BaseDependencies) {
    log.Info(transaction, "base env is the same, no need to update");
    return nullptr;
  }

  log.Info(transaction, "removing old base env");
  if (ErrorPtr err = installfs::RemoveFile(marker)) {
    return micromambaError("failed to remove base env", err);
  }
  {
    Result<ScopedTempFolder> temp = installTempFolder(transaction);
    if (!temp) {
      return micromambaError("failed to remove base env", temp.error());
    }
    Conda step(*this);
    step.step_.env = temp->Env();
    if (ErrorPtr err = step.cleanupBaseEnv(Context(), transaction, std::string(kBaseEnvName))) {
      return micromambaError("failed to remove base env", err);
    }
  }
  log.Info(transaction, "creating new base env");
  if (ErrorPtr err = createBaseEnv(Context(), transaction, depsFile)) {
    return micromambaError("failed to create base env", err);
  }
  log.Info(transaction, "base env updated without errors");
  return nullptr;
}

ErrorPtr Conda::createBaseEnv(const Context& ctx, std::string_view transaction,
                              const std::string& baseDepsFilePath) const {
  auto& log = log::PluginLog();
  Result<std::string> deps = Base64Decode(cfg_.BaseDependencies);
  if (!deps) {
    log.Error(transaction, "DecodeBaseEnv", "Error during base env deps decoding: %v",
              deps.error());
    return micromambaError("failed to decode base dependencies", deps.error());
  }
  if (ErrorPtr err =
          installProcessor_->WriteBaseEnvDependencies(transaction, baseDepsFilePath, *deps)) {
    return micromambaError("failed to write base dependencies into file", err);
  }

  // micromamba reads the bytes just decoded, from a copy in a folder of this step's own that only
  // the plugin's account can write, which also takes micromamba's temporary files and goes when
  // the step ends.
  Result<ScopedTempFolder> temp = installTempFolder(transaction);
  if (!temp) {
    return micromambaError("failed to create base env", temp.error());
  }
  Result<std::string> envFile = temp->WriteFile(kBaseEnvFileName, *deps);
  if (!envFile) {
    log.Error(transaction, "BaseEnv", "Error writing the base env file for micromamba: %v",
              envFile.error());
    return micromambaError("failed to create base env", envFile.error());
  }
  const std::string create =
      EnvCreateCmd(options_.shell, *envFile, kBaseEnvName, cfg_.InstallationPath, "");
  Command command = newCommand("base env creation", {create}, contextProcessor_, ctx,
                               std::string(transaction), executor_, std::string(kSystemContext),
                               ShellProgram(options_.shell), ShellSwitch(options_.shell), nullptr);
  command.env = EnvCreateEnv(options_.shell, cfg_.InstallationPath);
  AddEnvChanges(command.env, temp->Env());
  ErrorPtr err = command.execute();
  if (!err) {
    err = markComplete(options_.shell, cfg_.InstallationPath);
  }
  if (err) {
    log.Error(transaction, "BaseEnv", "Error during base env creation: %v", err);
    return micromambaError("failed to create base env", err);
  }
  return nullptr;
}

} // namespace qrp::conda
