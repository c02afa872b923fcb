/*
 * Decides whether a client may create a channel by testing it against an ordered list of glob
 * rules. Text is parsed into rules and problems side by side, and the decision consults the
 * problems before any rule. Loading therefore never throws for a bad file: the failure is carried
 * in the result and turns into a refusal.
 */
#include "netAccess.h"

#include <fstream>
#include <sstream>

namespace tarvic {
namespace lantra {

bool globMatch(const std::string& pattern, const std::string& text) {
  // Greedy with one back-track point: the last `*` seen takes one more character on a
  // mismatch. Linear in practice, never recursive.
  std::size_t p = 0, t = 0;
  // With "a*bc" and "abbc", the star first takes nothing; "c" fails against the second "b", so p
  // returns to 2 and t to 2, and the rest matches.
  std::size_t star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

AccessRules AccessRules::parse(const std::string& text, const std::string& fileName) {
  AccessRules result;
  result.set_ = true;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // Without this, a blank line ending in CRLF would not count as blank and would be reported as
    // having 0 words.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    std::string::size_type first = line.find_first_not_of(" \t");
    // Only a leading # starts a comment: "allow x y # note" has five words and is a problem.
    if (first == std::string::npos || line[first] == '#')
      continue;
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string word; split >> word;)
      words.push_back(word);
    const std::string where = fileName + ":" + std::to_string(number) + ": ";
    if (words.size() != 3) {
      result.problems_.push_back(where + "expected 'allow|deny IDENTITY CHANNEL', found " +
                                 std::to_string(words.size()) + " words");
      continue;
    }
    if (words[0] != "allow" && words[0] != "deny") {
      result.problems_.push_back(where + "unknown verb '" + words[0] +
                                 "' (expected allow or deny)");
      continue;
    }
    AccessRule rule;
    rule.allow = words[0] == "allow";
    rule.identity = words[1];
    rule.channel = words[2];
    rule.line = number;
    result.rules_.push_back(rule);
  }
  return result;
}

AccessRules AccessRules::readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file)
    text << file.rdbuf();
  if (!file || file.bad()) {
    AccessRules result;
    // Marked as set, since allows() lets everyone in when it is not.
    result.set_ = true;
    result.problems_.push_back("LANTRA_ACCESS_FILE=" + path + " cannot be read");
    return result;
  }
  // An empty file gets here too, yielding no rules and no problems, so every client is refused.
  return parse(text.str(), path);
}

bool AccessRules::allows(const std::string& certificateName, const std::string& address,
                         const std::string& channel) const {
  if (!set_)
    return true;
  if (!problems_.empty())
    return false;
  const std::string addressIdentity = "addr:" + address;
  // A certificate named "addr:..." must not pass for an address.
  const bool useName = !certificateName.empty() && certificateName.compare(0, 5, "addr:") != 0;
  // Order matters across both identities: "deny addr:10.* *" above "allow viewer *" refuses viewer
  // when it connects from 10.0.0.5.
  for (const AccessRule& rule : rules_) {
    bool identity = globMatch(rule.identity, addressIdentity) ||
                    (useName && globMatch(rule.identity, certificateName));
    if (identity && globMatch(rule.channel, channel))
      return rule.allow;
  }
  return false;
}

}  // namespace lantra
}  // namespace tarvic
