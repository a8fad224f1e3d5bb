#include "probe/report_folder.h"

#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "probe/artifacts.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CHOOSE_ANOTHER_FOLDER = " Choose a folder you can write with --out-dir.";

// The folder as the user can find it: absolute, but not resolved, so it reads as typed.
std::string folder_text(const fs::path& folder) {
  std::error_code error;
  const fs::path absolute = fs::absolute(folder, error);
  return core::path_text(error ? folder : absolute);
}

void create_report_folder(const fs::path& out_dir) {
  if (out_dir.empty()) {
    throw core::ReportFolderError("No report folder was given: --out-dir is empty." +
                                  std::string(CHOOSE_ANOTHER_FOLDER));
  }
  std::error_code error;
  fs::create_directories(out_dir, error);
  if (!error) return;
  const std::string folder = folder_text(out_dir);
  if (fs::exists(out_dir)) {
    throw core::ReportFolderError("The report folder " + folder + " is a file, not a folder." +
                                  std::string(CHOOSE_ANOTHER_FOLDER));
  }
  throw core::ReportFolderError("Cannot create the report folder " + folder + ": " + error.message() + "." +
                                std::string(CHOOSE_ANOTHER_FOLDER));
}

std::unique_ptr<core::FileLock> lock_report_folder(const fs::path& out_dir) {
  try {
    return std::make_unique<core::FileLock>(out_dir / REPORT_FOLDER_LOCK_NAME, REPORT_FOLDER_LOCK_WAIT);
  } catch (const core::LockTimeoutError&) {
    throw core::ReportFolderError("Another scan is writing to " + folder_text(out_dir) +
                                  "; wait for it to finish or choose another --out-dir.");
  } catch (const fs::filesystem_error& failure) {
    throw core::ReportFolderError("Cannot write the report folder " + folder_text(out_dir) + ": " +
                                  failure.code().message() + "." + std::string(CHOOSE_ANOTHER_FOLDER));
  }
}

// The file names of the eleven reports.
std::vector<std::string> report_file_names(const ProbeAssessmentArtifacts& artifacts) {
  return {artifacts.findings_path.filename().string(),
          artifacts.assessment_path.filename().string(),
          artifacts.tree_path.filename().string(),
          artifacts.benchmark_aggregate_path.filename().string(),
          artifacts.redacted_findings_path.filename().string(),
          artifacts.discovery_pack_manifest_path.filename().string(),
          artifacts.summary_markdown_path.filename().string(),
          artifacts.summary_html_path.filename().string(),
          artifacts.view_discovery_path.filename().string(),
          artifacts.presentation_html_path.filename().string(),
          artifacts.automation_surface_report_path.filename().string()};
}

}  // namespace

ReportFolder::ReportFolder(const fs::path& out_dir) : path_(out_dir) {
  create_report_folder(out_dir);
  lock_ = lock_report_folder(out_dir);
  std::error_code error;
  resolved_ = fs::canonical(out_dir, error);
  if (error) resolved_ = fs::absolute(out_dir);
  // With the lock held, no other scan is writing here: every temporary file beside a report is
  // what an interrupted run left, however young, and so is one beside the lock (a scan waiting for
  // the lock makes a new one at each try).
  const auto names = report_file_names(artifact_paths(out_dir));
  std::vector<std::string_view> name_views(names.begin(), names.end());
  name_views.push_back(REPORT_FOLDER_LOCK_NAME);
  core::remove_leftover_temporaries(out_dir, name_views);
}

}  // namespace probe
