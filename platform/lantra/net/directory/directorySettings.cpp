/*
 * Builds a DirectorySettings from environment variables without failing as a whole: an unusable
 * value is dropped or replaced, and a line in problems says so. Each endpoint is trimmed and put
 * through libcurl's URL parser, with tlsRequired set beforehand because it decides whether http is
 * accepted. The prefix, the TLS files, the user with its password and the time-out follow, each
 * falling back on its own, so one bad variable does not stop the others from being read.
 */
#include "directorySettings.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace tarvic {
namespace lantra {

namespace {

std::string text(const char* value) {
  return value ? std::string(value) : std::string();
}

// Strips spaces and tabs only; a text of nothing else becomes empty, which the endpoint loop
// skips.
std::string trimmed(const std::string& value) {
  auto begin = value.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return std::string();
  auto end = value.find_last_not_of(" \t");
  return value.substr(begin, end - begin + 1);
}

// Lets unique_ptr free the handle on each early return of checkEndpoint.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// An absent part is an error code in libcurl and an empty string here. libcurl allocates the text,
// so it is copied and then given back with curl_free.
std::string urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value)
    return std::string();
  std::string result(value);
  curl_free(value);
  return result;
}

// The endpoint as a problem line may show it: a text with '@' may hold a password.
std::string shown(const std::string& given) {
  return given.find('@') == std::string::npos ? "\"" + given + "\"" : "an endpoint with '@'";
}

// The endpoint as it will be used (no trailing '/'), or "" with the reason in *problem.
std::string checkEndpoint(const std::string& given, bool tlsRequired, std::string* problem) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // No flags are passed, so libcurl guesses no scheme: a bare host:2379 is refused here.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, given.c_str(), 0) != CURLUE_OK) {
    *problem = "LANTRA_DIRECTORY: " + shown(given) + " is not a URL";
    return std::string();
  }
  // A URL may carry a password: it is neither used nor repeated in the text.
  if (!urlPart(url.get(), CURLUPART_USER).empty() ||
      !urlPart(url.get(), CURLUPART_PASSWORD).empty()) {
    *problem =
        "LANTRA_DIRECTORY: an endpoint carries a user or password; it is not used "
        "(LANTRA_DIRECTORY_USER gives them)";
    return std::string();
  }
  std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    *problem = "LANTRA_DIRECTORY: " + shown(given) + " is neither http nor https";
    return std::string();
  }
  if (scheme == "http" && tlsRequired) {
    *problem = "LANTRA_DIRECTORY: " + shown(given) +
               " is refused: with LANTRA_TLS=on the directory is reached by https only";
    return std::string();
  }
  if (!urlPart(url.get(), CURLUPART_QUERY).empty() ||
      !urlPart(url.get(), CURLUPART_FRAGMENT).empty()) {
    *problem = "LANTRA_DIRECTORY: " + shown(given) + " has a query or fragment";
    return std::string();
  }
  std::string normal = urlPart(url.get(), CURLUPART_URL);
  // libcurl writes an empty path as '/', and EtcdSession appends paths that begin with '/':
  // keeping it would ask for //v3/kv/range.
  while (!normal.empty() && normal.back() == '/')
    normal.pop_back();
  return normal;
}

}  // namespace

