// Fuzz target of the request-text parser. A text either parses, and then the structure
// printed back as text parses to an equal structure, or it is refused with exactly one error
// message to the requester and a null result; nothing ever throws. The longest text accepted
// is set low here so that the fuzzer reaches that refusal too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzCheck.h"
#include "morvel/createRequest.h"
#include "morvel/pvData.h"

namespace {

using namespace tarvic::morvel;

class CountingRequester : public Requester {
 public:
  std::string getRequesterName() override { return "createRequestFuzz"; }
  void message(const std::string& text, MessageType type) override {
    ++count;
    last = text;
    lastType = type;
  }
  int count = 0;
  std::string last;
  MessageType lastType = infoMessage;
};

void appendOptions(const PVStructure& options, std::string& out) {
  out += '[';
  const StringArray& names = options.getStructure()->getFieldNames();
  for (size_t i = 0; i < names.size(); ++i) {
    auto value = std::dynamic_pointer_cast<PVString>(options.getPVFields()[i]);
    FUZZ_CHECK(value != nullptr);
    if (i > 0)
      out += ',';
    out += names[i] + "=" + value->get();
  }
  out += ']';
}

// Writes the fields below node as dotted names: a field with options, or with nothing below
// it, is named on its own; the parser then rebuilds the same nesting in the same order.
void appendFieldList(const PVStructure& node, const std::string& prefix, std::string& out) {
  const StringArray& names = node.getStructure()->getFieldNames();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "_options")
      continue;
    auto child = std::dynamic_pointer_cast<PVStructure>(node.getPVFields()[i]);
    FUZZ_CHECK(child != nullptr);
    const std::string path = prefix.empty() ? names[i] : prefix + "." + names[i];
    auto options = child->getSubField<PVStructure>("_options");
    const size_t below = child->getNumberFields() - (options ? 1 : 0);
    if (options || below == 0) {
      if (out.back() != '(')
        out += ',';
      out += path;
      if (options)
        appendOptions(*options, out);
    }
    appendFieldList(*child, path, out);
  }
}

std::string printRequest(const PVStructure& request) {
  std::string out;
  const StringArray& names = request.getStructure()->getFieldNames();
  for (size_t i = 0; i < names.size(); ++i) {
    auto part = std::dynamic_pointer_cast<PVStructure>(request.getPVFields()[i]);
    FUZZ_CHECK(part != nullptr);
    if (names[i] == "record") {
      auto options = part->getSubField<PVStructure>("_options");
      FUZZ_CHECK(options != nullptr && part->getNumberFields() == 1);
      out += "record";
      appendOptions(*options, out);
    } else {
      FUZZ_CHECK(names[i] == "field" || names[i] == "putField" || names[i] == "getField");
      out += names[i] + "(";
      appendFieldList(*part, "", out);
      out += ")";
    }
  }
  return out;
}

}  // namespace

const size_t maxTextBytes = 2048;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setMaxRequestTextBytes(maxTextBytes);
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto requester = std::make_shared<CountingRequester>();
  PVStructurePtr request = getCreateRequest()->createRequest(text, requester);
  if (!request) {
    FUZZ_CHECK(requester->count == 1);
    FUZZ_CHECK(requester->lastType == errorMessage);
    if (size > maxTextBytes)
      FUZZ_CHECK(requester->last.compare(0, 35, "request text longer than 2048 bytes") == 0);
    else
      FUZZ_CHECK(requester->last.compare(0, 18, "bad request text: ") == 0 &&
                 requester->last.find(" at position ") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(requester->count == 0);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    FUZZ_CHECK(request->getNumberFields() == 0);

  const std::string printed = printRequest(*request);
  auto again = std::make_shared<CountingRequester>();
  PVStructurePtr reparsed = getCreateRequest()->createRequest(printed, again);
  if (!reparsed)
    std::fprintf(stderr, "printed back as \"%s\": %s\n", printed.c_str(), again->last.c_str());
  FUZZ_CHECK(reparsed != nullptr);
  FUZZ_CHECK(*reparsed == *request);
  FUZZ_CHECK(printRequest(*reparsed) == printed);
  return 0;
}
