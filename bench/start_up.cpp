// Start-up cost of a program: runs it RUNS times (standard output and error to /dev/null) and
// prints the mean CPU time (user + system) and wall time of one run, from the children's resource
// usage, which counts in microseconds where /usr/bin/time counts in hundredths.
// Usage: start_up RUNS PROGRAM [ARGUMENT ...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

double seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: start_up RUNS PROGRAM [ARGUMENT ...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t child = 0;
    if (posix_spawn(&child, argv[2], &actions, nullptr, argv + 2, environ) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  std::printf("%s: %.2f ms CPU, %.2f ms wall per run (%d runs)\n", argv[2], cpu * 1000 / runs, wall * 1000 / runs,
              runs);
  return 0;
}
