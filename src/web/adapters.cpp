// Forwarding adapters and the standard environment manager; see adapters.h.
#include "web/adapters.h"

#include "base/format.h"
#include "base/transaction.h"
#include "conda/command/context_cmd.h"
#include "conda/env/env.h"
#include "conda/fs/install_fs.h"
#include "conda/install/install_cmd.h"
#include "log/log.h"
#include "process/process.h"
#include "protocol/headers.h"
#include "web/dispatcher.h"

namespace qrp::web {

ErrorPtr FilesAdapter::Download(const std::string& path, const std::string& url) {
  return files_.Download(path, url);
}
ErrorPtr FilesAdapter::ValidateSHA256Hash(checksum::Reader& file, const std::string& hash) {
  return files_.ValidateSHA256Hash(file, hash);
}
Result<std::unique_ptr<process::Cmd>> ExecutorAdapter::RunSystemCmd(const Context& ctx,
                                                                    const std::string& program,
                                                                    const std::string& arg1,
                                                                    const std::string& arg2) {
  return executor_.RunSystemCmd(ctx, program, arg1, arg2);
}
Result<std::unique_ptr<process::Cmd>> ExecutorAdapter::RunUserCmd(const Context& ctx,
                                                                  const std::string& program,
                                                                  const std::string& arg1,
                                                                  const std::string& arg2) {
  return executor_.RunUserCmd(ctx, program, arg1, arg2);
}
Result<std::string> ExecutorAdapter::GetHomeDir(const Context& ctx) {
  return executor_.GetHomeDir(ctx);
}

Result<std::string> RunKeyAdapter::Decrypt(std::string_view ciphertext) const {
  return key_.Decrypt(ciphertext);
}
std::string RunKeyAdapter::GetRSAPublicPem() const {
  return key_.GetRSAPublicPem();
}

Result<std::string> AgentAdapter::Decrypt(std::string encryptedTask) const {
  return service_.Decrypt(std::move(encryptedTask));
}

ErrorPtr CondaAdapter::Execute(const Context& ctx, const std::string& transaction,
                               files::Folder work, const std::string& executionContext,
                               const std::shared_ptr<task::ExecutionDetails>& details,
                               const std::vector<std::string>& args) {
  return conda_->Execute(ctx, transaction, std::move(work), executionContext, details, args);
}
ErrorPtr CondaAdapter::Install(std::string_view transaction) {
  // Runs after the folder check: a missing folder is judged by the folders above it, which only
  // the administrators may change, so making it here hands nobody else a way in.
  if (const std::string& downloads = conda_->cfg().DownloadPath; !downloads.empty()) {
    const Result<bool> exists = conda::installfs::Exists(downloads);
    if (exists && !*exists) {
      log::PluginLog().Info(transaction, "making the download folder %s", downloads);
      if (ErrorPtr err = conda::installfs::CreateFolders(downloads)) {
        return NewServiceError("MicromambaError", "failed to install micromamba",
                               Errorf("conda.downloadPath (%s): %w", downloads, err));
      }
    }
  }
  return conda_->Install(transaction);
}
ErrorPtr CondaAdapter::Uninstall(std::string_view transaction) {
  return conda_->Uninstall(transaction);
}

Result<task::ExecutionOutput>
PipelineAdapter::Run(const Context& ctx, const std::string& transaction, task::TaskInput& task,
                     const std::shared_ptr<task::ExecutionDetails>& details) {
  return pipeline_->Run(ctx, transaction, task, details);
}

std::shared_ptr<conda::Conda> NewStandardConda(const config::Conda& cfg,
                                               std::shared_ptr<FilesAdapter> files,
                                               std::shared_ptr<ExecutorAdapter> executor,
                                               conda::Options options) {
  return conda::New(cfg, std::move(files), std::move(executor),
                    std::make_shared<conda::ContextCmd>(), std::make_shared<conda::InstallCmd>(),
                    std::make_shared<conda::EnvCmd>(), options);
}

namespace {

// The service error of the given code and message in err's chain, if any.
bool hasServiceError(const ErrorPtr& err, std::string_view code, std::string_view message = {}) {
  for (ErrorPtr e = err; e; e = e->Cause()) {
    if (auto se = std::dynamic_pointer_cast<const ServiceError>(e);
        se && se->ErrorCode() == code && (message.empty() || se->ErrorMessage() == message)) {
      return true;
    }
  }
  return false;
}

// The transport as the dispatcher sees it, noting whether the request was asked for: the
// dispatcher reads the request only once its services are built.
class WatchedTransport final : public protocol::Server {
public:
  WatchedTransport(std::shared_ptr<protocol::Server> inner, bool& asked)
      : inner_(std::move(inner)), asked_(asked) {}
  Result<protocol::Request> ReceiveRequest() override {
    asked_ = true;
    return inner_->ReceiveRequest();
  }
  void RegisterRoutes(std::span<const protocol::Route* const> routes) override {
    inner_->RegisterRoutes(routes);
  }
  ErrorPtr SendResponse(protocol::Response& response) override {
    return inner_->SendResponse(response);
  }
  void SetReqRespStream(protocol::ReaderPtr reqStream, protocol::WriterPtr resStream) override {
    inner_->SetReqRespStream(std::move(reqStream), std::move(resStream));
  }

private:
  std::shared_ptr<protocol::Server> inner_;
  bool& asked_;
};

} // namespace

ErrorPtr NameFailedSetting(const config::PluginConfig& cfg, const ErrorPtr& err) {
  const auto named = [&](std::string_view setting, const std::string& value) {
    if (value.empty()) {
      return Errorf("%s is not set: %w", setting, err);
    }
    return Errorf("%s (%s): %w", setting, value, err);
  };
  if (hasServiceError(err, "AgentCoreConfigError", "failed to read key password file")) {
    return named("agentPath.keyPasswordFile", cfg.AgentPath.KeyPasswordFile);
  }
  if (hasServiceError(err, "AgentCoreConfigError")) {
    return named("agentPath.configPath", cfg.AgentPath.ConfigPath);
  }
  if (hasServiceError(err, "AgentServiceError", "failed to create encryptor manager")) {
    // The key that file holds does not open with the password of the other.
    return Errorf("agentPath.configPath (%s) with agentPath.keyPasswordFile (%s): %w",
                  cfg.AgentPath.ConfigPath, cfg.AgentPath.KeyPasswordFile, err);
  }
  return err;
}

ErrorPtr ServeRequest(const config::PluginConfig& cfg, std::shared_ptr<protocol::Server> transport,
                      const std::function<void()>& closeOutput) {
  bool asked = false;
  const auto standard = newServer;
  newServer = [&](const config::PluginConfig& c) {
    return std::make_unique<Server>(c, std::make_unique<WatchedTransport>(transport, asked));
  };
  ErrorPtr err = StartProcess(cfg, closeOutput);
  newServer = standard;
  if (!err || asked) {
    return err;
  }
  // The services could not be built. The agent waits for an answer to its request: it gets one
  // that says why, instead of an empty standard output.
  ErrorPtr named = NameFailedSetting(cfg, err);
  std::string id;
  if (auto request = transport->ReceiveRequest()) {
    id = request->Headers.GetKeyValue(protocol::HeaderRequestID);
    SetCurrentTransaction(id);
  }
  log::PluginLog().Error(CurrentTransaction(), "Service Failure",
                         "The services cannot be built: %v", named);
  auto response = createErrorResponse(id, 500, named);
  ErrorPtr sent = transport->SendResponse(response);
  if (closeOutput) {
    closeOutput();
  }
  return sent ? sent : named;
}

} // namespace qrp::web