DirectorySettings readDirectorySettings(const std::function<const char*(const char*)>& getEnv,
                                        const DirectoryTlsDefaults& tls) {
  DirectorySettings settings;
  settings.tlsRequired = tls.tls;
  std::string list = text(getEnv("LANTRA_DIRECTORY"));
  std::size_t start = 0;
  // The last item sets start to list.size() + 1, which ends the loop. An unset variable yields one
  // empty item, and "a,,b" yields a and b without a problem line.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos)
      comma = list.size();
    std::string given = trimmed(list.substr(start, comma - start));
    start = comma + 1;
    if (given.empty())
      continue;
    std::string problem;
    std::string endpoint = checkEndpoint(given, settings.tlsRequired, &problem);
    if (endpoint.empty()) {
      settings.problems.push_back(problem);
    } else {
      settings.endpoints.push_back(endpoint);
    }
  }

  // Unset keeps the default silently; set to nothing keeps it too, but adds a problem line.
  if (const char* prefix = getEnv("LANTRA_DIRECTORY_PREFIX")) {
    if (*prefix == '\0') {
      settings.problems.push_back("LANTRA_DIRECTORY_PREFIX is empty; " + settings.prefix +
                                  " is used");
    } else {
      settings.prefix = prefix;
      // Without it, the prefix /a would also take the names of /ab.
      if (settings.prefix.back() != '/')
        settings.prefix += '/';
    }
  }

  // A variable set to nothing counts as unset here, so the network's own file is taken.
  auto file = [&](const char* name, const std::string& fallback) {
    const char* value = getEnv(name);
    return value && *value ? std::string(value) : fallback;
  };
  settings.caFile = file("LANTRA_DIRECTORY_CA", tls.ca);
  settings.certFile = file("LANTRA_DIRECTORY_CERT", tls.cert);
  settings.keyFile = file("LANTRA_DIRECTORY_KEY", tls.key);
  // EtcdSession hands both files to libcurl whenever certFile is set, so half a pair must not get
  // through.
  if (settings.certFile.empty() != settings.keyFile.empty()) {
    settings.problems.push_back(
        "LANTRA_DIRECTORY_CERT and LANTRA_DIRECTORY_KEY are given together or not at all; "
        "neither is used");
    settings.certFile.clear();
    settings.keyFile.clear();
  }

  std::string user = text(getEnv("LANTRA_DIRECTORY_USER"));
  std::size_t colon = user.find(':');
  // Without a colon, substr gets npos and keeps the whole text. Only the first colon splits:
  // NAME:a:b gives the password a:b.
  settings.user = user.substr(0, colon);
  bool passwordInUser = colon != std::string::npos;
  if (passwordInUser)
    settings.password = user.substr(colon + 1);
  std::string passwordFile = text(getEnv("LANTRA_DIRECTORY_PASSWORD_FILE"));
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile);
    std::string line;
    // An empty file fails getline as well; a password from LANTRA_DIRECTORY_USER then stays in
    // force.
    if (!in || !std::getline(in, line)) {
      settings.problems.push_back("LANTRA_DIRECTORY_PASSWORD_FILE: cannot read \"" + passwordFile +
                                  "\"");
    } else {
      // getline removes only the '\n', so a file with CRLF line ends would leave '\r' in the
      // password.
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (passwordInUser) {
        settings.problems.push_back(
            "LANTRA_DIRECTORY_USER carries a password and LANTRA_DIRECTORY_PASSWORD_FILE is "
            "set; the file's is used");
      }
      settings.password = line;
    }
  }
  std::fill(user.begin(), user.end(), '\0');
  // EtcdSession authenticates only when user is set, so a password alone would have no use.
  if (settings.user.empty() && !settings.password.empty()) {
    settings.problems.push_back("LANTRA_DIRECTORY_USER names no user; no password is used");
    settings.password.clear();
  }

  if (const char* timeout = getEnv("LANTRA_DIRECTORY_TIMEOUT_S")) {
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(timeout, &end);
    // end must reach the terminator, so "5s" is refused; errno catches 1e999, and !(value > 0)
    // also catches NaN, which value <= 0 would let through.
    if (end == timeout || *end != '\0' || errno != 0 || !(value > 0) || value > 3600) {
      settings.problems.push_back("LANTRA_DIRECTORY_TIMEOUT_S: \"" + std::string(timeout) +
                                  "\" is not a number of seconds; 2 is used");
    } else {
      settings.timeoutSeconds = value;
    }
  }
  return settings;
}

}  // namespace lantra
}  // namespace tarvic
