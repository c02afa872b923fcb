/*
 * Builds typed data trees: type descriptions (scalar, scalar array, structure) and the values that
 * follow them. A description is checked when it is constructed and then shared through pointers to
 * const, so many values can refer to one type object. A structure value creates one sub-value per
 * field in the type's order, which is why an index found in the type also picks the value. Text
 * passes through the conversion functions, which throw on input that does not fit, and strings are
 * quoted and escaped on the way out and unescaped on the way in. StructureBuilder collects names
 * and fields on a stack of open levels and hands them to the factories. Copying either clones a
 * tree or, when nobody else holds a spare of the same type, overwrites that spare in place.
 */
#include "morvel/pvData.h"

#include "morvel/escape.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <functional>
#include <ostream>
#include <sstream>
#include <system_error>

namespace tarvic {
namespace morvel {

namespace {

// Indexed by the enumerator itself in getScalarTypeName, so the order here must match the order
// from pvBoolean to pvString.
const char* const scalarTypeNames[] = {"boolean", "byte", "short", "int",   "long",   "ubyte",
                                       "ushort",  "uint", "ulong", "float", "double", "string"};

// An enum variable can hold a number that is none of its enumerators, for instance after a cast
// from an integer. Checking here keeps such a number from being used as an array index later.
void checkScalarType(ScalarType scalarType) {
  if (!isValidScalarType(scalarType))
    throw std::invalid_argument("invalid scalar type " + std::to_string(scalarType));
}

void indent(std::ostream& out, int level) {
  for (int i = 0; i < level; ++i)
    out << "    ";
}

// Names go into messages; a long one is cut so that a message stays one readable line.
std::string shortened(const std::string& text) {
  // The limit counts bytes. A text of 64 passes unchanged, while one of 65 becomes 64 bytes plus
  // three dots, 67 in all.
  const size_t limit = 64;
  if (text.size() <= limit)
    return text;
  return text.substr(0, limit) + "...";
}

// The quote character is passed to the escaping as well, so that a quote inside the text cannot be
// taken for the closing one. unquoted() is the inverse and must change together with this.
std::string quoted(const std::string& text) {
  return "\"" + escapeControl(text, '"') + "\"";
}

template <typename T>
std::string formatValue(const T& value) {
  // The choice is made at compile time. Strings get quotes and escapes, while other types go
  // through the general conversion to text.
  if constexpr (std::is_same<T, std::string>::value)
    return quoted(value);
  else
    return detail::convert<std::string>(value);
}

template <typename T>
bool sameValue(const T& a, const T& b) {
  // NaN compares unequal even to itself, so without the second test a value holding NaN would
  // differ from its own copy.
  if constexpr (std::is_floating_point<T>::value)
    return a == b || (std::isnan(a) && std::isnan(b));
  else
    return a == b;
}

// Writes one line per field, depth first, with sub-fields one level deeper than their structure.
// The top field is passed an empty name and shows its ID alone.
void dumpField(std::ostream& out, const Field& field, const std::string& name, int level) {
  indent(out, level);
  out << field.getID();
  if (!name.empty())
    out << ' ' << name;
  if (field.getType() != structure)
    return;
  const Structure& s = static_cast<const Structure&>(field);
  for (size_t i = 0; i < s.getNumberFields(); ++i) {
    // The line break goes before each sub-field rather than after it, so the whole text ends
    // without one.
    out << '\n';
    dumpField(out, *s.getFields()[i], s.getFieldNames()[i], level + 1);
  }
}

// Strips blanks at both ends and keeps those inside. Text made of blanks alone gives an empty
// string, which the number and boolean parsers then reject.
std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos)
    return std::string();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

const char* getTypeName(Type type) {
  switch (type) {
    case scalar:
      return "scalar";
    case scalarArray:
      return "scalarArray";
    case structure:
      return "structure";
  }
  // Reached when the value matches none of the cases above.
  return "unknown";
}

// Takes a plain int so that a number can be tested before it is cast to the enum. The test relies
// on the enumerators being contiguous between pvBoolean and pvString.
bool isValidScalarType(int scalarType) {
  return scalarType >= pvBoolean && scalarType <= pvString;
}

// Gives "unknown" for a bad value instead of throwing, and must test first because the value is
// used as an index.
const char* getScalarTypeName(ScalarType scalarType) {
  if (!isValidScalarType(scalarType))
    return "unknown";
  return scalarTypeNames[scalarType];
}

// ---------------------------------------------------------------------------------------------
// Introspection

Scalar::Scalar(ScalarType scalarType) : Field(scalar), scalarType_(scalarType) {
  // The base and the member are already set here, but a throw from a constructor means that no
  // object with a bad type comes into being.
  checkScalarType(scalarType);
}

ScalarArray::ScalarArray(ScalarType elementType) : Field(scalarArray), elementType_(elementType) {
  checkScalarType(elementType);
}

std::string ScalarArray::getID() const {
  return std::string(getScalarTypeName(elementType_)) + "[]";
}

namespace {

// Up to this many fields a structure is searched in order, which is faster than hashing.
const size_t smallStructure = 8;

}  // namespace

// Checks everything up front, so that the rest of the code can rely on names and fields having
// equal length, names being unique, non-empty and free of dots, and no field pointer being null. A
// dot is refused because getSubField splits paths at dots.
Structure::Structure(StringArray fieldNames, FieldConstPtrArray fields, std::string id)
    : Field(structure),
      fieldNames_(std::move(fieldNames)),
      fields_(std::move(fields)),
      id_(std::move(id)) {
  if (fieldNames_.size() != fields_.size())
    throw std::invalid_argument(std::to_string(fieldNames_.size()) + " field names for " +
                                std::to_string(fields_.size()) + " fields");
  // Index slots keep the field index plus one in 32 bits, and getFieldIndex returns an int. A
  // quarter of the 32-bit range, 1073741823 fields, fits both.
  if (fields_.size() > std::numeric_limits<uint32_t>::max() / 4)
    throw std::invalid_argument("too many fields: " + std::to_string(fields_.size()));
  for (size_t i = 0; i < fields_.size(); ++i) {
    const std::string& name = fieldNames_[i];
    if (name.empty())
      throw std::invalid_argument("empty field name");
    if (name.find('.') != std::string::npos)
      throw std::invalid_argument("field name '" + shortened(name) + "' contains '.'");
    if (!fields_[i])
      throw std::invalid_argument("field '" + shortened(name) + "' has no type");
    // Compares each name with those before it. That is quadratic, so it is done just for small
    // structures; larger ones find duplicates while buildIndex fills the table.
    if (fields_.size() <= smallStructure &&
        std::find(fieldNames_.begin(), fieldNames_.begin() + i, name) != fieldNames_.begin() + i)
      throw std::invalid_argument("duplicate field name '" + shortened(name) + "'");
  }
  // An index_ left empty is what tells getFieldIndex to search in order.
  if (fields_.size() > smallStructure)
    buildIndex();
}

// Fills an open-addressing hash table whose size is a power of two, at least 32 and at least twice
// the number of fields. With 16 fields it has 32 slots, with 17 it has 64. Being at most half
// full, it has empty slots at which a search can stop.
void Structure::buildIndex() {
  size_t slots = 32;
  while (slots < 2 * fields_.size())
    slots *= 2;
  index_.assign(slots, 0);
  for (size_t i = 0; i < fields_.size(); ++i) {
    const uint64_t hash = std::hash<std::string>()(fieldNames_[i]);
    // The slot is taken by reference and written below. If it is already in use, findSlot stopped
    // there because the names are equal, so this is a duplicate.
    uint64_t& slot = index_[findSlot(fieldNames_[i], hash)];
    if (slot != 0)
      throw std::invalid_argument("duplicate field name '" + shortened(fieldNames_[i]) + "'");
    // Adding one keeps field 0 apart from an empty slot, which is 0. The field at index 2, for
    // example, has 3 in the lower half.
    slot = (hash & ~uint64_t(0xffffffffu)) | (i + 1);
  }
}

// The slot that holds name, or the empty slot where it would go. A slot keeps the upper half
// of its name's hash beside the field index plus one, so that probing reads a name only
// when the hashes agree.
size_t Structure::findSlot(const std::string& name, uint64_t hash) const {
  // Works as a modulus because the table size is a power of two. The table must not be empty when
  // this is called, which getFieldIndex ensures by testing index_ first.
  const size_t mask = index_.size() - 1;
  const uint64_t tag = hash & ~uint64_t(0xffffffffu);
  size_t i = hash & mask;
  // Linear probing that wraps at the end of the table. It ends at an empty slot or at a slot whose
  // tag and name both match; a matching tag alone is not enough, since different names may share
  // the upper hash bits.
  while (index_[i] != 0 && ((index_[i] & ~uint64_t(0xffffffffu)) != tag ||
                            fieldNames_[(index_[i] & 0xffffffffu) - 1] != name))
    i = (i + 1) & mask;
  return i;
}

// Returns -1 for an unknown name. Small structures have no index_ and are scanned in order.
int Structure::getFieldIndex(const std::string& name) const {
  if (index_.empty()) {
    for (size_t i = 0; i < fieldNames_.size(); ++i)
      if (fieldNames_[i] == name)
        return static_cast<int>(i);
    return -1;
  }
  uint64_t slot = index_[findSlot(name, std::hash<std::string>()(name))];
  // A missing name leads to an empty slot, where 0 - 1 gives the -1 that callers test for. A lower
  // half of 3 gives index 2.
  return static_cast<int>(slot & 0xffffffffu) - 1;
}

// An unknown name gives a null pointer rather than an exception.
FieldConstPtr Structure::getField(const std::string& name) const {
  int index = getFieldIndex(name);
  return index < 0 ? FieldConstPtr() : fields_[index];
}

// Compares by content, so two type objects built separately are equal if their IDs, names and
// sub-types agree. The address test first makes the common case of a shared type cheap.
bool operator==(const Field& a, const Field& b) {
  if (&a == &b)
    return true;
  if (a.getType() != b.getType())
    return false;
  switch (a.getType()) {
    case scalar:
      return static_cast<const Scalar&>(a).getScalarType() ==
             static_cast<const Scalar&>(b).getScalarType();
    case scalarArray:
      return static_cast<const ScalarArray&>(a).getElementType() ==
             static_cast<const ScalarArray&>(b).getElementType();
    case structure:
      break;
  }
  const Structure& sa = static_cast<const Structure&>(a);
  const Structure& sb = static_cast<const Structure&>(b);
  // Equal name lists also mean equal field counts, because the constructor insists on one field
  // per name. The loop below can therefore index both sides with one bound.
  if (sa.getTypeId() != sb.getTypeId() || sa.getFieldNames() != sb.getFieldNames())
    return false;
  for (size_t i = 0; i < sa.getNumberFields(); ++i)
    if (*sa.getFields()[i] != *sb.getFields()[i])
      return false;
  return true;
}

std::ostream& operator<<(std::ostream& out, const Field& field) {
  dumpField(out, field, std::string(), 0);
  return out;
}

namespace detail {

// Returns a reference into a table that lives as long as the process, so callers may keep the
// reference. The check must come before the indexing.
const ScalarConstPtr& sharedScalar(ScalarType scalarType) {
  checkScalarType(scalarType);
  // Built once and never destroyed, so that values made during static destruction still work.
  // Held without a count: every scalar value of the process refers to one of these, and a
  // shared count would be one cache line that all threads making or copying values write.
  static const std::array<ScalarConstPtr, pvString + 1>* const scalars = [] {
    // Initialisation of a function-local static runs once even if several threads arrive together,
    // so the table is complete before anyone reads it.
    auto* result = new std::array<ScalarConstPtr, pvString + 1>;
    for (int i = pvBoolean; i <= pvString; ++i)
      (*result)[i] =
          ScalarConstPtr(std::shared_ptr<void>(), new Scalar(static_cast<ScalarType>(i)));
    return result;
  }();
  return (*scalars)[scalarType];
}

// Same scheme as sharedScalar: the pointers are made from an empty owner, so they have no
// reference count and copying them touches no shared memory.
const ScalarArrayConstPtr& sharedScalarArray(ScalarType elementType) {
  checkScalarType(elementType);
  static const std::array<ScalarArrayConstPtr, pvString + 1>* const arrays = [] {
    auto* result = new std::array<ScalarArrayConstPtr, pvString + 1>;
    for (int i = pvBoolean; i <= pvString; ++i)
      (*result)[i] =
          ScalarArrayConstPtr(std::shared_ptr<void>(), new ScalarArray(static_cast<ScalarType>(i)));
    return result;
  }();
  return (*arrays)[elementType];
}

FieldName makeFieldName(std::string name) {
  // The empty name is shared without a count: it is never destroyed.
  static const std::string* const empty = new std::string();
  if (name.empty())
    return FieldName(FieldName(), empty);
  // A name given on its own needs its own counted string, unlike the names of sub-fields, which
  // subFieldName takes from the type.
  return std::make_shared<const std::string>(std::move(name));
}

// The result points at the string inside the structure's name list but shares ownership of the
// structure. No name is copied, and the type stays alive as long as some value still uses the
// name. The index must be in range, as it is not checked.
FieldName subFieldName(const StructureConstPtr& structure, size_t index) {
  return FieldName(structure, &structure->getFieldNames()[index]);
}

}  // namespace detail

ScalarConstPtr FieldCreate::createScalar(ScalarType scalarType) const {
  return detail::sharedScalar(scalarType);
}

ScalarArrayConstPtr FieldCreate::createScalarArray(ScalarType elementType) const {
  return detail::sharedScalarArray(elementType);
}

StructureConstPtr FieldCreate::createStructure(StringArray fieldNames, FieldConstPtrArray fields,
                                               std::string id) const {
  // Structures without fields and id are all alike: one of them serves every use.
  if (fieldNames.empty() && fields.empty() && id.empty()) {
    // Built from an empty owner, so it has no count and is not destroyed. Callers must not draw
    // conclusions from the use count of such a pointer.
    static const StructureConstPtr* const empty = new StructureConstPtr(
        std::shared_ptr<void>(), new Structure(StringArray(), FieldConstPtrArray()));
    return *empty;
  }
  return std::make_shared<Structure>(std::move(fieldNames), std::move(fields), std::move(id));
}

const FieldCreate::shared_pointer& getFieldCreate() {
  // The holder is allocated and left alive on purpose of use during static destruction, like the
  // shared types above.
  static const FieldCreate::shared_pointer* const instance =
      new FieldCreate::shared_pointer(std::make_shared<FieldCreate>());
  return *instance;
}

// ---------------------------------------------------------------------------------------------
// Conversions

namespace detail {

void throwOutOfRange(const std::string& value, const char* targetType) {
  throw std::runtime_error("value " + shortened(value) + " is out of range of " + targetType);
}

// The value is shortened before it is quoted, so the cut cannot fall in the middle of an escape
// sequence.
void throwNotConvertible(const std::string& value, const char* targetType) {
  throw std::runtime_error("cannot convert " + quoted(shortened(value)) + " to " + targetType);
}

// Throws a new runtime_error whose message starts with the field's name, so that the reader learns
// which value failed. A value without a name passes the message on unchanged.
void rethrowForField(const std::string& fieldName, const std::exception& error) {
  if (fieldName.empty())
    throw std::runtime_error(error.what());
  throw std::runtime_error("field '" + fieldName + "': " + error.what());
}

// Tries a 64-bit integer first and a double second, so that integers keep all their digits. "42"
// gives an unsigned 42, "-7" a signed -7, "1e3" a floating 1000, and 18446744073709551616, one
// past the unsigned range, a floating value. The kind says which member counts; the others may
// hold leftovers of a failed attempt.
ParsedNumber parseNumber(const std::string& text, const char* targetType) {
  std::string t = trimmed(text);
  // from_chars takes no '+', but people write one.
  size_t start = (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') ? 1 : 0;
  const char* first = t.data() + start;
  const char* last = t.data() + t.size();
  ParsedNumber n{ParsedNumber::floating, 0, 0, 0.0};
  // Empty or all-blank text is refused here, which also makes it valid to read the first character
  // below.
  if (first == last)
    throwNotConvertible(text, targetType);
  if (*first == '-') {
    // Success alone is not enough: for "-12.5" the integer parse succeeds but stops at the dot.
    // Requiring the pointer to reach the end sends such text on to the floating parse.
    auto r = std::from_chars(first, last, n.s);
    if (r.ec == std::errc() && r.ptr == last) {
      n.kind = ParsedNumber::signedInteger;
      // "-0" is how a negative zero prints: keep its sign for floating targets.
      if (n.s == 0) {
        n.kind = ParsedNumber::floating;
        n.d = -0.0;
      }
      return n;
    }
  } else {
    auto r = std::from_chars(first, last, n.u);
    if (r.ec == std::errc() && r.ptr == last) {
      n.kind = ParsedNumber::unsignedInteger;
      return n;
    }
  }
  // Not a 64-bit integer: a decimal fraction, an exponent, or an integer too wide.
  auto r = std::from_chars(first, last, n.d);
  // Where the parse stopped is tested before the range. "1e999x" is thus reported as not
  // convertible, while "1e999" is reported as out of range.
  if (r.ptr != last || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    throwNotConvertible(text, targetType);
  if (r.ec == std::errc::result_out_of_range)
    throwOutOfRange(trimmed(text), targetType);
  return n;
}

// Parses the text again directly as a float, because going through the double would round twice
// and could end on the neighbouring float. The already parsed double serves as the fallback when
// the direct parse reports a range error.
float toFloat(const std::string& text, double parsed) {
  std::string t = trimmed(text);
  // A leading plus must be skipped here too, since from_chars does not accept it.
  size_t start = (t.size() > 1 && t[0] == '+') ? 1 : 0;
  float value;
  auto r = std::from_chars(t.data() + start, t.data() + t.size(), value);
  if (r.ec == std::errc() && r.ptr == t.data() + t.size())
    return value;
  // Too small for a float, or too large: rounding decides.
  return fromFloating<float>(parsed, false);
}

// Accepts true, false, 1 and 0 in any letter case and with blanks around them. Other numbers, such
// as "2" or "1.0", are refused.
bool parseBoolean(const std::string& text) {
  std::string t = trimmed(text);
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "true" || t == "1")
    return true;
  if (t == "false" || t == "0")
    return false;
  // This call throws, so control does not reach the end of the function.
  throwNotConvertible(text, "boolean");
}

// Without a precision, to_chars writes the shortest digits that read back to the same value. A
// float is narrowed first, so 0.1f prints as 0.1 and not with the extra digits its double form
// has. The buffer is longer than the longest such text, so the result needs no error check.
std::string formatDouble(double value, bool isFloat) {
  char buffer[64];
  std::to_chars_result r =
      isFloat ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
              : std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Values

namespace {

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reads back what quoted() writes.
std::string unquoted(const std::string& text) {
  auto bad = [&text](const char* why) -> std::runtime_error {
    return std::runtime_error("cannot read " + quoted(shortened(text)) + " as a string: " + why);
  };
  // The length test comes first: front() and back() need a character, and a single quote mark
  // would otherwise count as both the opening and the closing one.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"')
    throw bad("it is not in double quotes");
  std::string result;
  // Runs strictly between the two outer quotes, so the last character is not looked at as content.
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '"')
      throw bad("a quote inside must be written \\\"");
    if (c != '\\') {
      result += c;
      continue;
    }
    // The character after the backslash must come before the closing quote. In a text of three
    // characters, quote, backslash, quote, i is 1 and 3 >= 3 throws.
    if (i + 2 >= text.size())
      throw bad("it ends with a lone backslash");
    char e = text[++i];
    switch (e) {
      case '"':
      case '\\':
        result += e;
        break;
      case 'n':
        result += '\n';
        break;
      case 't':
        result += '\t';
        break;
      case 'x': {
        // Both digits must lie before the closing quote. The second one is read only after the
        // first proved valid, which also covers the bounds. For \x41 the digits are 4 and 1,
        // giving 4 * 16 + 1 = 65, the letter A.
        int high = i + 2 < text.size() - 1 ? hexDigit(text[i + 1]) : -1;
        int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
        if (low < 0)
          throw bad("\\x needs two hexadecimal digits");
        result += static_cast<char>(high * 16 + low);
        // Steps over the two digits; the loop's own increment then moves past the last of them.
        i += 2;
        break;
      }
      default:
        throw bad("unknown escape");
    }
  }
  return result;
}

}  // namespace

// Strings come out quoted and escaped, so that putText can read them back exactly, blanks and
// control characters included.
std::string PVScalar::getText() const {
  if (getScalarType() == pvString)
    return quoted(static_cast<const PVString&>(*this).get());
  return getAs<std::string>();
}

void PVScalar::putText(const std::string& text) {
  // Other types are converted from the plain text. Only strings must be in the quoted form that
  // getText gives.
  if (getScalarType() != pvString) {
    putFrom(text);
    return;
  }
  try {
    static_cast<PVString&>(*this).put(unquoted(text));
  } catch (const std::runtime_error& e) {
    // unquoted() knows nothing of fields, so the field's name is added to its message here.
    detail::rethrowForField(getFieldName(), e);
  }
}

std::string PVField::toString() const {
  std::ostringstream out;
  dump(out, 0);
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const PVField& field) {
  field.dump(out, 0);
  return out;
}

namespace detail {

// Out of line, so that the compiler does not follow a string's read into the other scalar
// types that a visit over all of them casts to.
const std::string& ValueSlot<std::string>::get() const {
  // A set shared_ marks a long string; otherwise the text is in short_, which may be empty.
  return shared_ ? *shared_ : short_;
}

// Keeps one of the two members in use and resets the other, which get() relies on. A long string
// is replaced by a new object and not changed in place, so other holders of the old one do not see
// the new text.
void ValueSlot<std::string>::put(std::string value) {
  if (value.size() > kShortLength) {
    shared_ = std::make_shared<const std::string>(std::move(value));
    short_.clear();
  } else {
    short_ = std::move(value);
    shared_.reset();
  }
}

}  // namespace detail

template <typename T>
PVScalarValue<T>::PVScalarValue(std::string fieldName)
    : PVScalarValue(detail::makeFieldName(std::move(fieldName))) {}

template <typename T>
PVScalarValue<T>::PVScalarValue(detail::FieldName fieldName)
    : PVScalar(detail::sharedScalar(detail::ScalarTypeOf<T>::value), std::move(fieldName)) {}

template <typename T>
PVFieldPtr PVScalarValue<T>::clone() const {
  // Passes the name holder instead of a string, so the copy shares the name and no characters are
  // copied.
  auto copy = std::make_shared<PVScalarValue<T>>(getFieldNameHolder());
  copy->value_ = value_;
  return copy;
}

// The cast is unchecked: the source must be a value of the same T. Callers ensure this by matching
// types beforehand. The field name is left as it is.
template <typename T>
void PVScalarValue<T>::assignValues(const PVField& source) {
  value_ = static_cast<const PVScalarValue<T>&>(source).value_;
}

template <typename T>
void PVScalarValue<T>::dump(std::ostream& out, int indentLevel) const {
  indent(out, indentLevel);
  out << getScalar()->getID() << ' ';
  if (!getFieldName().empty())
    out << getFieldName() << ' ';
  out << formatValue(value_.get());
}

// The dynamic cast makes values of different scalar types unequal, even an int 1 and a long 1.
// Field names do not take part.
template <typename T>
bool PVScalarValue<T>::equals(const PVField& other) const {
  const auto* o = dynamic_cast<const PVScalarValue<T>*>(&other);
  return o != nullptr && sameValue(value_.get(), o->value_.get());
}

template <typename T>
PVValueArray<T>::PVValueArray(std::string fieldName)
    : PVValueArray(detail::makeFieldName(std::move(fieldName))) {}

template <typename T>
PVValueArray<T>::PVValueArray(detail::FieldName fieldName)
    : PVArray(detail::sharedScalarArray(detail::ScalarTypeOf<T>::value), std::move(fieldName)) {}

template <typename T>
PVFieldPtr PVValueArray<T>::clone() const {
  auto copy = std::make_shared<PVValueArray<T>>(getFieldNameHolder());
  copy->values_ = values_;
  return copy;
}

// As for scalars, the source must be an array of the same element type, since the cast does not
// check it.
template <typename T>
void PVValueArray<T>::assignValues(const PVField& source) {
  values_ = static_cast<const PVValueArray<T>&>(source).values_;
}

template <typename T>
const std::vector<T>& PVValueArray<T>::emptyValues() {
  static const std::vector<T> empty;
  return empty;
}

template <typename T>
void PVValueArray<T>::dump(std::ostream& out, int indentLevel) const {
  const std::vector<T>& values = get();
  indent(out, indentLevel);
  out << getScalarArray()->getID() << ' ';
  if (!getFieldName().empty())
    out << getFieldName() << ' ';
  out << '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      out << ", ";
    // A vector of bool yields a proxy object rather than a bool. The cast gives formatValue the
    // real element type in that case too.
    out << formatValue(static_cast<T>(values[i]));
  }
  out << ']';
}

template <typename T>
bool PVValueArray<T>::equals(const PVField& other) const {
  const auto* o = dynamic_cast<const PVValueArray<T>*>(&other);
  if (o == nullptr)
    return false;
  const std::vector<T>& mine = get();
  const std::vector<T>& theirs = o->get();
  if (mine.size() != theirs.size())
    return false;
  // T is spelled out in the comparison because, for bool, deduction would meet the proxy type of
  // the vector.
  for (size_t i = 0; i < mine.size(); ++i)
    if (!sameValue<T>(mine[i], theirs[i]))
      return false;
  return true;
}

// The member templates are defined in this source file, so they must be instantiated here for
// other sources to link against them. A new scalar type needs its own line below.
#define MORVEL_INSTANTIATE_VALUE_TYPES(T) \
  template class PVScalarValue<T>;        \
  template class PVValueArray<T>
MORVEL_INSTANTIATE_VALUE_TYPES(bool);
MORVEL_INSTANTIATE_VALUE_TYPES(int8_t);
MORVEL_INSTANTIATE_VALUE_TYPES(int16_t);
MORVEL_INSTANTIATE_VALUE_TYPES(int32_t);
MORVEL_INSTANTIATE_VALUE_TYPES(int64_t);
MORVEL_INSTANTIATE_VALUE_TYPES(uint8_t);
MORVEL_INSTANTIATE_VALUE_TYPES(uint16_t);
MORVEL_INSTANTIATE_VALUE_TYPES(uint32_t);
MORVEL_INSTANTIATE_VALUE_TYPES(uint64_t);
MORVEL_INSTANTIATE_VALUE_TYPES(float);
MORVEL_INSTANTIATE_VALUE_TYPES(double);
MORVEL_INSTANTIATE_VALUE_TYPES(std::string);
#undef MORVEL_INSTANTIATE_VALUE_TYPES

namespace {

// A sub-field with its default value, named through its structure's type.
PVFieldPtr createSubField(const StructureConstPtr& parent, size_t index) {
  const FieldConstPtr& field = parent->getFields()[index];
  // The name points into the parent's type, so it stays valid even if the parent value goes away
  // before this sub-value.
  detail::FieldName name = detail::subFieldName(parent, index);
  switch (field->getType()) {
    case scalar:
      return detail::visitScalarType(
          static_cast<const Scalar&>(*field).getScalarType(), [&name](auto tag) -> PVFieldPtr {
            return std::make_shared<PVScalarValue<typename decltype(tag)::type>>(std::move(name));
          });
    case scalarArray:
      return detail::visitScalarType(
          static_cast<const ScalarArray&>(*field).getElementType(),
          [&name](auto tag) -> PVFieldPtr {
            return std::make_shared<PVValueArray<typename decltype(tag)::type>>(std::move(name));
          });
    case structure:
      break;
  }
  // The PVStructure constructor calls back into this function for its own fields, so nested
  // structures are built to full depth.
  return std::make_shared<PVStructure>(std::static_pointer_cast<const Structure>(field),
                                       std::move(name));
}

}  // namespace

PVStructure::PVStructure(StructureConstPtr structure, std::string fieldName)
    : PVStructure(std::move(structure), detail::makeFieldName(std::move(fieldName))) {}

// The base receives a copy of the pointer before the member takes the original by move. After that
// the parameter is empty, so the body must use structure_.
PVStructure::PVStructure(StructureConstPtr structure, detail::FieldName fieldName)
    : PVField(structure, std::move(fieldName)), structure_(std::move(structure)) {
  if (!structure_)
    throw std::invalid_argument("a structure value needs a structure type");
  fields_.reserve(structure_->getNumberFields());
  // Follows the type's order. getSubField depends on it, as it uses an index from the type to pick
  // from fields_.
  for (size_t i = 0; i < structure_->getNumberFields(); ++i)
    fields_.push_back(createSubField(structure_, i));
}

// Shares the immutable type and the name with the source but clones each sub-value, so later
// changes to one tree do not show in the other.
PVStructure::PVStructure(const PVStructure& source, CopyTag)
    : PVField(source.structure_, source.getFieldNameHolder()), structure_(source.structure_) {
  fields_.reserve(source.fields_.size());
  for (const PVFieldPtr& field : source.fields_)
    fields_.push_back(field->clone());
}

// Walks down one name per step. For "a.b" it finds a, sees a dot at 1, requires a to be a
// structure and goes on at 2 with b. An unknown name, an empty part as in "a..b" or "a.", or a
// step through something that is no structure gives a null pointer.
PVFieldPtr PVStructure::getSubField(const std::string& dottedName) const {
  const PVStructure* current = this;
  size_t start = 0;
  for (;;) {
    size_t dot = dottedName.find('.', start);
    // At the last part, dot is npos and is passed on as the length, which takes the rest of the
    // text.
    std::string name = dottedName.substr(start, dot == std::string::npos ? dot : dot - start);
    int index = name.empty() ? -1 : current->structure_->getFieldIndex(name);
    if (index < 0)
      return PVFieldPtr();
    const PVFieldPtr& field = current->fields_[index];
    if (dot == std::string::npos)
      return field;
    current = dynamic_cast<const PVStructure*>(field.get());
    if (current == nullptr)
      return PVFieldPtr();
    start = dot + 1;
  }
}

PVFieldPtr PVStructure::getSubFieldT(const std::string& dottedName) const {
  PVFieldPtr field = getSubField(dottedName);
  if (!field)
    throw std::runtime_error("no field '" + shortened(dottedName) + "'");
  return field;
}

// Must be called for a field that exists, because the lookup result is used directly to name its
// actual type.
void PVStructure::throwWrongType(const std::string& dottedName) const {
  PVFieldPtr field = getSubField(dottedName);
  throw std::runtime_error("field '" + shortened(dottedName) + "' is a " +
                           field->getField()->getID() + ", not of the type asked for");
}

PVFieldPtr PVStructure::clone() const {
  return std::make_shared<PVStructure>(*this, CopyTag());
}

// Pairs sub-values by position without checking, so both sides must have the same layout.
// deepCopyInto ensures this by requiring the same type object.
void PVStructure::assignValues(const PVField& source) {
  const PVFieldPtrArray& from = static_cast<const PVStructure&>(source).fields_;
  for (size_t i = 0; i < fields_.size(); ++i)
    fields_[i]->assignValues(*from[i]);
}

void PVStructure::dump(std::ostream& out, int indentLevel) const {
  indent(out, indentLevel);
  out << structure_->getID();
  if (!getFieldName().empty())
    out << ' ' << getFieldName();
  for (const PVFieldPtr& field : fields_) {
    out << '\n';
    field->dump(out, indentLevel + 1);
  }
}

// The value's own field name is ignored, while the names of its sub-fields count through the
// comparison of the types.
bool PVStructure::equals(const PVField& other) const {
  const auto* o = dynamic_cast<const PVStructure*>(&other);
  if (o == nullptr)
    return false;
  if (o == this)
    return true;
  // Equal types mean equal numbers of fields, so the loop below can use one index for both sides.
  if (*structure_ != *o->structure_)
    return false;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (!fields_[i]->equals(*o->fields_[i]))
      return false;
  return true;
}

// Starts a tree from any kind of type. The name is given by the caller here, not taken from a
// parent type as in createSubField.
PVFieldPtr PVDataCreate::createPVField(const FieldConstPtr& field,
                                       const std::string& fieldName) const {
  if (!field)
    throw std::invalid_argument("a field value needs a field type");
  switch (field->getType()) {
    case scalar:
      return createPVScalar(static_cast<const Scalar&>(*field).getScalarType(), fieldName);
    case scalarArray:
      return createPVScalarArray(static_cast<const ScalarArray&>(*field).getElementType(),
                                 fieldName);
    case structure:
      break;
  }
  return std::make_shared<PVStructure>(std::static_pointer_cast<const Structure>(field), fieldName);
}

PVScalarPtr PVDataCreate::createPVScalar(ScalarType scalarType,
                                         const std::string& fieldName) const {
  // Checked before the visit, which picks the C++ type from this value.
  checkScalarType(scalarType);
  return detail::visitScalarType(scalarType, [&fieldName](auto tag) -> PVScalarPtr {
    typedef typename decltype(tag)::type V;
    return std::make_shared<PVScalarValue<V>>(fieldName);
  });
}

PVArrayPtr PVDataCreate::createPVScalarArray(ScalarType elementType,
                                             const std::string& fieldName) const {
  checkScalarType(elementType);
  return detail::visitScalarType(elementType, [&fieldName](auto tag) -> PVArrayPtr {
    typedef typename decltype(tag)::type V;
    return std::make_shared<PVValueArray<V>>(fieldName);
  });
}

PVStructurePtr PVDataCreate::createPVStructure(const StructureConstPtr& structure) const {
  return std::make_shared<PVStructure>(structure);
}

const PVDataCreate::shared_pointer& getPVDataCreate() {
  static const PVDataCreate::shared_pointer* const instance =
      new PVDataCreate::shared_pointer(std::make_shared<PVDataCreate>());
  return *instance;
}

// ---------------------------------------------------------------------------------------------
// Building

StructureBuilder::StructureBuilder(const std::string& id) {
  // There is at least one level from here on. The first is the outermost structure and the last is
  // the one that calls currently add to.
  levels_.push_back(Level());
  levels_.back().id = id;
}

// Applies to the innermost open structure, so after addNested it sets the nested ID and not the
// outer one.
StructureBuilder& StructureBuilder::setId(const std::string& id) {
  levels_.back().id = id;
  return *this;
}

// Refuses bad names at the call that adds them, not just when the structure is created. Up to
// eight existing names are searched in order; beyond that a set takes over, so adding many fields
// does not become quadratic.
void StructureBuilder::checkName(const std::string& name) {
  if (name.empty())
    throw std::invalid_argument("empty field name");
  if (name.find('.') != std::string::npos)
    throw std::invalid_argument("field name '" + shortened(name) + "' contains '.'");
  Level& level = levels_.back();
  bool duplicate;
  if (level.names.size() < smallStructure) {
    duplicate = std::find(level.names.begin(), level.names.end(), name) != level.names.end();
  } else {
    // The first check that finds eight names copies them into the set. From then on add() keeps it
    // in step.
    if (level.nameSet.empty())
      level.nameSet.insert(level.names.begin(), level.names.end());
    duplicate = level.nameSet.count(name) != 0;
  }
  if (duplicate)
    throw std::invalid_argument("duplicate field name '" + shortened(name) + "'");
}

StructureBuilder& StructureBuilder::add(const std::string& name, ScalarType scalarType) {
  return add(name, getFieldCreate()->createScalar(scalarType));
}

StructureBuilder& StructureBuilder::add(const std::string& name, const FieldConstPtr& field) {
  if (!field)
    throw std::invalid_argument("field '" + shortened(name) + "' has no type");
  // Must run before the name is stored, or the name would be found as its own duplicate.
  checkName(name);
  Level& level = levels_.back();
  level.names.push_back(name);
  level.fields.push_back(field);
  // An empty set means that the level is still small and the list alone is searched. Filling it
  // here early would leave out the earlier names.
  if (!level.nameSet.empty())
    level.nameSet.insert(name);
  return *this;
}

StructureBuilder& StructureBuilder::addArray(const std::string& name, ScalarType elementType) {
  return add(name, getFieldCreate()->createScalarArray(elementType));
}

StructureBuilder& StructureBuilder::addNested(const std::string& name, const std::string& id) {
  // The name is checked against the enclosing level before the new one is opened, so a clash is
  // reported here and not at endNested.
  checkName(name);
  Level level;
  level.name = name;
  level.id = id;
  levels_.push_back(std::move(level));
  return *this;
}

// Turns the innermost level into a field of the one around it. The level is popped first because
// add() works on the last level.
StructureBuilder& StructureBuilder::endNested() {
  if (levels_.size() < 2)
    throw std::logic_error("endNested with no nested structure open");
  Level level = std::move(levels_.back());
  levels_.pop_back();
  return add(level.name, getFieldCreate()->createStructure(
                             std::move(level.names), std::move(level.fields), std::move(level.id)));
}

// Copies the lists instead of moving them, so the builder keeps its content and can create again
// or be extended.
StructureConstPtr StructureBuilder::createStructure() const {
  if (levels_.size() != 1)
    throw std::logic_error("nested structure '" + levels_.back().name + "' is still open");
  const Level& top = levels_.front();
  return getFieldCreate()->createStructure(top.names, top.fields, top.id);
}

PVStructurePtr StructureBuilder::create() const {
  return getPVDataCreate()->createPVStructure(createStructure());
}

PVStructurePtr deepCopy(const PVStructurePtr& source) {
  if (!source)
    return PVStructurePtr();
  // PVStructure's clone makes a PVStructure, so the static cast is valid.
  return std::static_pointer_cast<PVStructure>(source->clone());
}

PVFieldPtr deepCopy(const PVFieldPtr& source) {
  if (!source)
    return PVFieldPtr();
  return source->clone();
}

namespace {

// ThreadSanitizer does not model fences: there the reference counts themselves give the
// order (see takeOver).
#if defined(__SANITIZE_THREAD__)
#define MORVEL_ORDER_BY_COUNTS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVEL_ORDER_BY_COUNTS 1
#endif
#endif

#ifdef MORVEL_ORDER_BY_COUNTS
// A count taken and dropped again orders this thread after the last one that dropped one.
void orderAfterLastHolder(const PVFieldPtr& field) {
  { PVFieldPtr probe = field; }
  // Sub-values have counts of their own, which other threads may have dropped separately, so the
  // same is done at every depth.
  if (field->getField()->getType() == structure)
    for (const PVFieldPtr& sub : static_cast<const PVStructure&>(*field).getPVFields())
      orderAfterLastHolder(sub);
}
#endif

// Makes this thread's writes to value come after whatever the threads that let go of it
// did with it.
void takeOver(const PVStructurePtr& value) {
#ifdef MORVEL_ORDER_BY_COUNTS
  orderAfterLastHolder(value);
#else
  (void)value;
  // Reading a use count of one does not by itself order memory. The fence pairs with the release
  // of the counts by other threads, so their last accesses come before the writes that follow.
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

// Whether the sub-fields of value are held by value alone, at every depth.
bool subFieldsUnshared(const PVStructure& value) {
  // A sole holder of the outer value is not enough: someone may still keep a pointer to a
  // sub-field got from getSubField, and would see it change.
  for (const PVFieldPtr& field : value.getPVFields()) {
    if (field.use_count() != 1)
      return false;
    if (field->getField()->getType() == structure &&
        !subFieldsUnshared(static_cast<const PVStructure&>(*field)))
      return false;
  }
  return true;
}

}  // namespace

// Reuses spare's memory if possible and otherwise falls back to a full copy. The spare is taken by
// value, so the caller must move it in; if the caller keeps a pointer the count is 2 and a new
// copy is made. The same holds if spare is the source itself. The field name must match because
// assigning values does not change it.
PVStructurePtr deepCopyInto(const PVStructurePtr& source, PVStructurePtr spare) {
  if (!source)
    return PVStructurePtr();
  // One type object means one layout at every depth.
  if (!spare || spare.use_count() != 1 || spare->getStructure() != source->getStructure() ||
      spare->getFieldName() != source->getFieldName() || !subFieldsUnshared(*spare))
    return deepCopy(source);
  // Whoever let go of spare last did so before we write it.
  takeOver(spare);
  // Overwrites the values throughout the tree while its objects stay in place. The type test above
  // makes the unchecked casts in assignValues valid.
  static_cast<PVField&>(*spare).assignValues(*source);
  return spare;
}

}  // namespace morvel
}  // namespace tarvic
