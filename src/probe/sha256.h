// SHA-256 from the system's own provider: OpenSSL's libcrypto on Linux and macOS (sha256_openssl.cpp),
// Windows' CNG (sha256_windows.cpp).
#pragma once
#include <array>
#include <string_view>

namespace probe {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

}  // namespace probe
