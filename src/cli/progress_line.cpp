/*
 * Redraws one terminal line from a background thread while its owner works, and takes it away on
 * request or at the end. The constructor starts the thread and registers the line in `showing`,
 * through which the log hook and erase_progress_line reach it. `showing_mutex` guards that pointer
 * and `mutex_` the drawing state; where both are held, `showing_mutex` is taken first.
 */
#include "cli/progress_line.h"

#include <cstdlib>
#include <string_view>

#include <fmt/color.h>

#include "core/logger.h"
#include "probe/progress.h"

namespace cli {
namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr std::string_view ERASE_LINE = "\r\x1b[K";

std::string with_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  // Walks from the right in signed arithmetic, so short numbers end the loop at once: 1234567 has
  // 7 digits, commas go in at 4 and then 1, giving 1,234,567; for 56 `at` starts at -1.
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

bool is_live_terminal(int fd) {
  const char* term = std::getenv("TERM");
  return isatty(fd) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

// One write per redraw, so the line never tears; a failed write only costs the indication.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// The line that is showing, if any; its owner leaves before it stops, under the same mutex.
std::mutex showing_mutex;
ProgressLine* showing = nullptr;

}  // namespace

std::string progress_text(std::uint64_t folders_walked, std::uint64_t sources_profiled) {
  return "Scanning: " + with_thousands(folders_walked) + " folders walked, " + with_thousands(sources_profiled) +
         " sources profiled";
}

// The console handler's hook (core/logger.h) while a line shows.
void clear_for_console_line();

std::string scan_progress_text(std::size_t /*redraw*/) {
  const auto& progress = probe::scan_progress();
  return progress_text(progress.folders_walked.load(std::memory_order_relaxed),
                       progress.sources_profiled.load(std::memory_order_relaxed));
}

LiveText spinner_text(std::string label, bool styled) {
  static constexpr std::string_view FRAMES[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  if (styled) label = fmt::format(fmt::fg(fmt::terminal_color::cyan), "{}", label);
  // The frame follows from the redraw number alone, so redraw 12 shows frame 2.
  return [label = std::move(label)](std::size_t redraw) {
    return std::string(FRAMES[redraw % std::size(FRAMES)]) + " " + label;
  };
}

ProgressLine::ProgressLine(int fd, std::chrono::milliseconds delay, LiveText text) : fd_(fd), text_(std::move(text)) {
  probe::scan_progress().reset();
  if (!is_live_terminal(fd_)) return;
  // Drawn without the lock, as the thread does not exist yet.
  if (delay.count() == 0) {  // shown at once, before the work starts
    draw(text_(0));
    drawn_ = true;
  }
  ticker_ = std::thread([this, delay] { run(delay); });
  const std::lock_guard lock(showing_mutex);
  showing = this;
  core::set_console_line_hook(clear_for_console_line);
}

ProgressLine::~ProgressLine() {
  if (!ticker_.joinable()) return;
  {
    // Waits out a hook call in progress and keeps later ones from reaching a line being destroyed.
    const std::lock_guard lock(showing_mutex);
    if (showing == this) showing = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  ticker_.join();
  if (drawn_) write_all(fd_, ERASE_LINE);
}

void ProgressLine::run(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // A line drawn by the constructor goes on with frame 1 and skips the delay.
  std::size_t redraw = drawn_ ? 1 : 0;
  if (redraw == 0 && wake_.wait_for(lock, delay, [this] { return stopping_; })) return;
  // The first pass draws without a further wait. Waiting releases `mutex_`, which lets the erasing
  // methods in; `text_` runs with it held, so it must not log through the console hook.
  while (redraw == 0 || !wake_.wait_for(lock, REDRAW_INTERVAL, [this] { return stopping_; })) {
    draw(text_(redraw++));
    drawn_ = true;
  }
}

void ProgressLine::draw(const std::string& text) const { write_all(fd_, std::string(ERASE_LINE) + text); }

void ProgressLine::erase_for_good() {
  const std::lock_guard lock(mutex_);
  stopping_ = true;
  if (drawn_) write_all(fd_, ERASE_LINE);
  // Leaves the destructor nothing to erase; the thread is still joined there.
  drawn_ = false;
  wake_.notify_one();
}

// Lets a log line through: the line is erased now and drawn again at the next redraw.
void clear_for_console_line() {
  const std::lock_guard lock(showing_mutex);
  if (showing != nullptr) showing->clear_for_line();
}

void ProgressLine::clear_for_line() {
  const std::lock_guard lock(mutex_);
  if (drawn_) write_all(fd_, ERASE_LINE);
  drawn_ = false;
}

void erase_progress_line() {
  const std::lock_guard lock(showing_mutex);
  if (showing != nullptr) showing->erase_for_good();
}

}  // namespace cli
