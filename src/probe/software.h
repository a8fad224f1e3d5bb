// Accounting and mail data files recognised by their extension.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/models.h"

namespace probe {

struct BusinessArtifactSignature {
  std::string_view extension;
  std::string_view kind;
  std::string_view label;
  std::string_view implication;
};

extern const std::array<BusinessArtifactSignature, 5> BUSINESS_ARTIFACT_SIGNATURES;

// The signature for a lower-cased extension with its dot (".qbw"), or null.
const BusinessArtifactSignature* find_business_artifact_signature(std::string_view lower_extension);

// The artifact record from metadata already read (so a walk reads it once).
core::ProbeBusinessArtifact make_business_artifact(const std::filesystem::path& path,
                                                   const BusinessArtifactSignature& signature, std::int64_t size_bytes,
                                                   const ::timespec& modified);

// The artifact record when the lower-cased extension is a known signature and the file's metadata
// can be read (links followed); nothing otherwise.
std::optional<core::ProbeBusinessArtifact> detect_business_artifact(const std::filesystem::path& path);

}  // namespace probe
