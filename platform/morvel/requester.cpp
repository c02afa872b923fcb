/*
 * Turns a message severity into a fixed lowercase word, with "unknown" for a value outside the
 * four handled cases.
 */
#include "morvel/requester.h"

namespace tarvic {
namespace morvel {

std::string getMessageTypeName(MessageType messageType) {
  switch (messageType) {
    case infoMessage:
      return "info";
    case warningMessage:
      return "warning";
    case errorMessage:
      return "error";
    case fatalErrorMessage:
      return "fatalError";
  }
  return "unknown";
}

}  // namespace morvel
}  // namespace tarvic
