#include "core/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <sys/mount.h>
#else
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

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

constexpr std::string_view SYSTEM_VIEW_FOLDERS[] = {"/dev"};

bool is_system_view_file_system(const struct statfs& info) { return std::string_view(info.f_fstypename) == "devfs"; }
#else
constexpr const char* OPEN_COMMAND = "xdg-open";

// /run holds sockets, locks and, in containers, mounted secrets; /dev is a tmpfs-like devtmpfs
// that its type alone does not tell from a plain tmpfs, hence the folders beside the types.
constexpr std::string_view SYSTEM_VIEW_FOLDERS[] = {"/proc", "/sys", "/dev", "/run"};

constexpr std::uint32_t CONFIGFS_MAGIC = 0x62656570;
constexpr std::uint32_t FUSECTL_MAGIC = 0x65735543;
constexpr std::uint32_t MQUEUE_MAGIC = 0x19800202;
constexpr std::uint32_t SYSTEM_VIEW_TYPES[] = {
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEVPTS_SUPER_MAGIC, DEBUGFS_MAGIC,   SECURITYFS_MAGIC,
    CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, TRACEFS_MAGIC,      CONFIGFS_MAGIC,  PSTOREFS_MAGIC,
    BPF_FS_MAGIC,       FUSECTL_MAGIC,       MQUEUE_MAGIC,       HUGETLBFS_MAGIC, EFIVARFS_MAGIC,
    AUTOFS_SUPER_MAGIC, BINFMTFS_MAGIC,      SELINUX_MAGIC,      SMACK_MAGIC,     NSFS_MAGIC};

bool is_system_view_file_system(const struct statfs& info) {
  const auto type = static_cast<std::uint32_t>(info.f_type);
  return std::find(std::begin(SYSTEM_VIEW_TYPES), std::end(SYSTEM_VIEW_TYPES), type) != std::end(SYSTEM_VIEW_TYPES);
}
#endif

// Whether `folder` is `path` or one of its ancestors, component by component.
bool holds(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto part = path.begin();
  for (const auto& wanted : folder) {
    if (wanted.empty()) continue;  // a trailing separator
    if (part == path.end() || *part != wanted) return false;
    ++part;
  }
  return true;
}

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

void keep_freed_heap() {
#ifdef __GLIBC__
  // glibc trims the heap once 128 KiB are free at its top; a document's buffers are larger.
  constexpr int KEPT_FREE_BYTES = 64 << 20;
  ::mallopt(M_TRIM_THRESHOLD, KEPT_FREE_BYTES);
  ::mallopt(M_TOP_PAD, 1 << 20);
#endif
}

void pin_local_time_zone() {
#ifdef __linux__
  if (::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
#endif
}

void prefer_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t end = (start + bytes) & ~(HUGE_PAGE - 1);
  if (end > first)
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);  // NOLINT(performance-no-int-to-ptr)
#else
  (void)data;
  (void)bytes;
#endif
}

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

bool is_system_view_path(const std::filesystem::path& resolved, const std::filesystem::path& resolved_root) {
  return std::any_of(std::begin(SYSTEM_VIEW_FOLDERS), std::end(SYSTEM_VIEW_FOLDERS), [&](std::string_view folder) {
    const std::filesystem::path view(folder);
    return holds(view, resolved) && !(holds(view, resolved_root) && holds(resolved_root, resolved));
  });
}

bool is_system_view_file(int fd) {
  struct statfs info {};
  return ::fstatfs(fd, &info) == 0 && is_system_view_file_system(info);
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::vector<std::string>> utf8_arguments() { return std::nullopt; }

void use_utf8_console() {}

bool is_terminal(int fd) { return isatty(fd) == 1; }

std::filesystem::path executable_path() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  buffer.resize(buffer.find('\0'));
  std::error_code error;
  const auto resolved = std::filesystem::canonical(buffer, error);
  return error ? std::filesystem::path(buffer) : resolved;
#else
  std::error_code error;
  auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : resolved;
#endif
}

}  // namespace platform
}  // namespace core
