// Fakes and helpers for the handler and dispatcher tests.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "protocol/message.h"
#include "protocol/stream.h"
#include "web/conda_handler.h"
#include "web/rpa_handler.h"

namespace qrp::web::fakes {

// Decrypts by lookup: known texts give their plaintext, anything else fails the way a wrong
// key does.
class FakeAgent final : public Agent {
public:
  Result<std::string> Decrypt(std::string text) const override {
    ++calls;
    if (auto it = plain.find(text); it != plain.end()) {
      return it->second;
    }
    return Fail(NewServiceError("CryptoManagerError", "failed to decrypt with OAEP",
                                NewError("crypto/rsa: decryption error")));
  }
  std::map<std::string, std::string> plain;
  mutable int calls = 0;
};

class FakeExecutor final : public BotPipeline {
public:
  using Behaviour = std::function<Result<task::ExecutionOutput>(
      task::TaskInput&, const std::shared_ptr<task::ExecutionDetails>&)>;
  Result<task::ExecutionOutput>
  Run(const Context&, const std::string& transaction, task::TaskInput& task,
      const std::shared_ptr<task::ExecutionDetails>& details) override {
    lastTransaction = transaction;
    lastTask = task;
    ++calls;
    return behaviour ? behaviour(task, details) : task::ExecutionOutput{};
  }
  Behaviour behaviour;
  std::string lastTransaction;
  task::TaskInput lastTask;
  int calls = 0;
};

class FakeConda final : public Conda {
public:
  ErrorPtr Install(std::string_view txn) override {
    installTxn = std::string(txn);
    return installErr;
  }
  ErrorPtr Uninstall(std::string_view txn) override {
    uninstallTxn = std::string(txn);
    return uninstallErr;
  }
  ErrorPtr installErr, uninstallErr;
  std::string installTxn, uninstallTxn;
};

// A body that fails when read, and counts reads.
class BrokenBody final : public protocol::Reader {
public:
  Result<std::size_t> Read(std::span<char>) override {
    ++reads;
    return Fail(NewError("unexpected EOF"));
  }
  int reads = 0;
};

inline std::string BodyOf(protocol::Response& r) {
  if (!r.Body) {
    return {};
  }
  return protocol::ReadAll(*r.Body).value_or("<unreadable>");
}

inline protocol::Request NewRequest(const std::string& requestID = "req-1") {
  auto r = protocol::NewRequest();
  if (!requestID.empty()) {
    r.Headers.SetKeyValue(protocol::HeaderRequestID, requestID);
  }
  return r;
}

} // namespace qrp::web::fakes
