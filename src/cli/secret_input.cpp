/*
 * Reads one secret from standard input and keeps it off the screen when a person types it. The
 * prompt goes out first, then a guard object switches echo off for the single read and puts the
 * saved terminal mode back when its scope ends, even if the read throws. Piped input gets neither
 * prompt nor mode change.
 */
#include "cli/secret_input.h"

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace cli {
namespace {

// Turns the terminal's echo off while alive; does nothing when standard input is no terminal.
class EchoOff {
 public:
  EchoOff() {
#ifdef _WIN32
    input_ = GetStdHandle(STD_INPUT_HANDLE);
    active_ = _isatty(_fileno(stdin)) && GetConsoleMode(input_, &saved_) &&
              SetConsoleMode(input_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
#else
    if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // Flushing drops unread terminal input, so keys pressed before echo went off do not join the
      // secret.
      active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
#endif
  }
  ~EchoOff() {
    if (!active_) return;
#ifdef _WIN32
    SetConsoleMode(input_, saved_);
#else
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
#endif
    std::fputs("\n", stderr);  // the line feed typed after the secret was not echoed either
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
#ifdef _WIN32
  HANDLE input_ = nullptr;
  DWORD saved_ = 0;
#else
  termios saved_{};
#endif
  bool active_ = false;
};

bool stdin_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdin)) != 0;
#else
  return isatty(STDIN_FILENO) == 1;
#endif
}

}  // namespace

std::string read_secret_line(std::string_view prompt) {
  if (stdin_is_terminal()) {
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
  }
  std::string line;
  {
    const EchoOff echo_off;
    std::getline(std::cin, line);
  }
  // A line piped with CRLF still ends in the carriage return, and "pw\r" would be a different
  // secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace cli
