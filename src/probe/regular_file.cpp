/*
 * Opens a file for reading and returns its descriptor once fstat on it shows a regular file.
 */
#include "probe/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace probe {

RegularFileOpen open_regular_file(const std::filesystem::path& file) {
  // O_NONBLOCK serves the open alone and is cleared before success is returned.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {-1, errno, false};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {-1, 0, true};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {fd, 0, false};
}

}  // namespace probe
