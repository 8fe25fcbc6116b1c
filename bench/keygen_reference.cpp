// Reference program of the cold-request benchmark: starts, makes one RSA-2048 key (e = 65537)
// with OpenSSL the plain way, and ends. Every plugin run needs one such key, so this is the
// naive floor of a request. Exit code 1 when the generation fails.
#include <openssl/evp.h>
#include <openssl/rsa.h>

int main() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) {
    return 1;
  }
  EVP_PKEY_free(key);
  return 0;
}
