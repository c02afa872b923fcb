#include "etcdProcess.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarvic {
namespace lantra {
namespace test {

namespace fs = std::filesystem;

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return std::string();
}

int freePort(const char* address) {
  bool v6 = std::string(address).find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return 0;
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof(*in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    inet_pton(AF_INET, address, &in4->sin_addr);
    length = sizeof(*in4);
  }
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  close(fd);
  return port;
}

bool haveIpv6Loopback() {
  return freePort("::1") != 0;
}

namespace {

// Runs program with args, its output into outputFile; the child's pid.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& outputFile) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::size_t ignoreBody(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

bool answers(const std::string& url, const EtcdProcess::Tls& tls) {
  CURL* curl = curl_easy_init();
  if (!curl)
    return false;
  std::string health = url + "/version";
  curl_easy_setopt(curl, CURLOPT_URL, health.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignoreBody);
  if (!tls.ca.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, tls.ca.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLCERT, tls.clientCert.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, tls.clientKey.c_str());
  }
  long status = 0;
  bool ok = curl_easy_perform(curl) == CURLE_OK &&
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_cleanup(curl);
  return ok;
}

std::string readFile(const std::string& name) {
  std::FILE* file = std::fopen(name.c_str(), "r");
  if (!file)
    return std::string();
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, got);
  std::fclose(file);
  return text;
}

}  // namespace

EtcdProcess::EtcdProcess() {
  std::string pattern = (fs::temp_directory_path() / "lantra-etcd-XXXXXX").string();
  if (mkdtemp(&pattern[0]))
    folder_ = pattern;
}

EtcdProcess::~EtcdProcess() {
  stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

bool EtcdProcess::start(std::string* error, bool freshData, const std::vector<std::string>& extra) {
  std::string program = findProgram("etcd");
  if (program.empty() || folder_.empty()) {
    *error = program.empty() ? "no etcd program" : "no temporary folder";
    return false;
  }
  if (freshData || generation_ == 0)
    ++generation_;
  std::string data = folder_ + "/data" + std::to_string(generation_);
  // A port free a moment ago may be taken by the time etcd binds it: new ports, a few times.
  for (int tries = 0; tries < 3; ++tries) {
    if (clientPort_ == 0 || tries > 0) {
      clientPort_ = freePort();
      peerPort_ = freePort();
    }
    std::string peer = "http://127.0.0.1:" + std::to_string(peerPort_);
    std::string clients = url() + (clientPort6_ ? "," + url6() : "");
    std::vector<std::string> args = {"--name",
                                     "test",
                                     "--data-dir",
                                     data,
                                     "--listen-client-urls",
                                     clients,
                                     "--advertise-client-urls",
                                     url(),
                                     "--listen-peer-urls",
                                     peer,
                                     "--initial-advertise-peer-urls",
                                     peer,
                                     "--initial-cluster",
                                     "test=" + peer,
                                     "--logger",
                                     "zap",
                                     "--log-level",
                                     "error"};
    if (!tls_.ca.empty()) {
      args.insert(args.end(), {"--cert-file", tls_.serverCert, "--key-file", tls_.serverKey,
                               "--trusted-ca-file", tls_.ca, "--client-cert-auth"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::string log = folder_ + "/etcd.log";
    pid_ = spawn(program, args, log);
    if (pid_ < 0) {
      *error = "cannot start " + program;
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (answers(url(), tls_))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      stop();
      *error = "etcd did not answer within 30 s: " + readFile(log);
      return false;
    }
    *error = "etcd ended at start: " + readFile(log);
  }
  return false;
}

void EtcdProcess::stop() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

bool EtcdProcess::makeTlsFiles(Tls* tls, std::string* strangerCa, std::string* error) const {
  std::string shell = findProgram("sh");
  if (findProgram("openssl").empty() || shell.empty()) {
    *error = "no openssl program";
    return false;
  }
  const std::string script =
      "set -e; cd \"$1\"; k='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'\n"
      "for ca in ca stranger; do openssl req -x509 $k -keyout $ca.key -out $ca.pem -days 2 "
      "-subj /CN=$ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign; done\n"
      "sign() { openssl req $k -keyout $1.key -out $1.csr -subj /CN=$1; printf \"$2\" > $1.ext; "
      "openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $1.pem "
      "-days 2 -extfile $1.ext; }\n"
      "sign server 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth,clientAuth\\n'\n"
      "sign client 'extendedKeyUsage=clientAuth\\n'\n";
  std::string log = folder_ + "/openssl.log";
  pid_t pid = spawn(shell, {"-c", script, "sh", folder_}, log);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *error = "openssl failed: " + readFile(log);
    return false;
  }
  *tls = {folder_ + "/ca.pem", folder_ + "/server.pem", folder_ + "/server.key",
          folder_ + "/client.pem", folder_ + "/client.key"};
  *strangerCa = folder_ + "/stranger.pem";
  return true;
}

bool EtcdProcess::etcdctl(const std::vector<std::string>& args, std::string* output) const {
  std::string program = findProgram("etcdctl");
  if (program.empty())
    return false;
  std::vector<std::string> all = {"--endpoints=" + url(), "--command-timeout=20s"};
  if (!tls_.ca.empty()) {
    all.insert(all.end(),
               {"--cacert=" + tls_.ca, "--cert=" + tls_.clientCert, "--key=" + tls_.clientKey});
  }
  all.insert(all.end(), args.begin(), args.end());
  std::string out = folder_ + "/etcdctl.out";
  std::remove(out.c_str());
  pid_t pid = spawn(program, all, out);
  if (pid < 0)
    return false;
  int status = 0;
  waitpid(pid, &status, 0);
  if (output)
    *output = readFile(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test
}  // namespace lantra
}  // namespace tarvic
