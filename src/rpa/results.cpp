#include "rpa/results.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "base/base64.h"
#include "base/format.h"
#include "base/transaction.h"
#include "base/trim.h"
#include "files/checksum.h"
#include "log/log.h"

namespace qrp::rpa {
namespace {

constexpr std::string_view kCode = "CondaExecutionError";

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

using Clock = std::chrono::steady_clock;

// Reading a held file for its check: by the deadline, and never past the size it had when it
// was opened (a file that grows meanwhile is not the file that was measured).
class CheckReader final : public checksum::Reader {
public:
  CheckReader(files::HeldFile& file, std::uint64_t size, Clock::time_point deadline)
      : file_(file), left_(size), deadline_(deadline) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (Clock::now() > deadline_) {
      return Fail(WrapError("read " + file_.Path() + ": " + files::ErrReadDeadline()->Text(),
                            files::ErrReadDeadline()));
    }
    auto n = file_.Read(buf);
    if (n && *n > left_) {
      return Fail(NewError("read " + file_.Path() + ": the file grew while it was checked"));
    }
    if (n) {
      left_ -= *n;
    }
    return n;
  }

private:
  files::HeldFile& file_;
  std::uint64_t left_;
  Clock::time_point deadline_;
};

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string lowerTrimmed(std::string_view digest) {
  digest = TrimSpace(digest);
  std::string out(digest);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A verified result file as the answer reads it: exactly the bytes it had when it was checked,
// its digest taken again on the way; a file that ends early, grows or was changed fails the read.
class HeldResult final : public task::FileSource {
public:
  HeldResult(files::HeldFile file, std::uint64_t size, std::string_view digest)
      : file_(std::move(file)), size_(size), digest_(lowerTrimmed(digest)), md5_(EVP_MD_CTX_new()) {
  }

  std::uint64_t Size() const override { return size_; }

  ErrorPtr Rewind() override {
    read_ = 0;
    started_ = false;
    finished_ = false;
    return file_.Rewind();
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (!started_) {
      started_ = true;
      if (!md5_ || EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr) != 1) {
        return Fail(NewError("read " + file_.Path() + ": no MD5 digest context"));
      }
    }
    if (read_ == size_) {
      if (!finished_) {
        finished_ = true;
        if (auto err = finish()) {
          return Fail(err);
        }
      }
      return std::size_t{0};
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - read_));
    auto n = file_.Read(buf.first(want));
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      return Fail(
          Errorf("read %s: the file ended after %d of its %d bytes", file_.Path(), read_, size_));
    }
    EVP_DigestUpdate(md5_.get(), buf.data(), *n);
    read_ += *n;
    return *n;
  }

private:
  ErrorPtr finish() {
    // Nothing may follow the bytes that were checked.
    char extra = 0;
    auto more = file_.Read(std::span<char>(&extra, 1));
    if (!more) {
      return more.error();
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
    unsigned int len = 0;
    if (*more != 0 || EVP_DigestFinal_ex(md5_.get(), sum.data(), &len) != 1 ||
        Hex(std::span(sum.data(), len)) != digest_) {
      return NewError("read " + file_.Path() + ": the file was changed after its check");
    }
    return nullptr;
  }

  static std::string Hex(std::span<const unsigned char> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0xF]);
    }
    return out;
  }

  files::HeldFile file_;
  std::uint64_t size_;
  std::string digest_;
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> md5_;
  std::uint64_t read_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

} // namespace

std::map<std::string, std::string> outputHashesToMap(std::string_view plaintext) {
  std::map<std::string, std::string> out;
  for (auto piece : split(plaintext, ';')) {
    const auto parts = split(piece, ':');
    if (parts.size() == 2) {
      out[std::string(parts[0])] = std::string(parts[1]);
    }
  }
  return out;
}

