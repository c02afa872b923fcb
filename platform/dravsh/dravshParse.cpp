// Splitting command lines into words and converting words into command arguments.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "dravsh/dravshHost.h"

namespace {

// Turns a command line into words and the words into the typed buffers a command reads.
// dravshSplitLine makes one pass over the line, resolving quotes, escapes and comments.
// dravshArgs::convert takes such a word list, with the command name first, and matches the
// remaining words by position against the definition's arguments. It keeps its own copies of the
// words, because ordinary string and argv arguments point into them; persistent strings go to a
// process-wide table instead. The usage and help builders describe the same definitions, and
// convert puts their text into its error messages.
bool isBlank(char c) {
  return std::strchr(" \t\r\n\v\f", c) != nullptr && c != '\0';
}

// Copies of persistent-string arguments. Commands may keep these pointers for ever, so they
// are never freed; the table itself stays reachable so that leak checkers do not count them.
struct PersistentStrings {
  std::mutex mutex;
  std::vector<std::unique_ptr<char[]>> copies;
};

// Growing the vector moves only the owning pointers, not the character arrays, so pointers
// returned earlier stay valid. The lock covers the shared vector; the copy itself is made before
// it is taken.
const char* persistentCopy(const std::string& text) {
  static PersistentStrings* table = new PersistentStrings;
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  std::lock_guard<std::mutex> guard(table->mutex);
  table->copies.push_back(std::move(copy));
  return table->copies.back().get();
}

const char* typeName(dravshArgType type) {
  switch (type) {
    case dravshArgInt:
      return "int";
    case dravshArgDouble:
      return "double";
    case dravshArgString:
    case dravshArgPersistentString:
      return "string";
    case dravshArgPdbbase:
      return "pdbbase";
    case dravshArgArgv:
      return "argv";
  }
  return "unknown";
}

// Accepts an optional sign followed by decimal or 0x digits, and leaves *value untouched on
// failure.
bool parseInt(const std::string& word, int* value) {
  std::size_t body = (!word.empty() && (word[0] == '-' || word[0] == '+')) ? 1 : 0;
  // strtoll would skip leading blanks and accept a second sign; a word must be a number.
  if (body >= word.size() || !std::isdigit(static_cast<unsigned char>(word[body])))
    return false;
  // Setting bit 0x20 folds 'X' to 'x'. The base is chosen here rather than by strtoll's base 0,
  // which would read "010" as octal 8; here it is 10.
  bool hex = word.size() > body + 1 && word[body] == '0' && (word[body + 1] | 0x20) == 'x';
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(word.c_str(), &end, hex ? 16 : 10);
  // The end test refuses trailing text such as "12abc". Since long long can be wider than int,
  // 2147483648 may parse without ERANGE and is then stopped by the INT_MAX test.
  if (end != word.c_str() + word.size() || errno == ERANGE || parsed < INT_MIN ||
      parsed > INT_MAX) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

bool parseDouble(const std::string& word, double* value) {
  if (word.empty() || isBlank(word[0]))
    return false;
  errno = 0;
  char* end = nullptr;
  double parsed = std::strtod(word.c_str(), &end);
  if (end != word.c_str() + word.size())
    return false;
  // Only overflow is refused: "1e999" gives infinity with ERANGE. A result too small to represent
  // also may set ERANGE but is kept, and a literal "inf" passes because it sets no error.
  if (errno == ERANGE && std::isinf(parsed))
    return false;
  *value = parsed;
  return true;
}

}  // namespace

// On failure, words may already hold the words completed before the error, so callers must go by
// the return value.
bool dravshSplitLine(const std::string& line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  if (line.find('\0') != std::string::npos) {
    // Commands get C strings: a NUL would cut a word short without a word said.
    *error = "NUL byte in the line";
    return false;
  }
  std::string word;
  bool inWord = false;  // also true for a word made only of quotes, such as ""
  std::size_t i = 0;
  // The line's own terminator is no part of it, so that a backslash before it is at the end.
  std::size_t n = line.size();
  if (n > 0 && line[n - 1] == '\n')
    --n;
  // Tested after the newline, so that "\r\n" loses both characters.
  if (n > 0 && line[n - 1] == '\r')
    --n;
  while (i < n) {
    char c = line[i];
    if (isBlank(c)) {
      if (inWord)
        words->push_back(word);
      word.clear();
      inWord = false;
      ++i;
    } else if (c == '#' && !inWord) {
      // A '#' starts a comment only where a word could start: "a #b" gives one word, while "a#b"
      // stays whole. No word is pending here.
      break;
    } else if (c == '\\') {
      if (i + 1 >= n) {
        *error = "backslash at the end of the line";
        return false;
      }
      // Outside quotes the next character is taken literally, so \n gives the letter n and an
      // escaped blank joins the word.
      word += line[i + 1];
      inWord = true;
      i += 2;
    } else if (c == '\'') {
      std::size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) {
        *error = "unterminated single quote";
        return false;
      }
      word.append(line, i + 1, close - i - 1);
      inWord = true;
      i = close + 1;
    } else if (c == '"') {
      inWord = true;
      ++i;
      for (;;) {
        if (i >= n) {
          *error = "unterminated double quote";
          return false;
        }
        char q = line[i];
        if (q == '"') {
          ++i;
          break;
        }
        if (q == '\\' && i + 1 < n) {
          char e = line[i + 1];
          const char* from = "\"\\'ntr";
          const char* to = "\"\\'\n\t\r";
          const char* hit = std::strchr(from, e);
          // Both strings are parallel: the position found in from selects the replacement in to.
          // An unlisted escape keeps its backslash, so "\d" stays two characters.
          if (hit != nullptr && e != '\0') {
            word += to[hit - from];
          } else {
            word += q;
            word += e;
          }
          i += 2;
        } else {
          word += q;
          ++i;
        }
      }
    } else {
      word += c;
      inWord = true;
      ++i;
    }
  }
  if (inWord)
    words->push_back(word);
  return true;
}

