// Throw-away TLS credentials for the network tests, made when a test runs: a CA and the host
// and client certificates it signs, one that has expired, and a second CA nobody trusts with
// a host and a client of its own. Written as PEM files to a temporary folder that the object
// removes; keys are P-256, made fresh each time and never kept.
// Threads: one test thread uses an object.
#ifndef TESTS_TLSTESTCREDENTIALS_H
#define TESTS_TLSTESTCREDENTIALS_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace nettest {

class TlsCredentials {
 public:
  // A certificate and its key, as files.
  struct Pair {
    std::string cert;
    std::string key;
  };

  TlsCredentials() {
    std::string pattern = std::filesystem::temp_directory_path() / "vendralTlsXXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
      throw std::runtime_error("no temporary folder");
    folder_ = pattern;
    Signer ca = makeCa("vendral test CA", "ca.pem");
    Signer stranger = makeCa("unknown CA", "strangerCa.pem");
    caFile = ca.file;
    strangerCaFile = stranger.file;
    host = issue(ca, "host", true, 0, 30, "host");
    client = issue(ca, "operator", false, 0, 30, "client");
    intruder = issue(ca, "intruder", false, 0, 30, "intruder");
    expired = issue(ca, "operator", false, -30, -1, "expired");
    expiredHost = issue(ca, "host", true, -30, -1, "expiredHost");
    strangerHost = issue(stranger, "host", true, 0, 30, "strangerHost");
    strangerClient = issue(stranger, "operator", false, 0, 30, "strangerClient");
    for (Signer* signer : {&ca, &stranger}) {
      EVP_PKEY_free(signer->key);
      X509_free(signer->cert);
    }
  }
  ~TlsCredentials() {
    for (const std::string& file : files_)
      unlink(file.c_str());
    rmdir(folder_.c_str());
  }
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  // A file of the folder with text in it, for other settings (an access rule file).
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = folder_ + "/" + name;
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
      throw std::runtime_error("cannot write " + path);
    std::fputs(text.c_str(), file);
    std::fclose(file);
    files_.push_back(path);
    return path;
  }
  std::string missing() const { return folder_ + "/missing.pem"; }

  std::string caFile;
  std::string strangerCaFile;
  Pair host;            // CN host, IP 127.0.0.1 and ::1, DNS host.test
  Pair client;          // CN operator
  Pair intruder;        // CN intruder
  Pair expired;         // CN operator, expired a day ago
  Pair expiredHost;     // CN host, expired a day ago
  Pair strangerHost;    // CN host, from the unknown CA
  Pair strangerClient;  // CN operator, from the unknown CA

 private:
  struct Signer {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string file;
  };

  static void check(bool ok, const char* what) {
    if (!ok)
      throw std::runtime_error(std::string("test credentials: ") + what);
  }

  std::string path(const std::string& name) {
    files_.push_back(folder_ + "/" + name);
    return files_.back();
  }

  void save(X509* cert, const std::string& file) {
    FILE* out = std::fopen(file.c_str(), "w");
    check(out != nullptr, "cannot write a certificate");
    check(PEM_write_X509(out, cert) == 1, "PEM_write_X509");
    std::fclose(out);
  }

  void save(EVP_PKEY* key, const std::string& file) {
    FILE* out = std::fopen(file.c_str(), "w");
    check(out != nullptr, "cannot write a key");
    check(PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_PrivateKey");
    std::fclose(out);
  }

  static void extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }

  // A certificate for name with key, valid from fromDays to toDays after now, signed by
  // issuer (itself when issuer is null).
  X509* make(const std::string& name, EVP_PKEY* key, const Signer* issuer, long fromDays,
             long toDays, const std::vector<std::pair<int, const char*>>& extensions) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400 - 60);
    X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : subject);
    X509_set_pubkey(cert, key);
    for (const auto& extension : extensions)
      extend(cert, issuer ? issuer->cert : cert, extension.first, extension.second);
    check(X509_sign(cert, issuer ? issuer->key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
  }

  Signer makeCa(const std::string& name, const std::string& file) {
    Signer signer;
    signer.key = EVP_EC_gen("P-256");
    check(signer.key != nullptr, "EVP_EC_gen");
    signer.cert = make(name, signer.key, nullptr, 0, 30,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    signer.file = path(file);
    save(signer.cert, signer.file);
    return signer;
  }

  Pair issue(const Signer& ca, const std::string& name, bool isHost, long fromDays, long toDays,
             const std::string& file) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "EVP_EC_gen");
    std::vector<std::pair<int, const char*>> extensions{{NID_basic_constraints, "CA:FALSE"}};
    if (isHost) {
      extensions.push_back({NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:host.test"});
      extensions.push_back({NID_ext_key_usage, "serverAuth"});
    } else {
      extensions.push_back({NID_ext_key_usage, "clientAuth"});
    }
    X509* cert = make(name, key, &ca, fromDays, toDays, extensions);
    Pair pair{path(file + ".pem"), path(file + ".key")};
    save(cert, pair.cert);
    save(key, pair.key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pair;
  }

  std::string folder_;
  std::vector<std::string> files_;
  long serial_ = 0;
};

}  // namespace nettest

#endif  // TESTS_TLSTESTCREDENTIALS_H
