#include "morvel/createRequest.h"

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "morvel/pvData.h"

namespace tarvic {
namespace morvel {

namespace {

const char* const optionsName = "_options";
std::atomic<size_t> maxRequestTextBytes{65536};
// Deeper dotted names are refused so that building and dumping the result stay shallow.
const int maxFieldDepth = 64;

// One structure of the request being parsed: its sub-structures in the order first named,
// and its options.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> children;
  std::vector<std::pair<std::string, std::string>> options;
  bool hasOptions = false;

  Node& child(const std::string& name) {
    for (auto& entry : children)
      if (entry.first == name)
        return *entry.second;
    children.emplace_back(name, std::make_unique<Node>());
    return *children.back().second;
  }
};

StructureConstPtr buildStructure(const Node& node) {
  StringArray names;
  FieldConstPtrArray fields;
  if (node.hasOptions) {
    StringArray optionNames;
    FieldConstPtrArray optionFields;
    for (const auto& option : node.options) {
      optionNames.push_back(option.first);
      optionFields.push_back(getFieldCreate()->createScalar(pvString));
    }
    names.push_back(optionsName);
    fields.push_back(getFieldCreate()->createStructure(optionNames, optionFields));
  }
  for (const auto& entry : node.children) {
    names.push_back(entry.first);
    fields.push_back(buildStructure(*entry.second));
  }
  return getFieldCreate()->createStructure(names, fields);
}

void fillOptions(const Node& node, PVStructure& pv) {
  if (node.hasOptions) {
    auto options = pv.getSubField<PVStructure>(optionsName);
    for (const auto& option : node.options)
      options->getSubField<PVString>(option.first)->put(option.second);
  }
  for (const auto& entry : node.children)
    fillOptions(*entry.second, *pv.getSubField<PVStructure>(entry.first));
}

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  bool parse(Node& root) {
    for (;;) {
      skipBlanks();
      if (atEnd())
        return true;
      if (!isNameChar(peek()))
        return fail(unexpected());
      size_t start = pos_;
      std::string part;
      if (!parseName(part, "request part"))
        return false;
      skipBlanks();
      if (part == "record") {
        if (!expect('[', "'[' after record"))
          return false;
        if (!parseOptions(root.child(part)))
          return false;
      } else if (part == "field" || part == "putField" || part == "getField") {
        if (!expect('(', "'(' after " + part))
          return false;
        if (!parseFieldList(root.child(part), 1))
          return false;
      } else {
        pos_ = start;
        return fail("unknown request part '" + part + "'");
      }
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skipBlanks() {
    while (!atEnd() && std::strchr(" \t\r\n", peek()) != nullptr && peek() != '\0')
      ++pos_;
  }

  static bool isNameChar(char c) {
    return c != '\0' && std::strchr("[](){},=. \t\r\n", c) == nullptr;
  }
  static bool isValueChar(char c) { return c != '\0' && std::strchr("[](){},=", c) == nullptr; }

  bool fail(const std::string& what) {
    error_ = what + " at position " + std::to_string(pos_);
    return false;
  }

  // Describes the character at the current position for a message.
  std::string unexpected() const {
    if (atEnd())
      return "unexpected end";
    char c = peek();
    if (static_cast<unsigned char>(c) < 0x20)
      return "unexpected control character";
    return std::string("unexpected '") + c + "'";
  }

  bool expect(char c, const std::string& what) {
    if (!atEnd() && peek() == c) {
      ++pos_;
      return true;
    }
    return fail("expected " + what);
  }

  bool parseName(std::string& name, const char* what) {
    size_t start = pos_;
    while (!atEnd() && isNameChar(peek()))
      ++pos_;
    name = text_.substr(start, pos_ - start);
    if (name.empty())
      return fail(std::string("empty ") + what + (atEnd() ? "" : " (" + unexpected() + ")"));
    return true;
  }

  // After '[': name=value pairs up to the matching ']'.
  bool parseOptions(Node& node) {
    node.hasOptions = true;
    skipBlanks();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipBlanks();
      std::string name;
      if (!parseName(name, "option name"))
        return false;
      skipBlanks();
      if (atEnd() || peek() != '=') {
        if (atEnd() || peek() == ',' || peek() == ']')
          return fail("option '" + name + "' without '='");
        return fail(unexpected() + " in option '" + name + "'");
      }
      ++pos_;
      size_t start = pos_;
      while (!atEnd() && isValueChar(peek()))
        ++pos_;
      std::string value = text_.substr(start, pos_ - start);
      size_t last = value.find_last_not_of(" \t\r\n");
      size_t first = value.find_first_not_of(" \t\r\n");
      value = last == std::string::npos ? std::string() : value.substr(first, last - first + 1);
      if (value.empty())
        return fail("option '" + name + "' has no value");
      for (const auto& option : node.options)
        if (option.first == name)
          return fail("duplicate option '" + name + "'");
      node.options.emplace_back(name, value);
      if (atEnd())
        return fail("missing ']'");
      char c = peek();
      ++pos_;
      if (c == ']')
        return true;
      if (c == ',')
        continue;
      --pos_;
      if (c == ')' || c == '(')
        return fail("missing ']'");
      return fail(unexpected() + " in options");
    }
  }

  // After '(': comma-separated dotted names, each with optional options, up to ')'.
  bool parseFieldList(Node& node, int depth) {
    skipBlanks();
    if (!atEnd() && peek() == ')') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipBlanks();
      Node* current = &node;
      int level = depth;
      for (;;) {
        std::string name;
        if (!parseName(name, "field name"))
          return false;
        if (name == optionsName)
          return fail("reserved field name '" + name + "'");
        if (++level > maxFieldDepth)
          return fail("fields nested too deeply");
        current = &current->child(name);
        if (atEnd() || peek() != '.')
          break;
        ++pos_;
      }
      skipBlanks();
      if (!atEnd() && peek() == '[') {
        ++pos_;
        if (!parseOptions(*current))
          return false;
        skipBlanks();
      }
      if (atEnd())
        return fail("missing ')'");
      char c = peek();
      if (c == ')') {
        ++pos_;
        return true;
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == ']')
        return fail("unbalanced ']'");
      return fail(unexpected() + " in field list");
    }
  }