std::string dravshShownWord(const std::string& word) {
  const std::size_t limit = 64;
  if (word.size() <= limit)
    return word;
  // A word of 65 ASCII bytes shows its first 60 and then the full length. If a three-byte
  // character occupies bytes 59 to 61, the cut moves back to 59 and drops it whole.
  std::size_t cut = limit - 4;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80)
    --cut;
  return word.substr(0, cut) + "... (" + std::to_string(word.size()) + " bytes)";
}

std::string dravshArgUsage(const dravshArg& arg, int index) {
  std::string name = arg.name != nullptr && arg.name[0] != '\0' ? std::string(arg.name)
                                                                : "arg" + std::to_string(index + 1);
  return name + "(" + typeName(arg.type) + ")";
}

std::string dravshFuncUsage(const dravshFuncDef& def) {
  std::string usage = def.name != nullptr ? def.name : "";
  for (int i = 0; i < def.nargs && def.arg != nullptr; ++i) {
    if (def.arg[i] != nullptr)
      usage += " " + dravshArgUsage(*def.arg[i], i);
  }
  return usage;
}

// Numbers appear bare because convert demands them; strings appear in brackets because convert
// passes null when they are missing.
std::string dravshFuncHelp(const dravshFuncDef& def) {
  std::string usage = def.name != nullptr ? def.name : "";
  for (int i = 0; i < def.nargs && def.arg != nullptr; ++i) {
    if (def.arg[i] == nullptr)
      continue;
    const dravshArg& arg = *def.arg[i];
    const std::string name = arg.name != nullptr && arg.name[0] != '\0'
                                 ? std::string(arg.name)
                                 : "arg" + std::to_string(i + 1);
    switch (arg.type) {
      case dravshArgInt:
      case dravshArgDouble:
        usage += " " + name;
        break;
      case dravshArgString:
      case dravshArgPersistentString:
        usage += " [" + name + "]";
        break;
      case dravshArgArgv:
        // A name that is already a synopsis ("[-t s] channel ...") is shown as written.
        if (name.find_first_of(" []") == std::string::npos)
          usage += " [" + name + " ...]";
        else
          usage += " " + name;
        break;
      default:  // pdbbase and unknown types are nothing the operator types
        break;
    }
  }
  return usage;
}

// Ordinary string and argv results stay valid only until the next conversion or the end of this
// object. After a failure the buffers may be partly filled.
bool dravshArgs::convert(const dravshFuncDef& def, const std::vector<std::string>& words,
                         std::string* error) {
  // The copies are made first and never resized afterwards: the buffers point into them.
  words_ = words;
  argv_.clear();
  for (std::string& word : words_)
    argv_.push_back(&word[0]);
  // The closing null follows the C argv convention and is not counted in ac.
  argv_.push_back(nullptr);
  buffers_.assign(def.nargs > 0 ? def.nargs : 0, dravshArgBuf{});

  // The command name is not an argument, so argument i is word i + 1.
  const int given = words_.empty() ? 0 : static_cast<int>(words_.size()) - 1;
  bool takesArgv = false;
  for (int i = 0; i < def.nargs; ++i) {
    const dravshArg& arg = *def.arg[i];
    dravshArgBuf& buf = buffers_[i];
    const bool present = i < given;
    const std::string* word = present ? &words_[i + 1] : nullptr;
    switch (arg.type) {
      case dravshArgInt:
        if (!present) {
          *error = "missing argument " + dravshArgUsage(arg, i);
          return false;
        }
        if (!parseInt(*word, &buf.ival)) {
          *error = "argument " + dravshArgUsage(arg, i) + ": '" + dravshShownWord(*word) +
                   "' is not an int";
          return false;
        }
        break;
      case dravshArgDouble:
        if (!present) {
          *error = "missing argument " + dravshArgUsage(arg, i);
          return false;
        }
        if (!parseDouble(*word, &buf.dval)) {
          *error = "argument " + dravshArgUsage(arg, i) + ": '" + dravshShownWord(*word) +
                   "' is not a double";
          return false;
        }
        break;
      case dravshArgString:
        buf.sval = present ? word->c_str() : nullptr;
        break;
      case dravshArgPersistentString:
        buf.sval = present ? persistentCopy(*word) : nullptr;
        break;
      case dravshArgPdbbase:
        buf.vval = nullptr;
        break;
      case dravshArgArgv:
        takesArgv = true;
        buf.aval.ac = static_cast<int>(words_.size());
        buf.aval.av = argv_.data();
        break;
      default:
        *error = "argument " + std::to_string(i + 1) + " has an unknown type";
        return false;
    }
  }
  // An argv argument receives the whole line, command name included, so extra words are fine with
  // it. Otherwise, three words after the name of a two-argument command are refused.
  if (!takesArgv && given > def.nargs) {
    *error = "too many arguments (takes " + std::to_string(def.nargs) + ", got " +
             std::to_string(given) + ")";
    return false;
  }
  return true;
}
