#include "probe/readers/expat_salt.h"

#include <random>

namespace probe {

unsigned long expat_hash_salt() {
  static const unsigned long salt = [] {
    std::random_device source;
    const unsigned long drawn = (static_cast<unsigned long>(source()) << 16U) ^ source();
    return drawn != 0 ? drawn : 1UL;  // zero means "none" to expat
  }();
  return salt;
}

}  // namespace probe
