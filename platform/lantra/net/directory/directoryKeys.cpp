/*
 * Turns names, prefixes and addresses into directory text with stateless functions: escaping
 * leaves no raw '/' in a segment, and because '%' is escaped too, unescaping gives back the
 * original bytes.
 */
#include "directoryKeys.h"

namespace tarvic {
namespace lantra {

namespace {
const char kHex[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}
}  // namespace

std::string escapeKeySegment(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A plain char may be signed: without the cast, a byte such as 0xC3 would be negative, pass
    // the < 0x20 test and index outside kHex.
    auto byte = static_cast<unsigned char>(c);
    if (byte == '%' || byte == '/' || byte < 0x20 || byte == 0x7f) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool unescapeKeySegment(const std::string& segment, std::string* text) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Both digits must lie inside the segment: "%4" has size 2, so 0 + 2 >= 2 refuses it.
    if (i + 2 >= segment.size())
      return false;
    int high = hexValue(segment[i + 1]), low = hexValue(segment[i + 2]);
    if (high < 0 || low < 0)
      return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  *text = std::move(out);
  return true;
}

std::string hostPortText(const std::string& address, int port) {
  if (address.find(':') != std::string::npos) {
    return "[" + address + "]:" + std::to_string(port);
  }
  return address + ":" + std::to_string(port);
}

// Raises the last byte that can be raised and drops the 0xFF bytes behind it: "/a/" gives "/a0",
// since '0' follows '/'.
std::string prefixRangeEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return end;
}

}  // namespace lantra
}  // namespace tarvic
