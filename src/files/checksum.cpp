#include "files/checksum.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/format.h"
#include "base/trim.h"
#include "log/log.h"
#include "log/registry.h"

namespace qrp::checksum {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The hexadecimal digest of everything `in` yields, streamed through a fixed buffer.
Result<std::string> digest(const EVP_MD* md, Reader& in) {
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return Fail(NewError("digest initialisation failed"));
  }
  std::array<char, std::size_t{64} * 1024> buf{};
  for (;;) {
    auto n = in.Read(buf);
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      break;
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    return Fail(NewError("digest finalisation failed"));
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(std::size_t{2} * len);
  for (unsigned int i = 0; i < len; ++i) {
    text += hex[out[i] >> 4];
    text += hex[out[i] & 0xf];
  }
  return text;
}

class DigestService : public Service {
public:
  explicit DigestService(const EVP_MD* md) : md_(md) {}
  Result<std::string> Calculate(Reader& in) const override { return digest(md_, in); }

  std::pair<bool, ErrorPtr> Validate(Reader& in, std::string_view expected) const override {
    auto calculated = Calculate(in);
    if (!calculated) {
      return {false, Errorf("Checksum cannot be Calculated from downloaded component, Err : %w",
                            calculated.error())};
    }
    if (matches(*calculated, expected)) {
      return {true, nullptr};
    }
    return {false, mismatch(*calculated, expected)};
  }

protected:
  virtual bool matches(std::string_view calculated, std::string_view expected) const = 0;
  virtual ErrorPtr mismatch(const std::string& calculated, std::string_view expected) const = 0;

private:
  const EVP_MD* md_;
};

class md5Impl final : public DigestService {
public:
  md5Impl() : DigestService(EVP_md5()) {}

protected:
  bool matches(std::string_view calculated, std::string_view expected) const override {
    return equalFold(TrimSpace(calculated), TrimSpace(expected));
  }
  ErrorPtr mismatch(const std::string&, std::string_view) const override {
    return ErrChecksumValidationFailed;
  }
};

// SHA-1 and SHA-256: no trimming, and a mismatch is traced.
class ShaService : public DigestService {
public:
  explicit ShaService(const EVP_MD* md) : DigestService(md) {}

protected:
  bool matches(std::string_view calculated, std::string_view expected) const override {
    return equalFold(calculated, expected);
  }
  ErrorPtr mismatch(const std::string& calculated, std::string_view expected) const override {
    log::Get()->Trace("",
                      "Invalid CheckSum :- Calculated checksum : %s & downloaded file "
                      "checksum : %s",
                      calculated, expected);
    return ErrChecksumInvalid;
  }
};

class sha1Impl final : public ShaService {
public:
  sha1Impl() : ShaService(EVP_sha1()) {}
};

class sha256Impl final : public ShaService {
public:
  sha256Impl() : ShaService(EVP_sha256()) {}
};

class none final : public Service {
public:
  Result<std::string> Calculate(Reader&) const override { return std::string(); }
  std::pair<bool, ErrorPtr> Validate(Reader&, std::string_view) const override {
    return {true, nullptr};
  }
};

} // namespace

std::string MarshalJSON(const Type& t) {
  return t.value;
}

Type UnmarshalJSON(std::string_view raw) {
  std::string text(TrimSpace(raw));
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const Type* t : {&MD5, &SHA1, &SHA256}) {
    if (text == t->value) {
      return *t;
    }
  }
  return None;
}

void to_json(nlohmann::json& j, const Type& t) {
  j = t.Name;
}

void from_json(const nlohmann::json& j, Type& t) {
  t = UnmarshalJSON(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<const Service*> GetService(const Type& t) {
  static const md5Impl md5;
  static const sha1Impl sha1;
  static const sha256Impl sha256;
  static const none noDigest;
  if (t == MD5)
    return &md5;
  if (t == SHA1)
    return &sha1;
  if (t == SHA256)
    return &sha256;
  if (t == None)
    return &noDigest;
  return Fail(ErrUnsupportedChecksumType);
}

} // namespace qrp::checksum
