#include "core/hash.h"

#include <openssl/evp.h>

#include "core/errors.h"

namespace core {

Sha256 sha256(std::string_view bytes) {
  // Looked up once and one context per thread: EVP_sha256() looks the
  // implementation up under a lock on every call, which runs hashing
  // hundreds of thousands of records on many threads would share.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  Sha256 digest;
  unsigned int len = 0;
  if (md == nullptr || context.ctx == nullptr || EVP_DigestInit_ex(context.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest.data(), &len) != 1 || len != digest.size()) {
    throw Error("SHA-256 digest failed");
  }
  return digest;
}

void append_hex(std::string& out, const Sha256& digest) {
  static const char* hex = "0123456789abcdef";
  char text[2 * sizeof(Sha256)];
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = hex[digest[i] >> 4];
    text[2 * i + 1] = hex[digest[i] & 15];
  }
  out.append(text, sizeof text);
}

std::string sha256_hex(std::string_view bytes) {
  std::string out;
  append_hex(out, sha256(bytes));
  return out;
}

std::string content_hash(const json& value) { return sha256_hex(to_canonical(value)); }

std::string content_hash16(const json& value) { return content_hash(value).substr(0, 16); }

}  // namespace core
