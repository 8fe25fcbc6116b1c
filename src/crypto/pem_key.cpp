#include "crypto/pem_key.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "base/trim.h"

namespace qrp::crypto {
namespace {

constexpr const char* Code = "CryptoManagerError";
constexpr const char* DecodeMessage = "failed to decode PEM block containing private key";
constexpr const char* DecryptMessage = "failed to decrypt PEM block containing private key";
constexpr const char* ParseMessage = "failed to parse private key from PEM block";

constexpr std::array<std::string_view, 5> Ciphers = {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC",
                                                     "AES-192-CBC", "AES-256-CBC"};

// Single DES lives in OpenSSL 3's legacy provider; the default provider stays available. The
// provider is unloaded again at exit, before OpenSSL's own clean-up (this static is made after
// OpenSSL's initialisation), so that nothing of it is left behind.
void loadLegacyCiphers() {
  struct Legacy {
    OSSL_PROVIDER* provider = nullptr;
    Legacy() {
      provider = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
      if (provider == nullptr) {
        ERR_clear_error(); // DES-CBC keys then fail to decrypt; the other ciphers still work
      }
    }
    ~Legacy() {
      if (provider != nullptr) {
        OSSL_PROVIDER_unload(provider);
      }
    }
  };
  OPENSSL_init_crypto(0, nullptr);
  static const Legacy legacy;
}

// What PEM_read_bio hands out, released (and the key material wiped) on every path.
struct PemParts {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ~PemParts() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) {
      OPENSSL_cleanse(data, static_cast<std::size_t>(len));
      OPENSSL_free(data);
    }
  }
};

// A PEM line without the blanks and tabs at its ends, nor the CR of a CRLF line break.
std::string_view trimLine(std::string_view line) {
  return TrimSpace(line, " \t\r");
}

// The value of the last "DEK-Info" header line, if any.
std::optional<std::string> dekInfo(std::string_view headers) {
  std::optional<std::string> value;
  while (!headers.empty()) {
    const auto eol = headers.find('\n');
    const std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && trimLine(line.substr(0, colon)) == "DEK-Info") {
      value = std::string(trimLine(line.substr(colon + 1)));
    }
  }
  return value;
}

int passwordCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* password = static_cast<const std::string_view*>(u);
  if (password->size() > static_cast<std::size_t>(size)) {
    return -1;
  }
  std::memcpy(buf, password->data(), password->size());
  return static_cast<int>(password->size());
}

// OpenSSL's reader takes an encrypted block only with a blank line after its headers and Base64
// lines of exactly 64 characters; key files re-wrapped by an editor or another tool (76-column
// lines, one long line, no blank line) are common and carry the same key. The block is written
// out again in that form; everything around it stays as it was, so the checks on what precedes
// and follows the block still see the original text. A text without a complete block is
// returned unchanged and fails where it did.
std::string canonicalBlock(std::string_view pem) {
  const auto lineAt = [&](std::size_t start) {
    const auto eol = pem.find('\n', start);
    return pem.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
  };
  const auto nextLine = [&](std::size_t start) {
    const auto eol = pem.find('\n', start);
    return eol == std::string_view::npos ? pem.size() : eol + 1;
  };
  std::size_t begin = 0;
  while (begin < pem.size() && !lineAt(begin).starts_with("-----BEGIN ")) {
    begin = nextLine(begin);
  }
  if (begin >= pem.size()) {
    return std::string(pem);
  }
  std::string headers;
  std::string base64;
  bool inHeaders = true;
  for (std::size_t at = nextLine(begin); at < pem.size(); at = nextLine(at)) {
    const std::string_view line = trimLine(lineAt(at));
    if (line.starts_with("-----END ")) {
      std::string out(pem.substr(0, begin));
      out.append(trimLine(lineAt(begin))).append("\n").append(headers);
      if (!headers.empty()) {
        out += '\n';
      }
      for (std::size_t i = 0; i < base64.size(); i += 64) {
        out.append(base64, i, 64).append("\n");
      }
      out.append(pem.substr(at));
      return out;
    }
    if (inHeaders && line.find(':') != std::string_view::npos) {
      headers.append(line).append("\n");
      continue;
    }
    inHeaders = false;
    for (char c : line) {
      if (c != ' ' && c != '\t') {
        base64 += c;
      }
    }
  }
  return std::string(pem);
}

