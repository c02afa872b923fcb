// A program run as a separate process for tests of the network: its standard input is a pipe
// the test writes commands to, its standard output and error are read back line by line.
// Closing the input (or destroying the object) ends it; kill, stop and resume signal it.
// Also free loopback ports, raw connections to them, and the settings that keep a test's
// processes to themselves.
// Threads: one test thread uses an object.
#ifndef TESTS_HOSTPROCESS_H
#define TESTS_HOSTPROCESS_H

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace nettest {

// A port free on 127.0.0.1 now, for type SOCK_STREAM or SOCK_DGRAM.
inline int freePort(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// A TCP connection to 127.0.0.1:port, or -1 when it cannot be made. receiveBuffer > 0 asks for
// a receive buffer that small (a peer slow to read); noDelay sends each write at once.
inline int connectLoopback(int port, int receiveBuffer = 0, bool noDelay = false) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (noDelay) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all of data, or what goes until the peer has closed.
inline void sendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = send(fd, data, size, MSG_NOSIGNAL);
    if (count <= 0)
      return;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
}

inline void sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  sendAll(fd, bytes.data(), bytes.size());
}

// A UDP port held for this process until it ends, for the search datagrams of its hosts. A
// port that is only free when looked at can be taken a moment later by any process's
// ephemeral socket (another test's client searching, say), and a host then cannot answer
// searches on it. This one stays bound, on every address and open to sharing, so the system
// gives it to no ephemeral socket while hosts (which share their search ports) still bind it;
// the placeholder itself never reads.
inline int reservedSearchPort() {
  static const int port = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof address;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      if (fd >= 0)
        close(fd);
      return freePort(SOCK_DGRAM);
    }
    return static_cast<int>(ntohs(address.sin_port));
  }();
  return port;
}

// Gives this process (and the processes it starts) a search port of its own and a free
// listening port, unless set already; call before the first network use.
inline void useOwnPorts(double heartbeatSeconds) {
  static const std::string searchPort = std::to_string(reservedSearchPort());
  setenv("LANTRA_NETWORK", "on", 1);
  setenv("LANTRA_SEARCH_PORT", searchPort.c_str(), 0);
  setenv("LANTRA_SERVER_PORT", "0", 0);
  setenv("LANTRA_HEARTBEAT_S", std::to_string(heartbeatSeconds).c_str(), 0);
  unsetenv("LANTRA_SERVERS");
}

class HostProcess {
 public:
  typedef std::chrono::steady_clock Clock;

  HostProcess() = default;
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() { kill(SIGKILL); }

  // Starts program with args; settings are added to (or replace) this process's environment.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& settings = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
      return false;
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      if (settings.count(text.substr(0, text.find('='))) == 0)
        env.push_back(text);
    }
    for (const auto& setting : settings)
      env.push_back(setting.first + "=" + setting.second);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env)
      envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int result =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (result != 0) {
      ::close(in[1]);
      ::close(out[0]);
      pid_ = -1;
      return false;
    }
    input_ = in[1];
    output_ = out[0];
    fcntl(input_, F_SETFD, FD_CLOEXEC);
    fcntl(output_, F_SETFD, FD_CLOEXEC);
    return true;
  }

  // Waits up to seconds for a line containing text; returns it, or "" on time-out or end.
  std::string waitFor(const std::string& text, double seconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    while (true) {
      std::string::size_type end;
      while ((end = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        seen_ += line + "\n";
        if (line.find(text) != std::string::npos)
          return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || output_ < 0)
        return std::string();
      pollfd fd{output_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left)) <= 0)
        continue;
      char buffer[4096];
      ssize_t count = read(output_, buffer, sizeof buffer);
      if (count <= 0) {
        ::close(output_);
        output_ = -1;
        continue;
      }
      pending_.append(buffer, static_cast<std::size_t>(count));
    }
  }

  // The port of the "listening PORT" or "lantra: listening on ADDRESS:PORT" line; 0 if none.
  int waitListening(double seconds = 30) {
    std::string line = waitFor("listening", seconds);
    std::string::size_type last = line.find_last_of(": ");
    return line.empty() ? 0 : std::atoi(line.c_str() + last + 1);
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (input_ >= 0 && write(input_, text.data(), text.size()) < 0) {
      // The host has gone; the test will see it.
    }
  }

  // Closes the input and waits up to seconds for the exit; returns the exit status, or -1
  // (after killing it) when it did not end.
  int finish(double seconds = 30) {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    while (pid_ > 0) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        waitFor(std::string(1, '\0'), 5);  // the rest of its output, up to its end
        closeOutput();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > deadline)
        break;
      usleep(10000);
    }
    kill(SIGKILL);
    return -1;
  }

  // SIGSTOP returns once the process has stopped (the signal alone only asks for it, and a
  // process on another core may go on for a moment); SIGKILL once it is gone.
  void kill(int signal) {
    if (pid_ <= 0)
      return;
    ::kill(pid_, signal);
    if (signal == SIGSTOP) {
      int status = 0;
      if (waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status))
        pid_ = -1;  // it ended instead
    }
    if (signal == SIGKILL) {
      ::kill(pid_, SIGCONT);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      if (input_ >= 0)
        ::close(input_);
      input_ = -1;
      closeOutput();
    }
  }

  // Everything read so far, for failure messages.
  const std::string& seen() const { return seen_; }

 private:
  void closeOutput() {
    if (output_ >= 0)
      ::close(output_);
    output_ = -1;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  std::string seen_;
};

}  // namespace nettest

#endif  // TESTS_HOSTPROCESS_H
