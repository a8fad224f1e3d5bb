// The read buffer of the file being read, lent by its thread. The readers' chunk buffers are larger
// than what glibc serves from its heap, so a fresh one per workbook part or CSV file would be mapped,
// faulted in and unmapped every time: on a tree of thousands of small sources that cost more than
// the reads themselves.
#pragma once
#include <cstddef>
#include <memory>

namespace probe {

// What the buffer holds: a chunk of the file being read, or a whole small file. Each thread keeps one
// buffer for each, since a whole workbook is held while its parts are read a chunk at a time.
enum class ScratchUse { CHUNK, WHOLE_FILE };

class ScratchBuffer {
 public:
  // At least `bytes` bytes, uninitialised: the thread's buffer for `use`, or a buffer of its own
  // while the thread's is lent out (a reader started inside another).
  explicit ScratchBuffer(std::size_t bytes, ScratchUse use = ScratchUse::CHUNK);
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer();

  char* data() const { return data_; }

 private:
  std::unique_ptr<char[]> own_;  // only when the thread's buffer was lent out
  char* data_ = nullptr;
  ScratchUse use_;
  bool borrowed_ = false;
};

}  // namespace probe