  const std::string& text_;
  size_t pos_ = 0;
  std::string error_;
};

std::string shortened(const std::string& text) {
  const size_t limit = 80;
  std::string result = text.size() <= limit ? text : text.substr(0, limit) + "...";
  for (char& c : result)
    if (static_cast<unsigned char>(c) < 0x20)
      c = '?';
  return result;
}

}  // namespace

PVStructurePtr CreateRequest::createRequest(const std::string& request,
                                            const Requester::shared_pointer& requester) const {
  size_t limit = maxRequestTextBytes.load(std::memory_order_relaxed);
  if (request.size() > limit) {
    if (requester)
      requester->message("createRequest: request text longer than " + std::to_string(limit) +
                             " bytes in \"" + shortened(request) + "\"",
                         errorMessage);
    return PVStructurePtr();
  }
  Node root;
  Parser parser(request);
  if (!parser.parse(root)) {
    if (requester)
      requester->message("createRequest: " + parser.error() + " in \"" + shortened(request) + "\"",
                         errorMessage);
    return PVStructurePtr();
  }
  PVStructurePtr result = getPVDataCreate()->createPVStructure(buildStructure(root));
  fillOptions(root, *result);
  return result;
}

const CreateRequest::shared_pointer& getCreateRequest() {
  static const CreateRequest::shared_pointer* const instance =
      new CreateRequest::shared_pointer(std::make_shared<CreateRequest>());
  return *instance;
}

void setMaxRequestTextBytes(size_t maxBytes) {
  maxRequestTextBytes.store(maxBytes, std::memory_order_relaxed);
}

size_t getMaxRequestTextBytes() {
  return maxRequestTextBytes.load(std::memory_order_relaxed);
}

}  // namespace morvel
}  // namespace tarvic
