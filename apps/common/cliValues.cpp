/*
 * Arguments go in by two stages: name=value words or a JSON object first become a tree of Node,
 * and build then turns that tree into a typed structure. build walks the tree twice, once to
 * derive the structure's type and once to copy the values in, and the second walk relies on both
 * seeing the same fields in the same order. Wrong input ends in std::invalid_argument while the
 * tree is being made, before build runs. Responses go the other way: jsonOf turns a structure into
 * ordered JSON, which is dumped as it is or flattened into lines of text.
 */
#include "cliValues.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tarvic {
namespace vendral {
namespace cli {

namespace {

using namespace tarvic::morvel;
using json = nlohmann::ordered_json;

bool isDecimalInteger(const std::string& text) {
  // For an empty text, text[0] is the terminating null, so i stays 0 and the size check below
  // refuses it. A sign alone, as in "-", is refused by the same check.
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i >= text.size())
    return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
  }
  return true;
}

// Digits with a point or an exponent, nothing else: no hexadecimal, no inf or nan.
bool isDecimalNumber(const std::string& text) {
  bool digits = false, point = false, exponent = false;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point && !exponent) {
      point = true;
    } else if ((c == 'e' || c == 'E') && digits && !exponent) {
      exponent = true;
      // The exponent needs digits of its own, so the flag starts again: "1e" ends with digits
      // false and is refused, "1e5" passes. ".5" and "5." both pass, since one digit on either
      // side of the point is enough.
      digits = false;
      if (i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == '+'))
        ++i;
    } else {
      return false;
    }
  }
  // Plain digits such as "12" are refused here, which leaves them to isDecimalInteger.
  return digits && (point || exponent);
}

// A tree of the argument before it becomes a structure: fields keep the order given.
struct Node {
  // A new node is a structure, which suits the root and the parts of a dotted name; whoever makes
  // a leaf must clear this and set value.
  bool isStructure = true;
  json value;  // a scalar or an array, for a leaf
  // Each child is held by pointer, so a Node* taken from here stays valid when the vector grows.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> fields;

  Node* child(const std::string& name) {
    for (auto& field : fields) {
      if (field.first == name)
        return field.second.get();
    }
    return nullptr;
  }
};

ScalarType typeOfJson(const json& value, const std::string& name) {
  switch (value.type()) {
    case json::value_t::boolean:
      return pvBoolean;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      // The parser stores non-negative integers as unsigned. One above INT64_MAX does not fit a
      // long and becomes a double: 9223372036854775807 is a long, 9223372036854775808 a double.
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)
        return pvDouble;
      return pvLong;
    case json::value_t::number_float:
      return pvDouble;
    case json::value_t::string:
      return pvString;
    default:
      throw std::invalid_argument("'" + name +
                                  "': only numbers, booleans, strings, objects "
                                  "and arrays of one of these kinds can be given");
  }
}

ScalarType arrayType(const json& array, const std::string& name) {
  // An empty array has no element to tell its kind, so it becomes an array of strings.
  if (array.empty())
    return pvString;
  ScalarType type = typeOfJson(array[0], name);
  for (const json& element : array) {
    ScalarType next = typeOfJson(element, name);
    if (next == type)
      continue;
    // The two types differ here, so this is a long beside a double, in either order, and the whole
    // array becomes double: [1, 2.5] is stored as 1.0 and 2.5. [1, true] throws.
    if ((next == pvLong || next == pvDouble) && (type == pvLong || type == pvDouble))
      type = pvDouble;
    else
      throw std::invalid_argument("'" + name + "': an array's elements must be of one kind");
  }
  return type;
}

// Derives the type from the node alone, depth first. name is the dotted path so far and serves
// only the error messages; the fields themselves get their short names.
FieldConstPtr fieldOf(const Node& node, const std::string& name) {
  const FieldCreate::shared_pointer& create = getFieldCreate();
  if (!node.isStructure) {
    if (node.value.is_array())
      return create->createScalarArray(arrayType(node.value, name));
    return create->createScalar(typeOfJson(node.value, name));
  }
  StringArray names;
  FieldConstPtrArray fields;
  for (const auto& field : node.fields) {
    names.push_back(field.first);
    fields.push_back(fieldOf(*field.second, name.empty() ? field.first : name + "." + field.first));
  }
  return create->createStructure(names, fields);
}

