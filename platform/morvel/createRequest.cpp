#include "morvel/createRequest.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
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

// Up to this many entries a node is searched in order; beyond, through a hash index, so that
// parsing stays linear in the length of the text.
const size_t smallNode = 8;

// Names in first-seen order, each found again in constant time.
template <typename Value>
class OrderedNames {
 public:
  typedef std::vector<std::pair<std::string, Value>> Entries;

  Value* find(const std::string& name) {
    if (slots_.empty()) {
      for (auto& entry : entries_)
        if (entry.first == name)
          return &entry.second;
      return nullptr;
    }
    uint64_t& slot = findSlot(name, hashOf(name));
    return slot == 0 ? nullptr : &entries_[(slot & 0xffffffffu) - 1].second;
  }

  // The value of name, added with its default value when it is new; one look-up either way.
  Value& findOrAdd(const std::string& name) {
    if (Value* found = find(name))
      return *found;
    return add(name, Value());
  }

  // Adds a name that is not there yet.
  Value& add(const std::string& name, Value value) {
    entries_.emplace_back(name, std::move(value));
    if (entries_.size() > smallNode) {
      if (2 * entries_.size() > slots_.size())
        rebuild();
      else
        insert(entries_.size() - 1);
    }
    return entries_.back().second;
  }

  const Entries& entries() const { return entries_; }

 private:
  // A slot holds the upper half of the name's hash and its entry number plus one, so that
  // probing compares names only when the hashes agree.
  static uint64_t hashOf(const std::string& name) { return std::hash<std::string>()(name); }

  uint64_t& findSlot(const std::string& name, uint64_t hash) {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash & ~uint64_t(0xffffffffu);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      uint64_t& slot = slots_[i];
      if (slot == 0 || ((slot & ~uint64_t(0xffffffffu)) == tag &&
                        entries_[(slot & 0xffffffffu) - 1].first == name))
        return slot;
    }
  }

  void insert(size_t entry) {
    const std::string& name = entries_[entry].first;
    uint64_t hash = hashOf(name);
    findSlot(name, hash) = (hash & ~uint64_t(0xffffffffu)) | (entry + 1);
  }

  void rebuild() {
    size_t size = 32;
    while (size < 4 * entries_.size())
      size *= 2;
    slots_.assign(size, 0);
    for (size_t i = 0; i < entries_.size(); ++i)
      insert(i);
  }

  Entries entries_;
  std::vector<uint64_t> slots_;
};

// One structure of the request being parsed: its sub-structures in the order first named,
// and its options.
struct Node {
  OrderedNames<std::unique_ptr<Node>> children;
  OrderedNames<std::string> options;
  bool hasOptions = false;

  Node& child(const std::string& name) {
    std::unique_ptr<Node>& found = children.findOrAdd(name);
    if (!found)
      found = std::make_unique<Node>();
    return *found;
  }
};

StructureConstPtr buildStructure(const Node& node) {
  StringArray names;
  FieldConstPtrArray fields;
  if (node.hasOptions) {
    StringArray optionNames;
    FieldConstPtrArray optionFields;
    for (const auto& option : node.options.entries()) {
      optionNames.push_back(option.first);
      optionFields.push_back(getFieldCreate()->createScalar(pvString));
    }
    names.push_back(optionsName);
    fields.push_back(
        getFieldCreate()->createStructure(std::move(optionNames), std::move(optionFields)));
  }
  for (const auto& entry : node.children.entries()) {
    names.push_back(entry.first);
    fields.push_back(buildStructure(*entry.second));
  }
  return getFieldCreate()->createStructure(std::move(names), std::move(fields));
}

