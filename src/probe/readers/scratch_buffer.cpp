#include "probe/readers/scratch_buffer.h"

namespace probe {
namespace {

struct ThreadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  bool lent = false;
};

// Freed when the thread ends: the profiling threads end with the profiling.
thread_local ThreadBuffer thread_buffers[2];

}  // namespace

ScratchBuffer::ScratchBuffer(std::size_t bytes, ScratchUse use) : use_(use) {
  ThreadBuffer& shared = thread_buffers[static_cast<int>(use)];
  if (shared.lent) {
    own_ = std::make_unique_for_overwrite<char[]>(bytes);
    data_ = own_.get();
    return;
  }
  if (shared.size < bytes) {
    shared.data.reset();  // the old one first, so that the two are never held together
    shared.data = std::make_unique_for_overwrite<char[]>(bytes);
    shared.size = bytes;
  }
  shared.lent = true;
  borrowed_ = true;
  data_ = shared.data.get();
}

ScratchBuffer::~ScratchBuffer() {
  if (borrowed_) thread_buffers[static_cast<int>(use_)].lent = false;
}

}  // namespace probe
