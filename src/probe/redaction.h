// The shareable forms of what a scan finds: one-way short hashes in place of path components and
// sheet names.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/models.h"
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

// A copy with the root, every entry path and every skip path redacted and `redacted` set; kinds,
// depths, sizes, times, reasons and all counts are kept.
core::ProbeDirectoryInventory redact_inventory(const core::ProbeDirectoryInventory& inventory);
// One entry and one skip of the tree as the redacted findings show them (what redacted_member gives
// for each item of the tree): the path redacted, and an entry's time left out.
core::ProbeTreeEntry shareable_tree_entry(const core::ProbeTreeEntry& entry);
core::ProbeTreeSkip shareable_tree_skip(const core::ProbeTreeSkip& skip);

// One object per source with exactly "path" (redacted), "file_type", "role", "score", "readiness"
// and "reasons".
core::Json redact_ranked_sources(const std::vector<core::ProbeRankedSource>& sources);

// The shareable twin of a findings document: the same members in the same order, with every path
// component and sheet name hashed, the text around template placeholders dropped, and every column
// header that is not plainly a header (shareable_header.h) replaced by a "<column:N>" label, in the
// column facts, the source profiles and the schema comparisons alike. Items of
// rebuilt lists that are not objects are dropped; missing members become empty text, 0 or empty
// lists. The tree is read back without modification times, so its entries carry null there.
core::Json redacted_payload(const core::Json& findings);

// The members of every redacted findings document, in their order.
inline constexpr std::string_view REDACTED_MEMBERS[] = {
    "schema",
    "schema_version",
    "status",
    "scanned_at",
    "redacted",
    "source_policy",
    "root",
    "tree",
    "data_sources",
    "invoice_templates",
    "logo_files",
    "business_artifacts",
    "columns",
    "template_placeholders",
    "source_profiles",
    "schema_comparisons",
    "ranked_sources",
    "opportunities",
    "findings",
    "warnings",
    "errors",
    "total_scanned",
};

// The most bytes the redacted findings may take: the upload sends no larger document (the funnel's
// MAX_REDACTED_JSON_BYTES, held equal where both are known). The scan writes its redacted twin within
// it, cutting the twin's longest lists where they do not fit; the local findings keep everything.
inline constexpr std::size_t REDACTED_FINDINGS_MAX_BYTES = 700'000;

// The end of each warning that names a list of the redacted twin cut to fit that bound, as in
// "Redacted inventory cut to 2231 of 20000 entries to fit the upload bound.".
inline constexpr std::string_view SHAREABLE_CUT_NOTE_END = " to fit the upload bound.";

// One member of the redacted twin, from the findings member of the same key (null when the findings
// lack it). The list members map each item on its own, so a list may be redacted a slice at a time.
core::Json redacted_member(std::string_view key, const core::Json* value);

// Reads a stored findings document and returns it when it is fit for a support upload; throws
// core::ProbeArtifactError naming the first failed check. Failures to read the file, text that is
// not UTF-8 among them, propagate as they are.
core::Json load_redacted_probe_artifact(const std::filesystem::path& path);

}  // namespace probe
