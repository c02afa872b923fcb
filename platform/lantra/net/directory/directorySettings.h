// The directory's settings, read from the environment by whoever starts the directory, and
// then given by value to the directory's objects. Threads: readDirectorySettings keeps no
// state and may run on any thread.
#ifndef LANTRA_DIRECTORY_SETTINGS_H
#define LANTRA_DIRECTORY_SETTINGS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tarvic {
namespace lantra {

// What the network's own TLS settings say; the directory's TLS files default to them.
struct DirectoryTlsDefaults {
  bool tls = false;  // LANTRA_TLS: nothing goes over the network in the clear
  std::string ca, cert, key;
};

struct DirectorySettings {
  // LANTRA_DIRECTORY=URL[,URL...]: the cluster's client endpoints, tried in turn; only those
  // that may be used are kept (an http URL while TLS is required is dropped).
  std::vector<std::string> endpoints;
  std::string prefix = "/vendral/names/";  // LANTRA_DIRECTORY_PREFIX, always ends in '/'
  bool tlsRequired = false;                // LANTRA_TLS: https endpoints only
  std::string caFile;                      // LANTRA_DIRECTORY_CA, else LANTRA_TLS_CA
  std::string certFile;                    // LANTRA_DIRECTORY_CERT, else LANTRA_TLS_CERT
  std::string keyFile;                     // LANTRA_DIRECTORY_KEY, else LANTRA_TLS_KEY
  // LANTRA_DIRECTORY_USER=NAME or NAME:PASSWORD, with LANTRA_DIRECTORY_PASSWORD_FILE naming a
  // file whose first line is the password. The password never goes into a text.
  std::string user;
  std::string password;
  double timeoutSeconds = 2;  // LANTRA_DIRECTORY_TIMEOUT_S: the bound of every call
  // Operations in one etcd transaction: etcd's own default limit (--max-txn-ops).
  std::size_t maxTxnOps = 128;
  // One line per setting that could not be used. None names a password.
  std::vector<std::string> problems;

  bool enabled() const { return !endpoints.empty(); }
};

// Reads the settings through getEnv (getenv, or a table in tests).
DirectorySettings readDirectorySettings(const std::function<const char*(const char*)>& getEnv,
                                        const DirectoryTlsDefaults& tls);

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_DIRECTORY_SETTINGS_H
