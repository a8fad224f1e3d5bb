// The report folder of a run: created, locked against other scans and cleared of what interrupted
// runs left, before anything is scanned.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/storage.h"

namespace probe {

// The lock file in a report folder, held by the run that writes the folder.
inline constexpr std::string_view REPORT_FOLDER_LOCK_NAME = ".oskel-scan.lock";
// How long a run waits for another one to finish writing the same report folder.
inline constexpr std::chrono::seconds REPORT_FOLDER_LOCK_WAIT{5};

// A run's report folder, ready for its writes and held against every other scan while the object
// lives: created with its parents, locked (REPORT_FOLDER_LOCK_NAME, taken over from a scan that
// died, waited for at most REPORT_FOLDER_LOCK_WAIT while another scan writes), and cleared of the
// temporary files that interrupted runs left beside the reports. Holding the lock proves that the
// folder can be written, before any scanning starts. Throws core::ReportFolderError with a
// sentence naming the folder, what failed and what to do.
class ReportFolder {
 public:
  explicit ReportFolder(const std::filesystem::path& out_dir);

  const std::filesystem::path& path() const { return path_; }  // as given
  // Absolute with links resolved: the folder the walks leave out when it lies inside the root.
  const std::filesystem::path& resolved() const { return resolved_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path resolved_;
  std::unique_ptr<core::FileLock> lock_;
};

}  // namespace probe
