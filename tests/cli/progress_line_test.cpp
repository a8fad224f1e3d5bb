/*
 * Draws the progress line on a pseudo-terminal, or a pipe, and compares the exact bytes that
 * arrive at the other end. A test that builds a line first sets TERM, which is process-wide and
 * decides together with the descriptor whether anything is drawn. The line then lives in an inner
 * scope, or in a child process, so that its last output is complete before drain collects it. The
 * sleeps are part of the tests: they give the line time to draw or redraw.
 */
#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cli/free.h"
#include "core/platform.h"
#include "probe/progress.h"

namespace {

using namespace std::chrono_literals;

// Everything readable from `fd` right now.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  pollfd ready{fd, POLLIN, 0};
  // The 50 ms timeout ends the loop, since a read on an open but silent descriptor would block. A
  // hang-up without data ends it too, through the POLLIN test or the zero-length read.
  while (poll(&ready, 1, 50) == 1 && (ready.revents & POLLIN)) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

// A pseudo-terminal pair: the line is drawn on `terminal`, and what a user would see is read from `screen`.
struct PseudoTerminal {
  PseudoTerminal() {
    screen = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(screen, 0);
    // Both calls must come before the terminal side is opened, which stays locked until then.
    EXPECT_EQ(grantpt(screen), 0);
    EXPECT_EQ(unlockpt(screen), 0);
    terminal = open(ptsname(screen), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
  }
  ~PseudoTerminal() {
    close(terminal);
    close(screen);
  }
  int screen = -1;
  int terminal = -1;
};

TEST(ProgressLine, TextGroupsThousands) {
  EXPECT_EQ(cli::progress_text(0, 0), "Scanning: 0 folders walked, 0 sources profiled");
  EXPECT_EQ(cli::progress_text(1234, 56), "Scanning: 1,234 folders walked, 56 sources profiled");
  EXPECT_EQ(cli::progress_text(1234567, 1000), "Scanning: 1,234,567 folders walked, 1,000 sources profiled");
}

TEST(ProgressLine, DrawsOnATerminalAfterTheDelayAndErasesItself) {
  setenv("TERM", "xterm", 1);
  PseudoTerminal pty;
  {
    cli::ProgressLine line(pty.terminal, 0ms);
    // The first draw may come before these additions, so the sleep below leaves room for a redraw
    // with the new totals.
    probe::scan_progress().folders_walked += 3;
    probe::scan_progress().sources_profiled += 1;
    std::this_thread::sleep_for(400ms);
  }
  const std::string shown = drain(pty.screen);
  // The carriage return goes to the first column and ESC[K erases to the end of the row, so a draw
  // replaces the one before it.
  EXPECT_NE(shown.find("\r\x1b[KScanning: 3 folders walked, 1 sources profiled"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;
}

TEST(ProgressLine, SpinnerTurnsBesideItsLabelAndIsColouredOnlyWhenAsked) {
  setenv("TERM", "xterm", 1);
  PseudoTerminal pty;
  {
    cli::ProgressLine line(pty.terminal, 0ms, cli::spinner_text("Scanning system...", false));
    std::this_thread::sleep_for(300ms);
  }
  const std::string shown = drain(pty.screen);
  EXPECT_NE(shown.find("\r\x1b[K\u280b Scanning system..."), std::string::npos) << shown;
  // A second frame beside the same label shows that the spinner moved within the 300 ms.
  EXPECT_NE(shown.find("\r\x1b[K\u2819 Scanning system..."), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;
  // ESC[3 begins the foreground colour codes, such as ESC[36m; the erase code ESC[K does not match
  // it.
  EXPECT_EQ(shown.find("\x1b[3"), std::string::npos) << "no colour unless asked";
  EXPECT_EQ(cli::spinner_text("Scanning system...", true)(0), "\u280b \x1b[36mScanning system...\x1b[0m");
}

TEST(ProgressLine, StaysSilentForShortScansDumbTerminalsAndPipes) {
  {
    setenv("TERM", "xterm", 1);
    PseudoTerminal pty;
    { cli::ProgressLine line(pty.terminal, 1000ms); }  // the scan ended before the delay
    EXPECT_EQ(drain(pty.screen), "");
  }
  {
    setenv("TERM", "dumb", 1);
    PseudoTerminal pty;
    {
      // No delay and a 300 ms wait, so the silence can come from TERM alone.
      cli::ProgressLine line(pty.terminal, 0ms);
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(drain(pty.screen), "");
  }
  {
    setenv("TERM", "xterm", 1);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    {
      cli::ProgressLine line(pipe_ends[1], 0ms);
      std::this_thread::sleep_for(300ms);
    }
    close(pipe_ends[1]);
    EXPECT_EQ(drain(pipe_ends[0]), "");
    close(pipe_ends[0]);
  }
}

// Reads the screen until `text` shows, for at most two seconds.
std::string read_until(int fd, std::string_view text) {
  std::string shown;
  // 40 rounds of up to 50 ms of silence make the two seconds. The text accumulates, so a match
  // split over two drains is still found.
  for (int i = 0; i < 40 && shown.find(text) == std::string::npos; ++i) shown += drain(fd);
  return shown;
}

TEST(ProgressLine, ErasedForGoodOnRequest) {
  setenv("TERM", "xterm", 1);
  PseudoTerminal pty;
  cli::ProgressLine line(pty.terminal, 0ms);
  // Waits for a draw and consumes it, so that the last drain sees just what follows the erase
  // request.
  ASSERT_NE(read_until(pty.screen, "sources profiled").find("sources profiled"), std::string::npos);
  cli::erase_progress_line();
  std::this_thread::sleep_for(400ms);  // more than one redraw interval
  // Exact equality: one erase and no redraw, although the line object is still alive.
  EXPECT_EQ(drain(pty.screen), "\r\x1b[K");
}

// Ctrl-C while the line shows: the scan ends with status 130 and the terminal is left clean.
TEST(ProgressLine, ErasedWhenTheScanIsInterrupted) {
  setenv("TERM", "xterm", 1);
  // Opened before the child process is started, so the child draws on it and the parent can read
  // the result afterwards.
  PseudoTerminal pty;
  // 130 is 128 plus 2, the number of SIGINT. The five-second sleep gives the interrupt time to end
  // the child; if the statement ran to its end instead, the test would fail.
  EXPECT_EXIT(
      {
        core::platform::end_process_on_interrupt(cli::clean_up_interrupted_run);
        const cli::ProgressLine line(pty.terminal, 0ms);
        std::this_thread::sleep_for(300ms);
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(5s);
      },
      testing::ExitedWithCode(130), "");
  const std::string shown = drain(pty.screen);
  EXPECT_NE(shown.find("Scanning: "), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("sources profiled\r\x1b[K")) << shown;
}

}  // namespace