ErrorPtr decryptError(ErrorPtr cause) {
  ERR_clear_error();
  return NewServiceError(Code, DecryptMessage, std::move(cause));
}

// Decrypts parts.data in place, shortening parts.len to the plaintext.
ErrorPtr decryptBlock(PemParts& parts, std::string_view password) {
  auto dek = dekInfo(parts.header != nullptr ? parts.header : "");
  if (!dek) {
    return decryptError(NewError("pem: no DEK-Info header in block"));
  }
  const auto comma = dek->find(',');
  if (comma == std::string::npos) {
    return decryptError(NewError("pem: malformed DEK-Info header"));
  }
  const std::string_view mode = std::string_view(*dek).substr(0, comma);
  const std::string_view hexIV = std::string_view(*dek).substr(comma + 1);
  if (std::find(Ciphers.begin(), Ciphers.end(), mode) == Ciphers.end()) {
    return decryptError(NewError("pem: unknown encryption mode " + std::string(mode)));
  }

  // OpenSSL wants the Proc-Type line before DEK-Info; the block's own lines may come in any
  // order, so hand it the two lines in canonical form.
  std::string canonical = "Proc-Type: 4,ENCRYPTED\nDEK-Info: " + *dek + "\n";
  EVP_CIPHER_INFO info{};
  if (PEM_get_EVP_CIPHER_INFO(canonical.data(), &info) != 1 || info.cipher == nullptr ||
      hexIV.size() != 2 * static_cast<std::size_t>(EVP_CIPHER_get_iv_length(info.cipher))) {
    return decryptError(NewError("pem: bad initialisation vector"));
  }

  loadLegacyCiphers();
  std::string_view pw = password;
  if (PEM_do_header(&info, parts.data, &parts.len, passwordCallback, &pw) != 1) {
    return decryptError(NewError("pem: decryption failed (wrong password or damaged data)"));
  }
  return nullptr;
}

} // namespace

Result<PKeyPtr> getPrivateKeyFromPEM(std::string_view pem, std::string_view password) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail(NewServiceError(Code, DecodeMessage, NewError(DecodeMessage)));
  }
  const std::string canonical = canonicalBlock(pem);
  if (canonical.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail(NewServiceError(Code, DecodeMessage, NewError(DecodeMessage)));
  }
  BioPtr bio(BIO_new_mem_buf(canonical.data(), static_cast<int>(canonical.size())));
  PemParts parts;
  if (!bio || PEM_read_bio(bio.get(), &parts.name, &parts.header, &parts.data, &parts.len) != 1 ||
      std::strcmp(parts.name, "RSA PRIVATE KEY") != 0 || BIO_ctrl_pending(bio.get()) != 0) {
    ERR_clear_error();
    return Fail(NewServiceError(Code, DecodeMessage, NewError(DecodeMessage)));
  }

  if (auto err = decryptBlock(parts, password)) {
    return Fail(err);
  }

  const unsigned char* p = parts.data;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslDeleter<PKCS8_PRIV_KEY_INFO_free>> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, parts.len));
  if (!p8) {
    return Fail(NewServiceError(Code, ParseMessage, OpenSSLError("pkcs8: malformed key")));
  }
  PKeyPtr key = AdoptPKey(EVP_PKCS82PKEY(p8.get()));
  if (!key) {
    return Fail(NewServiceError(Code, ParseMessage, OpenSSLError("pkcs8: unusable key")));
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Fail(
        NewServiceError(Code, ParseMessage, NewError("pkcs8: private key is not an RSA key")));
  }
  return key;
}

} // namespace qrp::crypto