template <typename T>
std::vector<T> elements(const json& array) {
  // get converts between number kinds, which lets an integer element go into a double array. Other
  // mixtures would make it throw, but arrayType has refused them by then.
  std::vector<T> values;
  for (const json& element : array)
    values.push_back(element.get<T>());
  return values;
}

// The casts are unchecked: field must have been created from the type that fieldOf derived from
// this same node. That is also why the children can be paired by index instead of by name.
void fill(PVField& field, const Node& node) {
  if (node.isStructure) {
    PVStructure& structure = static_cast<PVStructure&>(field);
    for (std::size_t i = 0; i < node.fields.size(); ++i)
      fill(*structure.getPVFields()[i], *node.fields[i].second);
    return;
  }
  if (node.value.is_array()) {
    PVArray& array = static_cast<PVArray&>(field);
    switch (array.getElementType()) {
      case pvBoolean:
        array.putFrom(elements<bool>(node.value));
        break;
      case pvLong:
        array.putFrom(elements<std::int64_t>(node.value));
        break;
      case pvDouble:
        array.putFrom(elements<double>(node.value));
        break;
      default:
        array.putFrom(elements<std::string>(node.value));
        break;
    }
    return;
  }
  PVScalar& scalar = static_cast<PVScalar&>(field);
  switch (scalar.getScalarType()) {
    case pvBoolean:
      scalar.putFrom(node.value.get<bool>());
      break;
    case pvLong:
      scalar.putFrom(node.value.get<std::int64_t>());
      break;
    case pvDouble:
      // The JSON value may still be an integer here, one too large for a long; get turns it into
      // the nearest double.
      scalar.putFrom(node.value.get<double>());
      break;
    default:
      scalar.putFrom(node.value.get<std::string>());
      break;
  }
}

PVStructurePtr build(const Node& root) {
  // The root is a structure even when it has no fields, so the cast to Structure below holds and
  // an argument without fields gives an empty structure.
  FieldConstPtr field = fieldOf(root, "");
  PVStructurePtr structure =
      getPVDataCreate()->createPVStructure(std::static_pointer_cast<const Structure>(field));
  fill(*structure, root);
  return structure;
}

// "..." around a value: the text between, with \" and \\ undone; false for anything else.
bool quotedValue(const std::string& text, std::string* inner) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"')
    return false;
  inner->clear();
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
      ++i;
    else if (text[i] == '\\' && i + 2 == text.size())
      return false;  // "abc\" : the last quote is escaped, so the value is not quoted
    *inner += text[i];
  }
  return true;
}

// The value text as JSON, typed by the rule.
json valueOf(const std::string& text) {
  std::string inner;
  // Quotes are tried before the type rule, otherwise "7" with its quotes could not be told from a
  // plain text. inner may be partly filled when this fails and is then ignored.
  if (quotedValue(text, &inner))
    return inner;
  switch (typeOfValue(text)) {
    case pvBoolean:
      return text == "true";
    case pvLong:
      // typeOfValue has already found that the text fits, so strtoll cannot overflow here.
      return static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 10));
    case pvDouble:
      return std::strtod(text.c_str(), nullptr);
    default:
      return text;
  }
}

void addJson(Node& node, const json& object, const std::string& prefix) {
  for (auto item = object.begin(); item != object.end(); ++item) {
    const std::string name = prefix.empty() ? item.key() : prefix + "." + item.key();
    // A dot separates nested names in messages and in printed text, so a key that contains one
    // could not be told from a nested field.
    if (item.key().empty() || item.key().find('.') != std::string::npos)
      throw std::invalid_argument("'" + name + "' is not a field name (empty, or with a dot)");
    auto child = std::make_unique<Node>();
    if (item.value().is_object()) {
      // An object without keys adds nothing to the child, which then stays an empty structure.
      addJson(*child, item.value(), name);
    } else {
      child->isStructure = false;
      child->value = item.value();
      if (child->value.is_array()) {
        for (const json& element : child->value) {
          if (element.is_object() || element.is_array())
            throw std::invalid_argument("'" + name +
                                        "': arrays of structures or of arrays "
                                        "cannot be given");
        }
        // The type is thrown away: the call is made for its exception, so that a bad value is
        // reported before any structure is built. The same holds for typeOfJson below.
        arrayType(child->value, name);
      } else {
        typeOfJson(child->value, name);
      }
    }
    node.fields.emplace_back(item.key(), std::move(child));
  }
}

