// Forwarding adapters and the standard environment manager; see adapters.h.
#include "web/adapters.h"

#include "conda/command/context_cmd.h"
#include "conda/env/env.h"
#include "conda/install/install_cmd.h"
#include "process/process.h"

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

} // namespace qrp::web
