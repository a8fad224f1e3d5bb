// One random hash salt for every expat parser of the process.
#pragma once

namespace probe {

// Expat draws a fresh salt from the system for each parser that has none, a system call per package
// part; one drawn at first use keeps the protection against crafted hash collisions without it.
unsigned long expat_hash_salt();

}  // namespace probe
