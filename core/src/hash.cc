#include "core/hash.h"

#include <openssl/evp.h>

#include "core/errors.h"

namespace core {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 digest failed");
  static const char* hex = "0123456789abcdef";
  std::string out(2 * len, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  return out;
}

std::string content_hash(const json& value) { return sha256_hex(to_canonical(value)); }

std::string content_hash16(const json& value) { return content_hash(value).substr(0, 16); }

}  // namespace core
