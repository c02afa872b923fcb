// The value rule shared by the command-line client `vendral` and the host's rpcCall: how
// name=value words and JSON text become a call's argument structure, and how a response is
// printed as text or as JSON.
//   A decimal integer that fits 64 bits is a long, a decimal number with a point or an
//   exponent a double, true or false a boolean, anything else (0x10, 12abc) a string. A value
//   in double quotes ("7", "true") is a string without its quotes, with \" and \\ inside
//   standing for " and \.
//   A dotted name (a.b=1) builds nested structures.
// Ownership: every function returns new values. Threads: no state; any thread.
#ifndef VENDRAL_CLIVALUES_H
#define VENDRAL_CLIVALUES_H

#include <cstdio>
#include <string>
#include <vector>

#include "morvel/pvData.h"

namespace tarvic {
namespace vendral {
namespace cli {

// The type a value text gets under the rule (a quoted value is a string).
tarvic::morvel::ScalarType typeOfValue(const std::string& text);

// An argument from name=value words. Throws std::invalid_argument saying which word is wrong
// (not name=value, an empty name part, a name given twice, a name both a value and a
// structure).
tarvic::morvel::PVStructurePtr argumentFromPairs(const std::vector<std::string>& words);

// An argument from a JSON object: objects become structures, numbers and booleans and strings
// follow the rule by their JSON type, arrays of one scalar kind become arrays. Throws
// std::invalid_argument for text that is not such an object.
tarvic::morvel::PVStructurePtr argumentFromJson(const std::string& text);

// The text of a -d argument: "@FILE" is the contents of FILE, "-" all of input (standard
// input), anything else the text itself. Throws std::invalid_argument naming what cannot be
// read.
std::string argumentText(const std::string& data, std::FILE* input);

// The structure as JSON (one line), null as "null".
std::string toJson(const tarvic::morvel::PVStructurePtr& structure);
// The structure as text for people: one "name value" line per field, nested names dotted;
// a structure holding a single field prints its value alone.
std::string toText(const tarvic::morvel::PVStructurePtr& structure);

}  // namespace cli
}  // namespace vendral
}  // namespace tarvic

#endif  // VENDRAL_CLIVALUES_H
