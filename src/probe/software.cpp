/*
 * Recognises a file by its extension alone and turns it into an artifact record. The lower-cased
 * extension is looked up in a fixed table, and only a match leads to a metadata read, whose size
 * and modification time go into the record beside the table's texts. A caller that already holds
 * the metadata can use the lookup and the record builder directly.
 */
#include "probe/software.h"

#include "core/datetime.h"
#include "core/text.h"
#include "probe/walk.h"

namespace probe {

const std::array<BusinessArtifactSignature, 5> BUSINESS_ARTIFACT_SIGNATURES = {{
    {".qbw", "quickbooks_company", "QuickBooks company file",
     "Current QuickBooks Desktop data may support an approved export or connector review."},
    {".qbb", "quickbooks_backup", "QuickBooks backup",
     "Backup evidence is not an automation input; request a current approved export."},
    {".iif", "quickbooks_iif", "QuickBooks IIF exchange file",
     "A structured QuickBooks exchange workflow may be mapped after sample review."},
    {".qbo", "quickbooks_qbo", "QuickBooks bank-feed file",
     "Bank-feed exports may support reconciliation after account mapping is approved."},
    {".pst", "outlook_pst", "Outlook data file",
     "Email workflow evidence exists; mailbox access requires explicit consent and review."},
}};

// The pointer leads into the constant table, so the caller must not free it.
const BusinessArtifactSignature* find_business_artifact_signature(std::string_view lower_extension) {
  for (const auto& signature : BUSINESS_ARTIFACT_SIGNATURES) {
    // The comparison is exact: ".QBW" finds nothing unless the caller lower-cases it first.
    if (signature.extension == lower_extension) return &signature;
  }
  return nullptr;
}

core::ProbeBusinessArtifact make_business_artifact(const std::filesystem::path& path,
                                                   const BusinessArtifactSignature& signature, std::int64_t size_bytes,
                                                   const ::timespec& modified) {
  // The values are positional, so their order must follow the record's fields.
  return core::ProbeBusinessArtifact{path,
                                     std::string(signature.kind),
                                     std::string(signature.label),
                                     std::string(signature.implication),
                                     size_bytes,
                                     core::local_time_from_timespec(modified)};
}

std::optional<core::ProbeBusinessArtifact> detect_business_artifact(const std::filesystem::path& path) {
  const std::string name = core::path_text(path.filename());
  const auto* signature = find_business_artifact_signature(lower_name(core::file_extension(name)));
  // Leaving here spares files with other extensions the metadata read.
  if (signature == nullptr) return std::nullopt;
  const auto meta = file_metadata(path);
  if (!meta) return std::nullopt;
  return make_business_artifact(path, *signature, meta->size_bytes, meta->modified);
}

}  // namespace probe
