// The concrete services seen through the small interfaces their consumers declare: the file
// manager for the environment manager, the command executor for it and the pipeline, the run key
// for the pipeline, the agent service and the pipeline for the execute handler, and the
// environment manager for the pipeline and the install handlers. Each adapter only forwards,
// except the environment manager's install, which first makes a missing download folder.
//
// Also here: serving the one request so that a deployment whose services cannot be built still
// gets an answer.
#pragma once

#include <functional>
#include <memory>

#include "conda/conda.h"
#include "crypto/agent_service.h"
#include "crypto/manager.h"
#include "executor/executor.h"
#include "files/manager.h"
#include "protocol/server.h"
#include "rpa/collaborators.h"
#include "rpa/executor.h"
#include "web/conda_handler.h"
#include "web/rpa_handler.h"

namespace qrp::web {

class FilesAdapter final : public conda::FilesService {
public:
  ErrorPtr Download(const std::string& path, const std::string& url) override;
  ErrorPtr ValidateSHA256Hash(checksum::Reader& file, const std::string& hash) override;

private:
  files::Manager files_;
};

class ExecutorAdapter final : public conda::ProcessPreparer, public rpa::CommandExecutor {
public:
  Result<std::unique_ptr<process::Cmd>> RunSystemCmd(const Context& ctx, const std::string& program,
                                                     const std::string& arg1,
                                                     const std::string& arg2) override;
  Result<std::unique_ptr<process::Cmd>> RunUserCmd(const Context& ctx, const std::string& program,
                                                   const std::string& arg1,
                                                   const std::string& arg2) override;
  Result<std::string> GetHomeDir(const Context& ctx) override;

private:
  executor::SessionRunner executor_;
};

class RunKeyAdapter final : public rpa::Encryptor {
public:
  explicit RunKeyAdapter(crypto::Manager key) : key_(std::move(key)) {}
  Result<std::string> Decrypt(std::string_view ciphertext) const override;
  std::string GetRSAPublicPem() const override;

private:
  crypto::Manager key_;
};

class AgentAdapter final : public Agent {
public:
  explicit AgentAdapter(agent::Service service) : service_(std::move(service)) {}
  Result<std::string> Decrypt(std::string encryptedTask) const override;

private:
  agent::Service service_;
};

class CondaAdapter final : public rpa::Conda, public Conda {
public:
  explicit CondaAdapter(std::shared_ptr<conda::Conda> conda) : conda_(std::move(conda)) {}
  ErrorPtr Execute(const Context& ctx, const std::string& transaction, files::Folder work,
                   const std::string& executionContext,
                   const std::shared_ptr<task::ExecutionDetails>& details,
                   const std::vector<std::string>& args) override;
  // Makes the configured download folder (and the folders above it) when it is missing, the way
  // the installation's own folders are made, then installs.
  ErrorPtr Install(std::string_view transaction) override;
  ErrorPtr Uninstall(std::string_view transaction) override;

private:
  std::shared_ptr<conda::Conda> conda_;
};

class PipelineAdapter final : public BotPipeline {
public:
  explicit PipelineAdapter(std::shared_ptr<rpa::BaseExecutor> pipeline)
      : pipeline_(std::move(pipeline)) {}
  Result<task::ExecutionOutput>
  Run(const Context& ctx, const std::string& transaction, task::TaskInput& task,
      const std::shared_ptr<task::ExecutionDetails>& details) override;

private:
  std::shared_ptr<rpa::BaseExecutor> pipeline_;
};

// The environment manager as the program builds it: the standard file manager, command
// executor and the three command processors.
[[nodiscard]] std::shared_ptr<conda::Conda>
NewStandardConda(const config::Conda& cfg, std::shared_ptr<FilesAdapter> files,
                 std::shared_ptr<ExecutorAdapter> executor, conda::Options options = {});

// The error of a service that could not be built, with the setting and path behind it put in
// front ("agentPath.configPath (/etc/agent/core.json): code: AgentServiceError, ..."), or
// "agentPath.configPath is not set: ..." when it is empty. An error no setting explains is
// returned unchanged.
[[nodiscard]] ErrorPtr NameFailedSetting(const config::PluginConfig& cfg, const ErrorPtr& err);

// Serves the one request through `transport` as StartProcess does (dispatcher.h). When the
// services cannot be built, the request is read all the same and answered with 500 and the
// named error (NameFailedSetting), as the dispatcher answers a request it cannot read; that
// error is returned as well. closeOutput is called once the answer is out.
[[nodiscard]] ErrorPtr ServeRequest(const config::PluginConfig& cfg,
                                    std::shared_ptr<protocol::Server> transport,
                                    const std::function<void()>& closeOutput);

} // namespace qrp::web
