#include "core/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/paths.h"

extern char** environ;

namespace core {

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

namespace platform {
namespace {

#ifdef __APPLE__
constexpr const char* OPEN_COMMAND = "open";
#else
constexpr const char* OPEN_COMMAND = "xdg-open";
#endif

constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

bool is_ignored(int number) {
  struct sigaction current {};
  if (sigaction(number, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

// Starts the program in a new session with its output sent nowhere; false when it cannot start.
bool spawn_in_new_session(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attributes);
  // The program starts with no signal blocked and with the file-size signal back to its default:
  // what this process changed for its own sake is not the browser's business.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0;
}

}  // namespace

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // A short-lived intermediate process starts the program and exits at once, so the program is
  // adopted by init and never becomes our zombie, and we learn whether it could be started.
  const pid_t intermediate = fork();
  if (intermediate < 0) return false;
  if (intermediate == 0) _exit(spawn_in_new_session(argv) ? 0 : 1);
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(intermediate, &status, 0)) < 0 && errno == EINTR) {}
  // With SIGCHLD ignored (as some launchers leave it) the system reaps the intermediate itself and
  // waitpid fails with ECHILD once it has gone: its outcome is unknown, so count the start as made.
  if (waited < 0) return errno == ECHILD;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::vector<std::string>> default_browser_commands() { return {{OPEN_COMMAND}}; }

bool shell_open(const std::string&) { return false; }

void fail_writes_past_file_size_limit() { ::signal(SIGXFSZ, SIG_IGN); }

void end_process_on_interrupt(void (*on_interrupt)()) {
  sigset_t handled;
  sigemptyset(&handled);
  bool any = false;
  for (const int number : INTERRUPT_SIGNALS) {
    if (is_ignored(number)) continue;
    sigaddset(&handled, number);
    any = true;
  }
  if (!any) return;
  // Blocked in every thread, the signals stay pending until the watcher takes them; no thread is
  // ever cut short in the middle of a write or while holding a lock.
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  std::thread([handled, on_interrupt] {
    int number = 0;
    while (sigwait(&handled, &number) != 0) {}
    on_interrupt();
    _exit(128 + number);
  }).detach();
}

}  // namespace platform
}  // namespace core
