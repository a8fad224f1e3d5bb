// The shareable forms of what a scan finds: one-way short hashes in place of path components and
// sheet names.
#pragma once
#include <string>
#include <string_view>

#include "core/paths.h"

namespace probe {

// The first 12 hex digits of the SHA-256 of the text's UTF-8 bytes ("abc" gives ba7816bf8f01).
std::string stable_hash(std::string_view value);

// Each path component becomes "<path:" + stable_hash(lower-cased component) + ">", the last one
// followed by its lower-cased extension; labels are joined with "/" on every platform; an empty
// path, "." or a bare root gives "<path:empty>".
std::string redact_path(std::string_view path, core::PathFlavour flavour = core::NATIVE_PATH_FLAVOUR);

// "<sheet:" + stable_hash(lower-cased name) + ">".
std::string sheet_label(std::string_view sheet_name);

}  // namespace probe
