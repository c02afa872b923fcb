// One conversation with an etcd cluster through its v3 JSON gateway: the endpoint in use, the
// next ones when it fails, the authentication token, and the time-out of every call.
// Owned by the directory object that uses it. Threads: one thread at a time calls call();
// stop() may come from any thread.
#ifndef LANTRA_ETCD_SESSION_H
#define LANTRA_ETCD_SESSION_H

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <string>

#include "directorySettings.h"

namespace tarvic {
namespace lantra {

struct EtcdCallOptions {
  double timeoutSeconds = 0;     // 0: the settings' time-out
  bool evenWhenStopped = false;  // for the last call at exit
};

class EtcdSession {
 public:
  // etcd's error codes (those of gRPC) that the directory tells apart.
  enum Code {
    kOk = 0,
    kNotFound = 5,
    kPermissionDenied = 7,
    kUnavailable = 14,
    kUnauthenticated = 16
  };
  explicit EtcdSession(DirectorySettings settings);
  ~EtcdSession();
  EtcdSession(const EtcdSession&) = delete;
  EtcdSession& operator=(const EtcdSession&) = delete;

  // POSTs body to path (e.g. "/v3/kv/range") and parses the answer into *reply. False when
  // no endpoint answered in time, or when etcd refused (*etcdCode then holds its code, else
  // it is 0); *error is then one line naming what failed, never a password.
  bool call(const std::string& path, const nlohmann::json& body, nlohmann::json* reply,
            std::string* error, int* etcdCode = nullptr,
            EtcdCallOptions options = EtcdCallOptions());

  // Opens a stream (etcd's watch): body to path, then each message of the answer to
  // onMessage, on this thread, until onMessage returns false (then true), stop(), or a
  // failure. Only connecting and authenticating are bounded by the time-out.
  bool stream(const std::string& path, const nlohmann::json& body,
              const std::function<bool(const nlohmann::json&)>& onMessage, std::string* error);

  // Ends the call in flight at once, and fails every later one but those that say
  // evenWhenStopped.
  void stop();
  bool stopping() const { return stopping_.load(); }

  const DirectorySettings& settings() const { return settings_; }

 private:
  enum class Outcome { kOk, kRefused, kUnreachable, kStopped };
  Outcome attempt(std::size_t endpoint, const std::string& path, const std::string& body,
                  double deadline, bool evenWhenStopped, nlohmann::json* reply, std::string* why,
                  int* code);
  Outcome post(std::size_t endpoint, const std::string& path, const std::string& body,
               double deadline, bool evenWhenStopped, nlohmann::json* reply, std::string* why,
               int* code);
  Outcome authenticate(std::size_t endpoint, double deadline, bool evenWhenStopped,
                       std::string* why, int* code);

  DirectorySettings settings_;
  CURLcode perform(bool evenWhenStopped);

  CURLM* multi_ = nullptr;   // the CURLM handle that runs curl_, woken by stop()
  CURL* curl_ = nullptr;     // the CURL easy handle: its connections are kept and reused
  std::size_t current_ = 0;  // the endpoint that answered last
  std::string token_;        // etcd's authentication token, valid on tokenEndpoint_
  std::size_t tokenEndpoint_ = 0;
  std::atomic<bool> stopping_{false};
  // While stream() runs: where the messages go.
  const std::function<bool(const nlohmann::json&)>* streamSink_ = nullptr;
};

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_ETCD_SESSION_H
