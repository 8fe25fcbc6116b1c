// Fakes of the pipeline's neighbours for in-process tests: an encryptor whose "encryption" is
// the identity (a manifest is Base64 of its plaintext), a file manager working on the real
// disk with injectable failures, a home-folder finder and a bot run given as a function.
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

inline Result<std::string> readWhole(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in || std::filesystem::is_directory(p)) {
    return Fail(NewServiceError("FilesError", "failed to open file", NewError("open " + p)));
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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

class DiskFileManager final : public FileManager {
public:
  Result<std::string> ReadAndBase64DecodeFile(const std::string& p) override {
    auto data = readWhole(p);
    if (!data) {
      return Fail(NewServiceError("FilesError", "failed to read file", data.error()));
    }
    auto raw = Base64Decode(*data);
    if (!raw) {
      return Fail(NewServiceError("FilesError", "failed to decode base64", raw.error()));
    }
    return *raw;
  }
  Result<std::string> ReadAndBase64EncodeFile(const std::string& p) override {
    if (failReadOf == path::Base(p)) {
      return Fail(NewServiceError("FilesError", "failed to read file", NewError("injected")));
    }
    auto data = readWhole(p);
    if (!data) {
      return Fail(NewServiceError("FilesError", "failed to read file", data.error()));
    }
    return Base64Encode(*data);
  }
  ErrorPtr ValidateMD5Hash(const std::string& p, const std::string& expected) override {
    auto data = readWhole(p);
    if (!data) {
      return data.error();
    }
    std::string want;
    for (char c : expected) {
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
        want.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
    }
    if (MD5Hex(*data) != want) {
      return NewServiceError("FilesError", "failed to validate file hash",
                             NewError("Checksum validation failed"));
    }
    return nullptr;
  }
  ErrorPtr WriteFile(const std::string& dir, const std::string& name,
                     const std::string& content) override {
    if (failWriteOf == name) {
      return NewServiceError("FilesError", "failed to create file", NewError("injected"));
    }
    auto raw = Base64Decode(content);
    if (!raw) {
      return NewServiceError("FilesError", "failed to decode base64", raw.error());
    }
    std::ofstream out(path::Join({dir, name}), std::ios::binary | std::ios::trunc);
    out << *raw;
    return out ? nullptr : NewServiceError("FilesError", "failed to create file", nullptr);
  }
  ErrorPtr IsDirectoryExist(const std::string& p) override {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return ec ? NewError(ec.message()) : nullptr;
  }

  std::string failWriteOf; // file name whose WriteFile fails
  std::string failReadOf;  // file name whose ReadAndBase64EncodeFile fails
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
  ErrorPtr Execute(const Context& ctx, const std::string& transaction, const std::string& workDir,
                   const std::string& executionContext,
                   const std::shared_ptr<task::ExecutionDetails>& details,
                   const std::vector<std::string>& args) override {
    BotCall call{transaction, workDir, executionContext, args};
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
    }
    return behaviour ? behaviour(ctx, call, details) : nullptr;
  }
  std::vector<BotCall> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  Behaviour behaviour;
  std::mutex mu;
  std::vector<BotCall> calls;
};

} // namespace qrp::rpa::fakes
