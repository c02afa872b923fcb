/*
 * Gives a status its printable form: the type name, then a space and any message.
 */
#include "morvel/status.h"

#include <ostream>

namespace tarvic {
namespace morvel {

const char* const Status::StatusTypeName[4] = {"OK", "WARNING", "ERROR", "FATAL"};
const Status Status::Ok;

String Status::toString() const {
  // An out-of-range type shows as FATAL, keeping the index inside the table.
  int index = (type_ >= STATUSTYPE_OK && type_ <= STATUSTYPE_FATAL) ? type_ : STATUSTYPE_FATAL;
  if (message_.empty())
    return StatusTypeName[index];
  return String(StatusTypeName[index]) + " " + message_;
}

std::ostream& operator<<(std::ostream& out, const Status& status) {
  return out << status.toString();
}

}  // namespace morvel
}  // namespace tarvic
