// Files a dispatched batch's source spreadsheet out of the watched input folder: into the archive
// folder when every dispatch succeeded, into the error folder (with a JSON list of the failures)
// when any failed, always leaving a manifest of the batch in the archive folder.
#pragma once
#include <filesystem>
#include <span>

#include "core/invoicing.h"
#include "core/logger.h"
#include "dispatch/dispatcher.h"

namespace dispatch {

inline constexpr int MANIFEST_SCHEMA_VERSION = 1;

// Moves `batch.source_file` to "{stamp}_{name}" in `error_dir` when any of `results` failed, else in
// `archive_dir`, keeping its modification time and permission bits; writes "{stamp}_{stem}.error.json"
// into `error_dir` for a failed batch and "{stamp}_manifest.txt" into `archive_dir` in every case.
// The stamp is the local time to the microsecond and six random hex digits; no existing file is
// ever replaced (see available_path). Missing folders are created, `output_dir` included. An empty
// `results` means none were given: the manifest then carries no counts.
//
// The source is never lost, even to a kill at any moment: it is always whole in the watch folder or
// in its destination. Within one file system it is renamed; across file systems the copy is synced
// under a temporary name, renamed into place and its folder synced before the source is deleted.
// A source that cannot be deleted is logged and left; any other failure throws
// std::filesystem::filesystem_error, and a copy made before it stays. Events go to `logger`'s info
// operation (none: nothing is logged).
void archive_batch(const core::InvoiceBatch& batch, const std::filesystem::path& output_dir,
                   const std::filesystem::path& archive_dir, const std::filesystem::path& error_dir,
                   std::span<const DispatchResult> results = {}, const core::Logger* logger = nullptr);
void archive_batch(const core::QuoteBatch& batch, const std::filesystem::path& output_dir,
                   const std::filesystem::path& archive_dir, const std::filesystem::path& error_dir,
                   std::span<const DispatchResult> results = {}, const core::Logger* logger = nullptr);

// `path` when nothing exists there (a dangling link counts as something), else the first free one of
// "{stem}_1{suffix}", "{stem}_2{suffix}", ...
std::filesystem::path available_path(const std::filesystem::path& path);

}  // namespace dispatch
