// Opening a file for reading only when it is a regular file: the open cannot block on a FIFO and no
// byte of a device is read. Callers keep the one descriptor for all their reads, so the file checked
// is the file read even when it is replaced meanwhile.
#pragma once
#include <filesystem>

namespace probe {

struct RegularFileOpen {
  int fd = -1;               // open and blocking for reads when the file is regular; -1 otherwise
  int error = 0;             // errno of a failed open
  bool not_regular = false;  // it opened, but is a FIFO, socket, device or folder
};

RegularFileOpen open_regular_file(const std::filesystem::path& file);

}  // namespace probe
