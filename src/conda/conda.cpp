// Construction of the environment manager and the package's fixed error values.
#include "conda/conda.h"

namespace qrp::conda {

const ErrorPtr& errExecutionContextNotExist() {
  static const ErrorPtr err = NewError("provided context execution does not exist");
  return err;
}

const ErrorPtr& errMicromambaNotInstalled() {
  static const ErrorPtr err =
      NewServiceError(std::string(kMicromambaErrorCode), "Micromamba is not installed",
                      NewError("micromamba is not installed"));
  return err;
}

Conda::Conda(config::Conda cfg, std::shared_ptr<FilesService> files,
             std::shared_ptr<ProcessPreparer> executor,
             std::shared_ptr<ContextProcessor> contextProcessor,
             std::shared_ptr<InstallProcessor> installProcessor,
             std::shared_ptr<EnvProcessor> envProcessor, Options options)
    : cfg_(std::move(cfg)), files_(std::move(files)), executor_(std::move(executor)),
      contextProcessor_(std::move(contextProcessor)),
      installProcessor_(std::move(installProcessor)), envProcessor_(std::move(envProcessor)),
      activateFilePath_(ExecutablePath(options.shell, cfg_.InstallationPath)),
      activateCmd_(ActivateCmd(options.shell, cfg_.InstallationPath)), options_(options) {}

std::shared_ptr<Conda> New(config::Conda cfg, std::shared_ptr<FilesService> files,
                           std::shared_ptr<ProcessPreparer> executor,
                           std::shared_ptr<ContextProcessor> contextProcessor,
                           std::shared_ptr<InstallProcessor> installProcessor,
                           std::shared_ptr<EnvProcessor> envProcessor, Options options) {
  return std::make_shared<Conda>(std::move(cfg), std::move(files), std::move(executor),
                                 std::move(contextProcessor), std::move(installProcessor),
                                 std::move(envProcessor), options);
}

} // namespace qrp::conda
