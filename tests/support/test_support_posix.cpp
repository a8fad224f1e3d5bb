/*
 * Creates and removes scratch folders, sets file times and environment variables, and runs child
 * programs through POSIX calls. run_command is the core: it prepares the arguments and
 * environment, forks, feeds the input and collects both outputs through pipes, then reaps the
 * child. python() is a thin layer over it that also fails the test on a bad exit. Set-up errors in
 * the parent throw, while a program that cannot be started shows up as an exit code.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace testing_support {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "oskel-test-XXXXXX").string();
  // mkdtemp creates the folder and overwrites the X's in place, so `path_` is taken from `pattern`
  // only afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  // A destructor must not throw, so the filesystem calls here report through this code.
  std::error_code ignored;
  // Tests may leave folders without permissions behind; give them back so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory and permissions both follow links; without the symlink check a link could
    // change the mode of a folder outside the scratch folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ignored);
  // remove_all clears the code when it succeeds, so errors left by the walk above do not trigger
  // the second try.
  if (ignored) {
    // A folder we could not open on the first pass: open it up and try once more.
    std::system(("chmod -R u+rwx '" + path_.string() + "' 2>/dev/null").c_str());
    fs::remove_all(path_, ignored);
  }
}

void set_mtime(const fs::path& path, long long epoch_seconds) {
  timespec times[2];
  times[0].tv_sec = epoch_seconds;
  times[0].tv_nsec = 0;
  // Index 0 is the access time and index 1 the modification time; both get the same value.
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the time of " + path.string());
  }
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env, const fs::path& cwd) {
  // Everything the child needs is made before the fork: in a process with threads, the child may
  // not allocate (another thread may have held the allocator's lock at the fork).
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first "=" ends the name: "A=b=c" gives the name A and the value "b=c".
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) environment[std::string(text.substr(0, equals))] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : env) {
    if (value == UNSET) {
      environment.erase(name);
    } else {
      environment[name] = value;
    }
  }
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of `entries`, which must not change or grow from here
  // until the exec.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must drop its copy of the input's write end, or it would never see the end of its
    // own standard input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // The program is looked up along this process's PATH; a PATH given in `env` reaches the child
    // but does not steer the search.
    execvpe(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. The caller sees 127
    // when the program could not be run, 126 when the folder could not be entered.
    _exit(127);
  }
  // While the parent held the outputs' write ends, its reads would never reach the end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::size_t written = 0;
  CommandResult result;
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
  if (input.empty()) {
    close(in_pipe[1]);
    // poll ignores negative descriptors, so -1 marks a finished pipe throughout the loop.
    fds[2].fd = -1;
  }
  int open_outputs = 2;
  // Both outputs are read as they become ready: waiting for one to end first could stall a child
  // that has filled the other.
  while (open_outputs > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and the pipe is
      // retired.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buf[65536];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_outputs;
        } else {
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gets 128 plus its number, as in shells: signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string python(const std::string& code, const std::string& input) {
  const auto result = run_command({"/usr/bin/python3", "-c", code}, input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

void ScopedEnv::apply(const std::optional<std::string>& value) const {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace testing_support
