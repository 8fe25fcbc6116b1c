// The base deps file: the decoded copy of the configured base dependencies that the base
// environment was last built from, written before the build and read back, Base64-encoded,
// to tell whether the configuration changed since.
#include "base/base64.h"
#include "base/read_file.h"
#include "conda/fs/install_fs.h"
#include "conda/install/install_cmd.h"
#include "log/log.h"

namespace qrp::conda {

namespace {

ErrorPtr micromambaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kMicromambaErrorCode), std::move(message), std::move(cause));
}

} // namespace

ErrorPtr InstallCmd::WriteBaseEnvDependencies(std::string_view transaction, const std::string& path,
                                              std::string_view bytes) {
  Result<installfs::OutputFile> file =
      installfs::OutputFile::Create(path, installfs::OutputFile::Kind::Data);
  if (!file) {
    log::PluginLog().Error(transaction, "CreateBaseEnvDeps",
                           "Error during creating base env deps: %v", file.error());
    return micromambaError("failed to create base env file", file.error());
  }
  if (ErrorPtr err = file->Write(bytes)) {
    log::PluginLog().Error(transaction, "WriteBaseEnvDeps",
                           "Error during writing base env deps: %v", err);
    return micromambaError("failed to write base dependencies into file", err);
  }
  (void)file->Close(); // the bytes are written; a failing close changes nothing for the caller
  return nullptr;
}

Result<std::string> InstallCmd::GetCurrentBaseDepsEncoded(const std::string& path) {
  Result<std::string> content = ReadWholeFile(path);
  if (!content) {
    return Fail(micromambaError("failed to get current base dependencies", content.error()));
  }
  return Base64Encode(*content);
}

} // namespace qrp::conda
