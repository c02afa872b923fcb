// A single-member etcd for a test: the Debian package's etcd on free loopback ports, its
// data in a temporary folder that goes with it. Threads: the test's own.
#ifndef LANTRA_TEST_ETCD_PROCESS_H
#define LANTRA_TEST_ETCD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvic {
namespace lantra {
namespace test {

// The etcd (or etcdctl) program on PATH, or "" when it is not installed.
std::string findProgram(const std::string& name);
// A loopback port that nothing listened on a moment ago.
int freePort(const char* address = "127.0.0.1");
// Whether ::1 can be bound here.
bool haveIpv6Loopback();

class EtcdProcess {
 public:
  EtcdProcess();
  ~EtcdProcess();  // stops etcd and removes its folder

  // Starts etcd and waits until it answers (keeping the ports and data of an earlier start
  // unless freshData). extra: more command-line options.
  bool start(std::string* error, bool freshData = false,
             const std::vector<std::string>& extra = {});
  void stop();
  bool running() const { return pid_ > 0; }

  // Serves https only, with serverCert, and takes only clients whose certificate ca signed;
  // its own readiness check uses clientCert.
  struct Tls {
    std::string ca, serverCert, serverKey, clientCert, clientKey;
  };
  void useTls(const Tls& tls) { tls_ = tls; }
  // Makes a CA, etcd's certificate (for serving, and for its gateway's own connection to
  // itself, which under --client-cert-auth shows it as a client's), a client's, and a second
  // CA that signed neither, with the openssl program; into this object's folder.
  bool makeTlsFiles(Tls* tls, std::string* strangerCa, std::string* error) const;

  std::string url() const {
    return (tls_.ca.empty() ? "http" : "https") + std::string("://127.0.0.1:") +
           std::to_string(clientPort_);
  }
  // The second client endpoint, on ::1, when ipv6 was asked for.
  std::string url6() const { return "http://[::1]:" + std::to_string(clientPort6_); }
  const std::string& folder() const { return folder_; }
  void listenIpv6() { clientPort6_ = freePort("::1"); }

  // Runs etcdctl against this etcd with args; its output in *output.
  bool etcdctl(const std::vector<std::string>& args, std::string* output = nullptr) const;

 private:
  std::string folder_;
  int clientPort_ = 0, clientPort6_ = 0, peerPort_ = 0, generation_ = 0;
  pid_t pid_ = -1;
  Tls tls_;
};

}  // namespace test
}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_TEST_ETCD_PROCESS_H
