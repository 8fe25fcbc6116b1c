// Fakes of the pipeline's neighbours for in-process tests: an encryptor whose "encryption" is
// the identity (a manifest is Base64 of its plaintext), a home-folder finder and a bot run
// given as a function.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/path.h"
#include "rpa/collaborators.h"

namespace qrp::rpa::fakes {

inline std::string MD5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

class IdentityEncryptor final : public Encryptor {
public:
  Result<std::string> Decrypt(std::string_view ciphertext) const override {
    if (failDecrypt) {
      return Fail(NewServiceError("CryptoManagerError", "failed to decrypt with OAEP",
                                  NewError("decryption error")));
    }
    return std::string(ciphertext);
  }
  std::string GetRSAPublicPem() const override { return pem; }

  std::string pem = "-----BEGIN RSA PUBLIC KEY-----\nTEST\n-----END RSA PUBLIC KEY-----\n";
  bool failDecrypt = false;
};

class FakeHome final : public CommandExecutor {
public:
  Result<std::string> GetHomeDir(const Context&) override {
    ++calls;
    if (fail) {
      return Fail(NewServiceError("ExecutorError", "failed to run user context command",
                                  NewError("no active session")));
    }
    return home;
  }
  std::string home;
  bool fail = false;
  std::atomic<int> calls = 0;
};

// One Execute call as the fake saw it.
struct BotCall {
  std::string transaction, workDir, executionContext;
  std::vector<std::string> args;
};

class FakeConda final : public Conda {
public:
  using Behaviour = std::function<ErrorPtr(const Context&, const BotCall&,
                                           const std::shared_ptr<task::ExecutionDetails>&)>;
  ErrorPtr Execute(const Context& ctx, const std::string& transaction, files::Folder work,
                   const std::string& executionContext,
                   const std::shared_ptr<task::ExecutionDetails>& details,
                   const std::vector<std::string>& args) override {
    BotCall call{transaction, work.Path(), executionContext, args};
    // A real run lets go of the folder once the bot's process has started.
    work = files::Folder();
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
    }
    if (startsAtOnce && details) {
      details->MarkScript(task::ExecutionDetails::ScriptPoint::Started);
    }
    return behaviour ? behaviour(ctx, call, details) : nullptr;
  }
  std::vector<BotCall> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  Behaviour behaviour;
  // The script starts as Execute is called (its environment ready, the lock free); when false
  // the behaviour marks the start itself, or never.
  bool startsAtOnce = true;
  std::mutex mu;
  std::vector<BotCall> calls;
};

} // namespace qrp::rpa::fakes
