// Fuzz target of the shell's line splitting and argument conversion. The first byte picks one
// of a table of command definitions; the rest is the line. A line either splits, and then its
// words quoted again split back into the same words, or it is refused with one of the three
// documented reasons. The words then convert into exactly the values they spell, or the
// conversion is refused with a text that names the problem.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dravsh/dravshHost.h"
#include "fuzzCheck.h"

namespace {

const dravshArg intArg = {"count", dravshArgInt};
const dravshArg doubleArg = {"seconds", dravshArgDouble};
const dravshArg stringArg = {"name", dravshArgString};
const dravshArg pdbbaseArg = {"pdbbase", dravshArgPdbbase};
const dravshArg argvArg = {"args", dravshArgArgv};
// Persistent strings are copied for good by design, so a fuzz run would only fill memory.

const dravshArg* const intArgs[] = {&intArg};
const dravshArg* const doubleArgs[] = {&doubleArg};
const dravshArg* const twoStrings[] = {&stringArg, &stringArg};
const dravshArg* const mixed[] = {&intArg, &doubleArg, &stringArg};
const dravshArg* const argvOnly[] = {&argvArg};
const dravshArg* const stringThenArgv[] = {&stringArg, &argvArg};
const dravshArg* const pdbbaseThenInt[] = {&pdbbaseArg, &intArg};

const dravshFuncDef definitions[] = {
    {"none", 0, nullptr},
    {"int", 1, intArgs},
    {"double", 1, doubleArgs},
    {"strings", 2, twoStrings},
    {"mixed", 3, mixed},
    {"argv", 1, argvOnly},
    {"nameArgv", 2, stringThenArgv},
    {"pdbbase", 2, pdbbaseThenInt},
};
const size_t definitionCount = sizeof definitions / sizeof definitions[0];

// Quotes a word so that the splitter gives it back: single quotes keep everything, and a
// single quote itself is written as a backslash-escaped one between two quoted pieces.
std::string quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The int a word spells under the shell's rule (optional sign, decimal or 0x hexadecimal,
// nothing else, within int), written out separately from the shell's own code.
bool expectedInt(const std::string& word, long long* value) {
  size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-'))
    negative = word[i++] == '-';
  int base = 10;
  if (i + 1 < word.size() && word[i] == '0' && (word[i + 1] == 'x' || word[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= word.size())
    return false;
  long long magnitude = 0;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
      digit = (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
    else
      return false;
    magnitude = magnitude * base + digit;
    if (magnitude > 1LL << 32)
      return false;
  }
  *value = negative ? -magnitude : magnitude;
  return *value >= INT_MIN && *value <= INT_MAX;
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

void checkConversion(const dravshFuncDef& def, const std::vector<std::string>& words) {
  dravshArgs args;
  std::string error;
  if (!args.convert(def, words, &error)) {
    FUZZ_CHECK(startsWith(error, "missing argument ") || startsWith(error, "argument ") ||
               startsWith(error, "too many arguments"));
    return;
  }
  const int given = words.empty() ? 0 : static_cast<int>(words.size()) - 1;
  bool takesArgv = false;
  for (int i = 0; i < def.nargs; ++i) {
    const dravshArgBuf& buf = args.buffers()[i];
    const bool present = i < given;
    const std::string* word = present ? &words[i + 1] : nullptr;
    switch (def.arg[i]->type) {
      case dravshArgInt: {
        long long expected = 0;
        FUZZ_CHECK(present && expectedInt(*word, &expected));
        FUZZ_CHECK(buf.ival == expected);
        break;
      }
      case dravshArgDouble: {
        FUZZ_CHECK(present && !word->empty());
        char* end = nullptr;
        const double expected = std::strtod(word->c_str(), &end);
        FUZZ_CHECK(end == word->c_str() + word->size());
        FUZZ_CHECK(!std::isinf(expected) || std::isinf(buf.dval));
        FUZZ_CHECK(buf.dval == expected || (std::isnan(expected) && std::isnan(buf.dval)));
        break;
      }
      case dravshArgString:
        // A C string ends at the first NUL byte of the word.
        FUZZ_CHECK(present ? (buf.sval != nullptr && word->substr(0, word->find('\0')) == buf.sval)
                           : buf.sval == nullptr);
        break;
      case dravshArgPdbbase:
        FUZZ_CHECK(buf.vval == nullptr);
        break;
      case dravshArgArgv:
        takesArgv = true;
        FUZZ_CHECK(buf.aval.ac == static_cast<int>(words.size()));
        for (size_t k = 0; k < words.size(); ++k)
          FUZZ_CHECK(buf.aval.av[k] != nullptr &&
                     words[k].substr(0, words[k].find('\0')) == buf.aval.av[k]);
        FUZZ_CHECK(buf.aval.av[words.size()] == nullptr);
        break;
      default:
        FUZZ_CHECK(false);
    }
  }
  FUZZ_CHECK(takesArgv || given <= def.nargs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const dravshFuncDef& def = definitions[data[0] % definitionCount];
  const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> words;
  std::string error;
  if (!dravshSplitLine(line, &words, &error)) {
    FUZZ_CHECK(error == "unterminated single quote" || error == "unterminated double quote" ||
               error == "backslash at the end of the line" || error == "NUL byte in the line");
    return 0;
  }
  std::string requoted;
  for (const std::string& word : words)
    requoted += quote(word) + " ";
  std::vector<std::string> again;
  FUZZ_CHECK(dravshSplitLine(requoted, &again, &error));
  FUZZ_CHECK(again == words);

  checkConversion(def, words);
  return 0;
}
