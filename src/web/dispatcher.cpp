// The dispatcher: service wiring, routing of the one request and the process end after it.
#include "web/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/transaction.h"
#include "crypto/agent_service.h"
#include "crypto/run_key.h"
#include "log/log.h"
#include "protocol/http_server.h"
#include "protocol/standard_io.h"
#include "rpa/executor.h"
#include "web/adapters.h"
#include "web/folder_check.h"

namespace qrp::web {

std::function<std::unique_ptr<Server>(const config::PluginConfig&)> newServer =
    [](const config::PluginConfig& cfg) {
      auto transport =
          protocol::ServerHTTPFactory{}.GetServer(protocol::StandardIOReaderImpl{}.GetReader(),
                                                  protocol::StandardIOWriterImpl{}.GetWriter());
      return std::make_unique<Server>(cfg, std::move(transport));
    };

Server::Server(const config::PluginConfig& config, std::unique_ptr<ProtocolServer> server)
    : config_(config), server_(std::move(server)) {}

ErrorPtr Server::registerRoutes() {
  // The run key takes the longest to make: its generation (started at process start, or here
  // at the latest) runs while the agent's key is read.
  crypto::StartProcessRunKeyGeneration();

  auto agentService =
      agent::NewDefaultService(config_.AgentPath.ConfigPath, config_.AgentPath.KeyPasswordFile);
  if (!agentService) {
    return agentService.error();
  }
  auto runKey = crypto::ProcessRunKey();
  if (!runKey) {
    return runKey.error();
  }

  auto files = std::make_shared<FilesAdapter>();
  auto executor = std::make_shared<ExecutorAdapter>();
  auto conda = std::make_shared<CondaAdapter>(NewStandardConda(config_.Conda, files, executor));
  auto pipeline = rpa::NewExecutor(
      config_.Conda.Executor, std::make_shared<RunKeyAdapter>(std::move(*runKey)), conda, executor);
  pipeline_ = pipeline;

  // Every request refuses a deployment whose folders ordinary users can change.
  const FolderCheck check = [this] { return CheckConfiguredFolders(config_.Conda); };
  condaHandler_ = NewCondaHandler(conda, check);
  rpaHandler_ =
      NewRpaHandler(config_.BrokerPath, std::make_shared<AgentAdapter>(std::move(*agentService)),
                    std::make_shared<PipelineAdapter>(pipeline), check,
                    config::SizeSettingBytes(config_.Conda.Executor.MaxResponseSizeInMB,
                                             config::DefaultMaxResponseSizeInMB));
  routes_ = {
      protocol::Route{config_.PluginPath.RPAExecute,
                      [h = rpaHandler_](protocol::Request& r) { return h->Execute(r); }},
      protocol::Route{config_.PluginPath.Install,
                      [h = condaHandler_](protocol::Request& r) { return h->Install(r); }},
      protocol::Route{config_.PluginPath.Uninstall,
                      [h = condaHandler_](protocol::Request& r) { return h->Uninstall(r); }},
  };
  server_->RegisterRoutes({&routes_[0], &routes_[1], &routes_[2]});
  return nullptr;
}

protocol::Response createErrorResponse(std::string_view transactionID,
                                       protocol::ResponseStatus status, const ErrorPtr& err) {
  auto response = protocol::CreateErrorResponse(status, "", err);
  response.TransactionID = std::string(transactionID);
  log::PluginLog().Error(CurrentTransaction(), "Response Failure", "Response failure: Status %d",
                         status);
  return response;
}

ErrorPtr Server::handleRequest() {
  auto request = server_->ReceiveRequest();
  if (!request) {
    auto response = createErrorResponse("", 500, request.error());
    return server_->SendResponse(response);
  }

  const std::string requestID = request->Headers.GetKeyValue(protocol::HeaderRequestID);
  SetCurrentTransaction(requestID);
  const std::string txn = CurrentTransaction();
  log::PluginLog().Debug(txn, "ReceiveRequest: Status %+v", *request);

  if (request->Route != nullptr) {
    std::optional<protocol::Response> answer;
    try {
      auto [response, err] = request->Route->Handle(*request);
      if (err) {
        log::PluginLog().Error(txn, "Request Error", "Route handle error %+v", err->Text());
      }
      answer = std::move(response);
    } catch (const std::exception& e) {
      // Out of memory or a library's exception: the agent still gets an answer.
      answer.reset();
      answer = createErrorResponse(txn, 500, NewError(std::string("request failed: ") + e.what()));
    }
    return server_->SendResponse(*answer);
  }

  const std::string& id = requestID.empty() ? request->TransactionID : requestID;
  auto response = createErrorResponse(id, 404, NewError("ErrInvalidPluginPath"));
  return server_->SendResponse(response);
}

void Server::finishAfterResponse(std::chrono::seconds bound) {
  if (!pipeline_) {
    return;
  }
  const std::string txn = CurrentTransaction();
  if (ErrorPtr refused = CheckConfiguredFolders(config_.Conda)) {
    log::PluginLog().Debug(txn, "no sweep of the work folder: %v", refused);
    return;
  }
  pipeline_->FinishAfterResponse(std::chrono::steady_clock::now() + bound, txn);
}

ErrorPtr StartProcess(const config::PluginConfig& cfg, const std::function<void()>& closeOutput) {
  auto server = newServer(cfg);
  if (auto err = server->registerRoutes()) {
    return err;
  }
  auto err = server->handleRequest();
  if (closeOutput) {
    closeOutput();
  }
  server->finishAfterResponse(AfterResponseBound);
  if (!err && rpa::BotRunsInFlight() > 0) {
    // The response is out and nothing is left to report; the worker must not see the exit.
    EndProcess(0);
  }
  return err;
}

void EndProcess(int exitCode) {
  std::cout.flush();
  std::fflush(stdout);
  (void)log::PluginLog().Sync();
  std::cerr.flush();
  std::fflush(stderr);
  std::_Exit(exitCode);
}

} // namespace qrp::web
