// The few file operations behind atomic replacement and the lock file that each system does its own
// way: storage_posix.cpp and storage_windows.cpp.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core::storage_platform {

// Creates `path` exclusively for writing with `mode` (POSIX permissions; ignored on Windows). The
// descriptor, or -1 with errno set (EEXIST when the name is taken).
int create_exclusive(const std::filesystem::path& path, unsigned mode);
// Writes all of `data`; errno of a failed write, 0 when done.
int write_all(int fd, std::string_view data);
// Makes what was written reach the device; errno of a failure, 0 when done.
int sync_to_device(int fd);
// Closes the descriptor; errno of a failure, 0 when done.
int close_file(int fd);
// Renames `from` over `to`, replacing it in one step; throws std::filesystem::filesystem_error.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes `path` without throwing; for the interrupt watcher, so nothing that allocates.
void delete_quietly(const std::filesystem::path::value_type* path);

// This process's id as the lock file holds it: decimal digits and a line feed.
std::string process_id_line();

// The holder's process id that a lock file's text names (at most nine digits and a line feed), or
// nothing when it names none yet.
std::optional<unsigned long> lock_holder_id(std::string_view text);

// A lock file without an id is taken for stale once it is this old: its holder died between creating
// and writing it (only where a lock file is created in two steps).
inline constexpr auto EMPTY_LOCK_STALE_AGE = std::chrono::minutes(1);

// Whether lock files are made by linking a complete temporary file under the lock's name; where not
// (Windows), in one exclusive create and then written.
#ifdef _WIN32
inline constexpr bool LOCKS_BY_HARD_LINK = false;
#else
inline constexpr bool LOCKS_BY_HARD_LINK = true;
#endif

// Links `existing` under the new name `link`, which must not exist; errno of a failure, 0 when done.
// Not called where LOCKS_BY_HARD_LINK is false.
int hard_link(const std::filesystem::path& existing, const std::filesystem::path& link);

// Deletes the lock file at `lock_path` if its holder is gone; true when the lock file may have
// changed, so that creating it is worth another try at once.
bool take_over_stale_lock(const std::filesystem::path& lock_path);

}  // namespace core::storage_platform
