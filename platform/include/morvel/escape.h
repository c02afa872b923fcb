// escapeControl writes a text so that it stays on one line and reads back unchanged: the
// form of a string in a structure's text dump (which putText parses), used as well by every
// log line that shows a peer's or a user's text.
// It is a free function of its argument alone; there is nothing to own.
// Threads: any thread may call it.
#ifndef MORVEL_ESCAPE_H
#define MORVEL_ESCAPE_H

#include <string>

namespace tarvic {
namespace morvel {

// Backslash becomes "\\", newline "\n", tab "\t", every other control character (below 0x20,
// and 0x7f) "\x" with two lower-case hexadecimal digits; a non-zero quote is escaped as
// backslash and quote, so that the result may stand between two of them. Other bytes, UTF-8
// included, pass unchanged. It is inline so that the shell, which does not link the data
// library, shares it.
inline std::string escapeControl(const std::string& text, char quote = '\0') {
  static const char hexDigits[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '\\' || (quote != '\0' && ch == quote)) {
      result += '\\';
      result += ch;
    } else if (ch == '\n') {
      result += "\\n";
    } else if (ch == '\t') {
      result += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      result += "\\x";
      result += hexDigits[c >> 4];
      result += hexDigits[c & 0x0f];
    } else {
      result += ch;
    }
  }
  return result;
}

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_ESCAPE_H
