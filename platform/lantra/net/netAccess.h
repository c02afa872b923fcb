// The access rules of a serving host: which clients may create which channels. Read from the
// file LANTRA_ACCESS_FILE names, once, when the network starts; then constant.
// A rule is a line "allow|deny IDENTITY CHANNEL", both words globs where `*` matches any run
// of characters. IDENTITY matches the client certificate's common name or "addr:IP"; the first
// rule that matches decides, and with a file set a client no rule matches is refused.
// Threads: a parsed AccessRules is read-only and may be asked from any thread.
#ifndef LANTRA_NETACCESS_H
#define LANTRA_NETACCESS_H

#include <string>
#include <vector>

namespace tarvic {
namespace lantra {

struct AccessRule {
  bool allow = false;
  std::string identity;  // glob
  std::string channel;   // glob
  int line = 0;          // in the file, from 1
};

class AccessRules {
 public:
  // No file: everyone is allowed.
  AccessRules() = default;

  // Reads the file at path; a file that cannot be read, or any bad line, is a problem.
  static AccessRules readFile(const std::string& path);
  // Parses text as if read from the file named fileName (used in problem lines).
  static AccessRules parse(const std::string& text, const std::string& fileName);

  // False with no file set.
  bool isSet() const { return set_; }
  // One line per fault, naming the file and the line; any problem means serve nobody.
  const std::vector<std::string>& problems() const { return problems_; }
  const std::vector<AccessRule>& rules() const { return rules_; }

  // certificateName empty on plain TCP (and ignored when it starts with "addr:"); address is
  // the peer's IP text ("127.0.0.1", "::1").
  // Always false while there are problems.
  bool allows(const std::string& certificateName, const std::string& address,
              const std::string& channel) const;

 private:
  bool set_ = false;
  std::vector<AccessRule> rules_;
  std::vector<std::string> problems_;
};

// True when text matches pattern, in which only `*` is special.
bool globMatch(const std::string& pattern, const std::string& text);

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETACCESS_H