json jsonOf(const PVField& field) {
  switch (field.getField()->getType()) {
    case scalar: {
      const PVScalar& value = static_cast<const PVScalar&>(field);
      switch (value.getScalarType()) {
        case pvBoolean:
          return value.getAs<bool>();
        case pvFloat:
        case pvDouble:
          return value.getAs<double>();
        case pvString:
          return value.getAs<std::string>();
        // Unsigned kinds are read apart from the signed ones, so that a value above INT64_MAX
        // keeps its size and sign. The smaller integers are widened and lose only their width.
        case pvUByte:
        case pvUShort:
        case pvUInt:
        case pvULong:
          return value.getAs<std::uint64_t>();
        default:
          return value.getAs<std::int64_t>();
      }
    }
    case scalarArray: {
      const PVArray& array = static_cast<const PVArray&>(field);
      switch (array.getElementType()) {
        case pvBoolean:
          return array.getAs<bool>();
        case pvFloat:
        case pvDouble:
          return array.getAs<double>();
        case pvString:
          return array.getAs<std::string>();
        case pvUByte:
        case pvUShort:
        case pvUInt:
        case pvULong:
          return array.getAs<std::uint64_t>();
        default:
          return array.getAs<std::int64_t>();
      }
    }
    // A structure is handled after the switch, by one recursive call for each field, in the
    // structure's own order.
    case structure:
      break;
  }
  json object = json::object();
  for (const PVFieldPtr& sub : static_cast<const PVStructure&>(field).getPVFields())
    object[sub->getFieldName()] = jsonOf(*sub);
  return object;
}

// The shortest text that reads back as the same double: 3 for 3.0, 0.1 for 0.1.
std::string doubleText(double value) {
  char text[40];
  // Seventeen significant digits are enough for any finite double, so the loop finds a match by
  // then. 0.25 gives 0.2 at precision 1, which reads back differently, and 0.25 at precision 2.
  // 100000 matches at once as 1e+05. A NaN equals nothing, so it runs through every precision and
  // keeps the last text.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value)
      break;
  }
  return text;
}

std::string textOf(const json& value) {
  if (value.is_string())
    return value.get<std::string>();
  // dump would print the double 3 as 3.0; doubleText drops the needless part. Integers and
  // booleans go to dump at the end.
  if (value.is_number_float())
    return doubleText(value.get<double>());
  if (value.is_array()) {
    std::string text = "[";
    for (const json& element : value)
      text += (text.size() > 1 ? ", " : "") + textOf(element);
    return text + "]";
  }
  return value.dump();
}

// prefix carries the path down the recursion: {"a":{"b":1},"c":"x"} prints "a.b 1" and then "c x".
// A nested structure without fields prints nothing.
void textLines(const json& object, const std::string& prefix, std::ostringstream& out) {
  for (auto item = object.begin(); item != object.end(); ++item) {
    const std::string name = prefix.empty() ? item.key() : prefix + "." + item.key();
    if (item.value().is_object())
      textLines(item.value(), name, out);
    else
      out << name << " " << textOf(item.value()) << "\n";
  }
}

}  // namespace

ScalarType typeOfValue(const std::string& text) {
  if (text == "true" || text == "false")
    return pvBoolean;
  if (text.empty())
    return pvString;
  if (isDecimalInteger(text)) {
    // strtoll sets errno to ERANGE on overflow but does not clear it on success, so an old error
    // would otherwise make a good number a string. Digits beyond 64 bits stay text here, while the
    // same digits in JSON become a double.
    errno = 0;
    char* end = nullptr;
    std::strtoll(text.c_str(), &end, 10);
    return errno == 0 ? pvLong : pvString;
  }
  if (isDecimalNumber(text))
    return pvDouble;
  return pvString;
}