// The sub-fields stand in the order buildStructure gave them: "_options" first when there
// are options, then the children.
void fillOptions(const Node& node, PVStructure& pv) {
  const PVFieldPtrArray& fields = pv.getPVFields();
  size_t next = 0;
  if (node.hasOptions) {
    const PVFieldPtrArray& options = static_cast<PVStructure&>(*fields[next++]).getPVFields();
    size_t i = 0;
    for (const auto& option : node.options.entries())
      static_cast<PVString&>(*options[i++]).put(option.second);
  }
  for (const auto& entry : node.children.entries())
    fillOptions(*entry.second, static_cast<PVStructure&>(*fields[next++]));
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
      if (node.options.find(name) != nullptr)
        return fail("duplicate option '" + name + "'");
      node.options.add(name, value);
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

// The structures of recent request texts. Clients ask for the same few texts again and
// again; a copy of a kept structure shares its type, which is then made once. The kept
// structures are never handed out, so they stay as parsed.
class RequestCache {
 public:
  PVStructurePtr find(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(text);
    return it == entries_.end() ? PVStructurePtr() : it->second;
  }

  // Whether the structure is now kept.
  bool add(const std::string& text, const PVStructurePtr& structure) {
    // Only short texts, a bounded number of them: starting afresh when full is enough for
    // the few texts a process uses.
    if (text.size() > maxTextBytes)
      return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (entries_.size() >= maxEntries)
      entries_.clear();
    entries_.emplace(text, structure);
    return true;
  }

 private:
  static const size_t maxEntries = 64;
  static const size_t maxTextBytes = 1024;
  std::mutex mutex_;
  std::unordered_map<std::string, PVStructurePtr> entries_;
};

RequestCache& requestCache() {
  // Never destroyed, so that requests made during static destruction still work.
  static RequestCache* const cache = new RequestCache;
  return *cache;
}

// The read-only structures of sharedRequest, kept for the life of the process.
class SharedRequests {
 public:
  PVStructurePtr find(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(text);
    return it == entries_.end() ? PVStructurePtr() : it->second;
  }

  // The structure kept for the text: the one given, or one another thread kept first; null
  // when no more texts are kept.
  PVStructurePtr add(const std::string& text, const PVStructurePtr& structure) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(text);
    if (it != entries_.end())
      return it->second;
    if (entries_.size() >= maxEntries || text.size() > maxTextBytes)
      return PVStructurePtr();
    entries_.emplace(text, structure);
    kept_.insert(structure.get());
    return structure;
  }

  bool contains(const PVStructure* structure) {
    std::lock_guard<std::mutex> guard(mutex_);
    return kept_.count(structure) != 0;
  }

 private:
  static const size_t maxEntries = 32;
  static const size_t maxTextBytes = 1024;
  std::mutex mutex_;
  std::unordered_map<std::string, PVStructurePtr> entries_;
  std::unordered_set<const PVStructure*> kept_;
};

SharedRequests& sharedRequests() {
  static SharedRequests* const shared = new SharedRequests;
  return *shared;
}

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
      requester->message("request text longer than " + std::to_string(limit) + " bytes: \"" +
                             shortened(request) + "\"",
                         errorMessage);
    return PVStructurePtr();
  }
  if (PVStructurePtr known = requestCache().find(request))
    return deepCopy(known);
  Node root;
  Parser parser(request);
  if (!parser.parse(root)) {
    if (requester)
      requester->message(
          "bad request text: " + parser.error() + " in \"" + shortened(request) + "\"",
          errorMessage);
    return PVStructurePtr();
  }
  PVStructurePtr result = getPVDataCreate()->createPVStructure(buildStructure(root));
  fillOptions(root, *result);
  // A kept structure is never handed out itself.
  if (!requestCache().add(request, result))
    return result;
  return deepCopy(result);
}

PVStructurePtr CreateRequest::sharedRequest(const std::string& request,
                                            const Requester::shared_pointer& requester) const {
  if (PVStructurePtr known = sharedRequests().find(request))
    return known;
  PVStructurePtr made = createRequest(request, requester);
  if (!made)
    return made;
  PVStructurePtr kept = sharedRequests().add(request, made);
  return kept ? kept : made;
}

bool CreateRequest::isShared(const PVStructurePtr& pvRequest) const {
  return pvRequest && sharedRequests().contains(pvRequest.get());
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
