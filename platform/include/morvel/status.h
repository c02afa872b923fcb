// Status is the outcome of an operation passed between peers: a type and a message.
// It is a small value type, copied freely; there is nothing to own.
// Threads: a Status is immutable after construction and may be read from any thread.
#ifndef MORVEL_STATUS_H
#define MORVEL_STATUS_H

#include <iosfwd>
#include <string>

namespace tarvic {
namespace morvel {

typedef std::string String;
typedef std::string* StringBuilder;

class Status {
 public:
  enum StatusType {
    STATUSTYPE_OK = 0,
    STATUSTYPE_WARNING = 1,
    STATUSTYPE_ERROR = 2,
    STATUSTYPE_FATAL = 3
  };

  // Indexed by StatusType: "OK", "WARNING", "ERROR", "FATAL".
  static const char* const StatusTypeName[4];
  // The shared success value.
  static const Status Ok;

  // Success with an empty message.
  Status() : type_(STATUSTYPE_OK) {}
  Status(StatusType type, const String& message) : type_(type), message_(message) {}

  static Status error(const String& message) { return Status(STATUSTYPE_ERROR, message); }
  static Status warning(const String& message) { return Status(STATUSTYPE_WARNING, message); }

  StatusType getType() const { return type_; }
  const String& getMessage() const { return message_; }
  // True for OK and WARNING: a warning reports a success that carries a remark.
  bool isOK() const { return type_ == STATUSTYPE_OK || type_ == STATUSTYPE_WARNING; }
  bool isSuccess() const { return isOK(); }
  // "OK" alone for an empty success, else "TYPE message".
  String toString() const;

  bool operator==(const Status& other) const {
    return type_ == other.type_ && message_ == other.message_;
  }
  bool operator!=(const Status& other) const { return !(*this == other); }

 private:
  StatusType type_;
  String message_;
};

std::ostream& operator<<(std::ostream& out, const Status& status);

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_STATUS_H
