// The directory's settings as read from the environment: which endpoints are used, the
// defaults taken from the network's TLS settings, and the one-line problems.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "directorySettings.h"

namespace tarvic {
namespace lantra {
namespace {

using Environment = std::map<std::string, std::string>;

DirectorySettings read(const Environment& environment, const DirectoryTlsDefaults& tls = {}) {
  return readDirectorySettings(
      [&](const char* name) -> const char* {
        auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
      },
      tls);
}

std::string allProblems(const DirectorySettings& settings) {
  std::string all;
  for (const auto& problem : settings.problems)
    all += problem + "\n";
  return all;
}

struct EndpointCase {
  const char* what;
  std::string list;
  bool tls;
  std::vector<std::string> endpoints;
  std::string problem;  // a part of the one problem expected, "" for none
};

TEST(DirectorySettings, Endpoints) {
  const EndpointCase cases[] = {
      {"unset", "", false, {}, ""},
      {"one", "http://127.0.0.1:2379", false, {"http://127.0.0.1:2379"}, ""},
      {"a list with blanks and a trailing slash",
       " http://127.0.0.1:2379/ , https://[::1]:2379,,",
       false,
       {"http://127.0.0.1:2379", "https://[::1]:2379"},
       ""},
      {"http refused with TLS on",
       "http://127.0.0.1:2379,https://127.0.0.1:2380",
       true,
       {"https://127.0.0.1:2380"},
       "is refused: with LANTRA_TLS=on"},
      {"not http", "ftp://127.0.0.1:2379", false, {}, "neither http nor https"},
      {"not a URL", "::nonsense::", false, {}, "is not a URL"},
      {"a password in the URL",
       "http://root:secret@127.0.0.1:2379",
       false,
       {},
       "LANTRA_DIRECTORY_USER"},
      {"a query", "http://127.0.0.1:2379/?x=1", false, {}, "query or fragment"},
      {"a password in a URL that does not parse",
       "http://root:sec ret@127.0.0.1:2379",
       false,
       {},
       "an endpoint with '@' is not a URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DirectoryTlsDefaults tls;
    tls.tls = c.tls;
    auto settings = read({{"LANTRA_DIRECTORY", c.list}}, tls);
    EXPECT_EQ(settings.endpoints, c.endpoints);
    EXPECT_EQ(settings.enabled(), !c.endpoints.empty());
    if (c.problem.empty()) {
      EXPECT_TRUE(settings.problems.empty()) << allProblems(settings);
    } else {
      ASSERT_EQ(settings.problems.size(), 1u) << allProblems(settings);
      EXPECT_NE(settings.problems[0].find(c.problem), std::string::npos) << settings.problems[0];
      EXPECT_EQ(settings.problems[0].find("sec"), std::string::npos);
    }
  }
}

TEST(DirectorySettings, PrefixAndTimeout) {
  auto defaults = read({});
  EXPECT_EQ(defaults.prefix, "/vendral/names/");
  EXPECT_EQ(defaults.timeoutSeconds, 2);
  auto given =
      read({{"LANTRA_DIRECTORY_PREFIX", "/plant/a"}, {"LANTRA_DIRECTORY_TIMEOUT_S", "0.5"}});
  EXPECT_EQ(given.prefix, "/plant/a/");  // else /plant/a would take the names of /plant/ab
  EXPECT_EQ(given.timeoutSeconds, 0.5);
  for (const char* bad : {"0", "-1", "soon", "1e9", "nan"}) {
    auto settings = read({{"LANTRA_DIRECTORY_TIMEOUT_S", bad}});
    EXPECT_EQ(settings.timeoutSeconds, 2) << bad;
    EXPECT_EQ(settings.problems.size(), 1u) << bad;
  }
  auto empty = read({{"LANTRA_DIRECTORY_PREFIX", ""}});
  EXPECT_EQ(empty.prefix, "/vendral/names/");
  EXPECT_EQ(empty.problems.size(), 1u);
}

TEST(DirectorySettings, TlsFilesDefaultToTheNetworksOwn) {
  DirectoryTlsDefaults tls{true, "ca.pem", "host.pem", "host.key"};
  auto inherited = read({}, tls);
  EXPECT_TRUE(inherited.tlsRequired);
  EXPECT_EQ(inherited.caFile, "ca.pem");
  EXPECT_EQ(inherited.certFile, "host.pem");
  EXPECT_EQ(inherited.keyFile, "host.key");
  auto own = read({{"LANTRA_DIRECTORY_CA", "etcd-ca.pem"},
                   {"LANTRA_DIRECTORY_CERT", "etcd.pem"},
                   {"LANTRA_DIRECTORY_KEY", "etcd.key"}},
                  tls);
  EXPECT_EQ(own.caFile, "etcd-ca.pem");
  EXPECT_EQ(own.certFile, "etcd.pem");
  EXPECT_EQ(own.keyFile, "etcd.key");
  auto half = read({{"LANTRA_DIRECTORY_CERT", "etcd.pem"}});
  EXPECT_TRUE(half.certFile.empty());
  EXPECT_EQ(half.problems.size(), 1u);
}

TEST(DirectorySettings, UserAndPasswordNeverInAProblem) {
  auto inline_ = read({{"LANTRA_DIRECTORY_USER", "host:pa:ss"}});
  EXPECT_EQ(inline_.user, "host");
  EXPECT_EQ(inline_.password, "pa:ss");
  EXPECT_TRUE(inline_.problems.empty());

  auto folder = std::filesystem::temp_directory_path();
  auto file = folder / ("lantra-directory-password-" + std::to_string(::getpid()));
  { std::ofstream(file) << "from-file\r\nsecond line\n"; }
  auto fromFile = read({{"LANTRA_DIRECTORY_USER", "host:in-env"},
                        {"LANTRA_DIRECTORY_PASSWORD_FILE", file.string()}});
  std::filesystem::remove(file);
  EXPECT_EQ(fromFile.user, "host");
  EXPECT_EQ(fromFile.password, "from-file");
  ASSERT_EQ(fromFile.problems.size(), 1u);  // two passwords: says which one is used
  EXPECT_EQ(fromFile.problems[0].find("in-env"), std::string::npos);

  auto missing =
      read({{"LANTRA_DIRECTORY_USER", "host"}, {"LANTRA_DIRECTORY_PASSWORD_FILE", file.string()}});
  EXPECT_TRUE(missing.password.empty());
  ASSERT_EQ(missing.problems.size(), 1u);
  EXPECT_NE(missing.problems[0].find("cannot read"), std::string::npos);

  auto noUser = read({{"LANTRA_DIRECTORY_USER", ":secret"}});
  EXPECT_TRUE(noUser.password.empty());
  ASSERT_EQ(noUser.problems.size(), 1u);
  EXPECT_EQ(noUser.problems[0].find("secret"), std::string::npos);
}

}  // namespace
}  // namespace lantra
}  // namespace tarvic
