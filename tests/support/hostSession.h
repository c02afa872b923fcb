// Runs a program (the dravsh host) as a child process for end-to-end tests: standard input
// from nothing or from a pseudo-terminal, standard output and standard error read back as
// they come, signals sent, the exit awaited with a deadline; and a datagram socket that
// stands in for a service manager's notification socket.
// Ownership: a HostSession owns its child; one still running when the object goes is killed.
// Threads: each object is used by one thread.
#ifndef VENDRAL_TESTS_HOSTSESSION_H
#define VENDRAL_TESTS_HOSTSESSION_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

extern char** environ;

class HostSession {
 public:
  enum class Input { None, Pipe, Terminal };

  HostSession() = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0)
      close(fd_);
    if (in_ >= 0)
      close(in_);
  }

  // Starts program with args; env entries, in order, change the test's own environment:
  // "NAME=value" sets NAME, "-NAME" removes it.
  // With Input::None standard input is /dev/null and both output streams go to one pipe;
  // Input::Pipe is the same with standard input a pipe that type() writes to; with
  // Input::Terminal all three are a pseudo-terminal. Returns false when it cannot.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, Input input) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
      environment.push_back(*entry);
    for (const std::string& change : env) {
      const bool removal = !change.empty() && change[0] == '-';
      const std::string name = removal ? change.substr(1) : change.substr(0, change.find('='));
      for (auto it = environment.begin(); it != environment.end();) {
        it = it->compare(0, name.size() + 1, name + "=") == 0 ? environment.erase(it) : it + 1;
      }
      if (!removal)
        environment.push_back(change);
    }
    std::vector<std::string> argvText = {program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& text : argvText)
      argv.push_back(&text[0]);
    argv.push_back(nullptr);
    for (std::string& text : environment)
      envp.push_back(&text[0]);
    envp.push_back(nullptr);

    int childEnd = -1;
    char terminal[128] = "";
    if (input == Input::Terminal) {
      if (openpty(&fd_, &childEnd, terminal, nullptr, nullptr) != 0)
        return false;
    } else {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
      fd_ = fds[0];
      childEnd = fds[1];
    }
    int childIn = -1;
    if (input == Input::Pipe) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
      childIn = fds[0];
      in_ = fds[1];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == Input::Terminal) {
      // Opened again after the new session has begun, it becomes the controlling terminal.
      posix_spawn_file_actions_addopen(&actions, 0, terminal, O_RDWR, 0);
      posix_spawn_file_actions_adddup2(&actions, 0, 1);
      posix_spawn_file_actions_adddup2(&actions, 0, 2);
    } else {
      posix_spawn_file_actions_adddup2(&actions, childEnd, 1);
      posix_spawn_file_actions_adddup2(&actions, childEnd, 2);
      if (input == Input::Pipe)
        posix_spawn_file_actions_adddup2(&actions, childIn, 0);
      else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the terminal becomes the child's, and Ctrl-C typed into it
    // reaches the child alone, never the test.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(childEnd);
    if (childIn >= 0)
      close(childIn);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Writes text to the terminal, as if typed, or to the input pipe.
  void type(const std::string& text) {
    const int fd = in_ >= 0 ? in_ : fd_;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Ends the input pipe.
  void closeInput() {
    if (in_ >= 0)
      close(in_);
    in_ = -1;
  }
  void signal(int number) {
    if (pid_ > 0)
      kill(pid_, number);
  }

  // Reads what the child shows until text appears after position from (or the deadline).
  bool waitFor(const std::string& text, double seconds, std::size_t from = 0) {
    const auto deadline = clock::now() + toDuration(seconds);
    for (;;) {
      if (shown_.find(text, from) != std::string::npos)
        return true;
      if (clock::now() >= deadline || !pump(deadline))
        return shown_.find(text, from) != std::string::npos;
    }
  }

  // Takes in what the child has written up to now, without waiting for more.
  void readAvailable() {
    for (;;) {
      pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, 0) <= 0)
        return;
      char buffer[4096];
      ssize_t length = read(fd_, buffer, sizeof(buffer));
      if (length <= 0)
        return;
      shown_.append(buffer, static_cast<std::size_t>(length));
    }
  }

  // Waits for the child to exit, reading its output to the end; kills it at the deadline.
  // Returns the exit status, or -1 when it did not exit by itself.
  int waitExit(double seconds) {
    const auto deadline = clock::now() + toDuration(seconds);
    while (pump(deadline)) {
    }
    int status = 0;
    for (;;) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_)
        break;
      if (clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Everything the child has written so far.
  const std::string& shown() const { return shown_; }
  pid_t pid() const { return pid_; }

 private:
  using clock = std::chrono::steady_clock;

  static clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  }

  // Reads once what is there (waiting until the deadline); false at the end of output.
  bool pump(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0)
      return false;
    pollfd ready = {fd_, POLLIN, 0};
    int got = poll(&ready, 1, static_cast<int>(left.count() < 100 ? left.count() : 100));
    if (got <= 0)
      return got == 0 || errno == EINTR;
    char buffer[4096];
    ssize_t length = read(fd_, buffer, sizeof(buffer));
    if (length <= 0)
      return false;  // EIO from a terminal once the child has closed it
    shown_.append(buffer, static_cast<std::size_t>(length));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int in_ = -1;
  std::string shown_;
};

// A datagram socket in the temporary folder that receives what a host sends to its service
// manager; give its path() to the host as NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    std::string pattern = ::testing::TempDir() + "notifyXXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
      return;
    folder_ = pattern;
    path_ = folder_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof(address.sun_path))
      return;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() {
    if (fd_ >= 0)
      close(fd_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The next message, or "" when none comes within seconds.
  std::string receive(double seconds) {
    pollfd ready = {fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(seconds * 1000)) <= 0)
      return std::string();
    char buffer[4096];
    ssize_t length = recv(fd_, buffer, sizeof(buffer), 0);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
  }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

#endif  // VENDRAL_TESTS_HOSTSESSION_H
