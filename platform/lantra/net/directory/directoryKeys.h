// The directory's keys: a channel name may hold any byte, but it must make exactly one key
// segment, so '%', '/' and the control bytes are percent-encoded (docs/directory.md).
// Threads: pure functions, any thread.
#ifndef LANTRA_DIRECTORY_KEYS_H
#define LANTRA_DIRECTORY_KEYS_H

#include <string>

namespace tarvic {
namespace lantra {

// '%' followed by two upper-case hex digits for '%', '/', 0x00-0x1F and 0x7F; every other
// byte as it is.
std::string escapeKeySegment(const std::string& text);
// The inverse; false for a '%' not followed by two hex digits.
bool unescapeKeySegment(const std::string& segment, std::string* text);
// "address:port", with brackets around an IPv6 address.
std::string hostPortText(const std::string& address, int port);
// The first key after every key that starts with prefix ("" when there is none).
std::string prefixRangeEnd(const std::string& prefix);

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_DIRECTORY_KEYS_H
