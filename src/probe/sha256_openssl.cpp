#include "probe/sha256.h"

#include <openssl/evp.h>

#include <memory>

namespace probe {

Sha256Digest sha256(std::string_view bytes) {
  // One fetched digest and one context per thread: looking the digest up afresh for every call cost
  // more than the hashing itself, and a large tree has a hundred thousand path components.
  thread_local const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                             &EVP_MD_free);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                     &EVP_MD_CTX_free);
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestInit_ex2(context.get(), fetched ? fetched.get() : EVP_sha256(), nullptr);
  EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  return digest;
}

}  // namespace probe