PVStructurePtr argumentFromPairs(const std::vector<std::string>& words) {
  Node root;
  for (const std::string& word : words) {
    // The first equals sign ends the name, so the value may hold more of them: a=b=c gives a the
    // string b=c, and a= gives it an empty string.
    const std::string::size_type equals = word.find('=');
    if (equals == std::string::npos || equals == 0)
      throw std::invalid_argument("expected name=value, got '" + word + "'");
    const std::string name = word.substr(0, equals);
    Node* node = &root;
    std::string::size_type start = 0;
    // Walks down one name part at a time, making structures where they are missing. After a.b=1,
    // the word a.c=2 finds a and adds c beside b; after a=1, the word a.b=2 throws because a is a
    // leaf.
    while (true) {
      const std::string::size_type dot = name.find('.', start);
      const std::string part = name.substr(start, dot == std::string::npos ? dot : dot - start);
      if (part.empty())
        throw std::invalid_argument("'" + name + "' has an empty name part");
      Node* child = node->child(part);
      if (dot == std::string::npos) {
        // Any earlier node of this name counts, also a structure that a dotted word made.
        if (child != nullptr)
          throw std::invalid_argument("'" + name + "' is given twice");
        auto leaf = std::make_unique<Node>();
        leaf->isStructure = false;
        leaf->value = valueOf(word.substr(equals + 1));
        node->fields.emplace_back(part, std::move(leaf));
        break;
      }
      if (child == nullptr) {
        node->fields.emplace_back(part, std::make_unique<Node>());
        child = node->fields.back().second.get();
      } else if (!child->isStructure) {
        throw std::invalid_argument("'" + name.substr(0, dot) +
                                    "' is given both as a value and as a structure");
      }
      node = child;
      start = dot + 1;
    }
  }
  return build(root);
}

PVStructurePtr argumentFromJson(const std::string& text) {
  // The false turns the parser's exceptions off; bad text gives a discarded value instead, which
  // becomes this program's own message.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded())
    throw std::invalid_argument("-d: not valid JSON");
  if (!parsed.is_object())
    throw std::invalid_argument("-d: the argument must be a JSON object");
  Node root;
  addJson(root, parsed, "");
  return build(root);
}

std::string argumentText(const std::string& data, std::FILE* input) {
  if (data != "-" && (data.empty() || data[0] != '@'))
    return data;
  std::FILE* file = input;
  const std::string name = data == "-" ? std::string("standard input") : data.substr(1);
  // fopen runs only for an @ name; for "-" the test stops early and file stays the caller's input.
  if (data != "-" && (file = std::fopen(name.c_str(), "rb")) == nullptr)
    throw std::invalid_argument("-d: cannot read " + name + ": " + std::strerror(errno));
  std::string text;
  char buffer[65536];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, count);
  // fread returns 0 both at the end and on an error, so ferror has to tell them apart. errno is
  // copied before fclose, which may change it.
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  // Only a file opened here is closed; input belongs to the caller.
  if (file != input)
    std::fclose(file);
  if (failed)
    throw std::invalid_argument("-d: cannot read " + name + ": " + std::strerror(error));
  return text;
}

std::string toJson(const PVStructurePtr& structure) {
  if (!structure)
    return "null";
  // dump throws a JSON type error when a string in the structure is not valid UTF-8.
  return jsonOf(*structure).dump();
}

std::string toText(const PVStructurePtr& structure) {
  if (!structure)
    return "(no response)\n";
  json object = jsonOf(*structure);
  // A response with one field value = 3.0 prints just "3". When the single field is itself a
  // structure, its fields are printed with dotted names instead. A structure without fields gives
  // an empty text.
  if (object.size() == 1 && !object.begin().value().is_object())
    return textOf(object.begin().value()) + "\n";
  std::ostringstream out;
  textLines(object, "", out);
  return out.str();
}

}  // namespace cli
}  // namespace vendral
}  // namespace tarvic
