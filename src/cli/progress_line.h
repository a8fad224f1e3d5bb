// A live one-line progress indication for long scans. It appears only on a terminal, only once the scan has
// run for a while, writes nothing to standard output, and erases itself when the scan ends.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace cli {

// "Scanning: 1,234 folders walked, 56 sources profiled"
std::string progress_text(std::uint64_t folders_walked, std::uint64_t sources_profiled);

// What a live line shows at its n-th redraw.
using LiveText = std::function<std::string(std::size_t redraw)>;

// The scan's counters as progress_text puts them.
std::string scan_progress_text(std::size_t redraw);

// A turning spinner frame and the label, in cyan when `styled`: "⠹ Scanning system...".
LiveText spinner_text(std::string label, bool styled);

// While alive, redraws `text` on `fd` a few times a second, starting after `delay`, when `fd` is a terminal
// (and TERM is not "dumb"). Resets the scan's counters on construction. One line at a time.
class ProgressLine {
 public:
  explicit ProgressLine(int fd = STDERR_FILENO, std::chrono::milliseconds delay = std::chrono::milliseconds(1000),
                        LiveText text = scan_progress_text);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  friend void erase_progress_line();
  friend void clear_for_console_line();
  void clear_for_line();
  void run(std::chrono::milliseconds delay);
  void draw(const std::string& text) const;
  void erase_for_good();

  int fd_;
  LiveText text_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::thread ticker_;
};

// Erases the progress line now, if one is showing, and keeps it from being drawn again: for a process that ends
// while it shows. Safe from any thread.
void erase_progress_line();

}  // namespace cli
