#include "probe/sha256.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <stdexcept>

namespace probe {

Sha256Digest sha256(std::string_view bytes) {
  // One provider for the process: its hash objects may be made on any thread.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    return BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 ? opened : nullptr;
  }();
  Sha256Digest digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  const bool done =
      provider != nullptr && BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) >= 0 &&
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),  // NOLINT: the API takes no const
                     static_cast<ULONG>(bytes.size()), 0) >= 0 &&
      BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (!done) throw std::runtime_error("SHA-256 is unavailable from the system's cryptography provider");
  return digest;
}

}  // namespace probe