Result<CollectedResults> readResults(const files::Folder& output, const Encryptor& encryptor,
                                     const CollectLimits& limits) {
  auto manifestText = output.ReadFile(ManifestFileName, MaxManifestBytes, limits.deadline);
  if (!manifestText) {
    return Fail(NewServiceError(
        std::string(kCode), "failed to read meta crypt file",
        NewServiceError("FilesError", "failed to read file", manifestText.error())));
  }
  auto manifest = Base64Decode(*manifestText);
  if (!manifest) {
    return Fail(NewServiceError(
        std::string(kCode), "failed to read meta crypt file",
        NewServiceError("FilesError", "failed to decode base64", manifest.error())));
  }
  auto plaintext = encryptor.Decrypt(*manifest);
  if (!plaintext) {
    return Fail(NewServiceError(std::string(kCode), "failed to decrypt meta crypt file",
                                plaintext.error()));
  }

  static const auto md5 = checksum::GetService(checksum::MD5);
  const std::string txn = CurrentTransaction();
  const auto listed = outputHashesToMap(*plaintext);
  CollectedResults results;
  // Says why a listed file is left out: in the log and in the answer's error log.
  auto leaveOut = [&](const std::string& text) {
    log::PluginLog().Warn(txn, "%s", text);
    results.leftOut += text;
    results.leftOut += ' ';
  };
  for (const auto& [name, digest] : listed) {
    for (const std::string_view file : ResultFilesByPriority) {
      if (name != file && equalIgnoringCase(name, file)) {
        leaveOut(Sprintf("result file %s left out: the manifest lists it as %s, and names are "
                         "compared with their letter case",
                         file, name));
      }
    }
  }
  std::uint64_t left = limits.budgetBytes;
  for (const std::string_view file : ResultFilesByPriority) {
    const std::string name(file);
    const auto entry = listed.find(name);
    if (entry == listed.end()) {
      continue;
    }
    // The raw size whose Base64 still fits.
    const std::uint64_t fitting = left / 4 * 3;
    const bool budgetBinds = fitting < limits.maxResultFileBytes;
    // One open: the bytes whose digest is checked are the bytes returned, read again from the
    // same open file when the answer is written.
    std::uint64_t size = 0;
    auto held = output.OpenFile(name, budgetBinds ? fitting : limits.maxResultFileBytes, &size);
    if (!held) {
      if (budgetBinds && IsError(held.error(), files::ErrFileTooLarge())) {
        log::PluginLog().Warn(txn,
                              "result file %s left out: it does not fit into what is left of the "
                              "response's size limit (%d bytes as Base64)",
                              name, left);
        results.leftOut += Sprintf("result file %s left out: it does not fit into what is left of "
                                   "the response's size limit ",
                                   name);
        continue;
      }
      log::PluginLog().Debug(txn, "error while validating hash for file: %s", name);
      leaveOut(Sprintf("result file %s left out: %v", name, held.error()));
      continue;
    }
    CheckReader reader(*held, size, limits.deadline);
    if (auto [ok, err] = (*md5)->Validate(reader, entry->second); !ok || err) {
      log::PluginLog().Debug(txn, "error while validating hash for file: %s", name);
      if (IsError(err, checksum::ErrChecksumValidationFailed)) {
        leaveOut(Sprintf("result file %s left out: its MD5 digest is not the one the manifest "
                         "lists (the file was changed after the manifest was written)",
                         name));
      } else {
        leaveOut(Sprintf("result file %s left out: %v", name, err));
      }
      continue;
    }
    if (auto err = held->Rewind()) {
      leaveOut(Sprintf("result file %s left out: %v", name, err));
      continue;
    }
    left -= Base64Size(size);
    results.files[name] =
        task::OutputFile(std::make_shared<HeldResult>(std::move(*held), size, entry->second));
  }
  return results;
}

task::ExecutionOutput newExecutionOutput(CollectedResults results) {
  task::ExecutionOutput out;
  auto take = [&](std::string_view name, task::OutputFile& field) {
    if (auto it = results.files.find(std::string(name)); it != results.files.end()) {
      field = std::move(it->second);
    }
  };
  take("result.json", out.ExecutionMessages);
  take("Result.txt", out.Result);
  take("Error.txt", out.Error);
  out.LeftOut = std::move(results.leftOut);
  return out;
}

task::ExecutionOutput newExecutionOutput(std::map<std::string, std::string> files) {
  CollectedResults results;
  for (auto& [name, text] : files) {
    results.files[name] = task::OutputFile(std::move(text));
  }
  return newExecutionOutput(std::move(results));
}

} // namespace qrp::rpa
