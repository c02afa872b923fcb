// The structured-data model: immutable introspection (Field, Scalar, ScalarArray, Structure)
// and mutable values (PVField and its scalars, arrays and structures) built from it.
// Ownership: everything is held by shared pointers. Introspection objects are shared freely:
// every value and every copy of a structure type refers to the one type description, and a
// value keeps only its data (a sub-field's name is read from its structure's type). A
// PVStructure owns its sub-fields, and a sub-field pointer handed out keeps only that
// sub-field and its type alive. deepCopy()/clone() give values that share nothing mutable:
// long strings and arrays share their storage, which is never changed in place, so a copy
// costs no copy of the data and never sees a later write of its source (nor the source one of
// the copy's); copies of one value may be used on different threads.
// Threads: introspection objects are immutable and may be read from any thread. Value objects
// have no lock of their own: callers serialise access to one structure (a request object does
// so under its own mutex).
//
// Misuse never leads to undefined behaviour: a missing sub-field or one of another type gives
// a null pointer (getSubField) or a std::runtime_error naming the field (getSubFieldT), and a
// value that cannot be converted makes getAs/putFrom throw std::runtime_error.
#ifndef MORVEL_PVDATA_H
#define MORVEL_PVDATA_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "morvel/pvDataFwd.h"

namespace tarvic {
namespace morvel {

enum Type { scalar, scalarArray, structure };

enum ScalarType {
  pvBoolean,
  pvByte,
  pvShort,
  pvInt,
  pvLong,
  pvUByte,
  pvUShort,
  pvUInt,
  pvULong,
  pvFloat,
  pvDouble,
  pvString
};

// "scalar", "scalarArray", "structure".
const char* getTypeName(Type type);
// "boolean", "byte", "short", "int", "long", "ubyte", "ushort", "uint", "ulong", "float",
// "double", "string"; "unknown" for any other value.
const char* getScalarTypeName(ScalarType scalarType);
// True for the twelve values of ScalarType.
bool isValidScalarType(int scalarType);

class Scalar;
class ScalarArray;
class PVScalar;
template <typename T>
class PVScalarValue;
template <typename T>
class PVValueArray;

typedef std::shared_ptr<const Scalar> ScalarConstPtr;
typedef std::shared_ptr<const ScalarArray> ScalarArrayConstPtr;
typedef std::vector<FieldConstPtr> FieldConstPtrArray;
typedef std::vector<std::string> StringArray;
typedef std::vector<PVFieldPtr> PVFieldPtrArray;
typedef std::shared_ptr<PVScalar> PVScalarPtr;

// ---------------------------------------------------------------------------------------------
// Introspection

class Field {
 public:
  virtual ~Field() = default;
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  Type getType() const { return type_; }
  // "double" for a scalar, "double[]" for an array, the type id or "structure" for a structure.
  virtual std::string getID() const = 0;

 protected:
  explicit Field(Type type) : type_(type) {}

 private:
  const Type type_;
};

class Scalar final : public Field {
 public:
  explicit Scalar(ScalarType scalarType);
  ScalarType getScalarType() const { return scalarType_; }
  std::string getID() const override { return getScalarTypeName(scalarType_); }

 private:
  const ScalarType scalarType_;
};

class ScalarArray final : public Field {
 public:
  explicit ScalarArray(ScalarType elementType);
  ScalarType getElementType() const { return elementType_; }
  std::string getID() const override;

 private:
  const ScalarType elementType_;
};

class Structure final : public Field {
 public:
  // Throws std::invalid_argument when the counts differ, a field is null, or a name is empty,
  // contains '.', or appears twice.
  Structure(StringArray fieldNames, FieldConstPtrArray fields, std::string id = std::string());

  std::string getID() const override { return id_.empty() ? "structure" : id_; }
  // The id given at creation, empty when none was.
  const std::string& getTypeId() const { return id_; }
  size_t getNumberFields() const { return fields_.size(); }
  const StringArray& getFieldNames() const { return fieldNames_; }
  const FieldConstPtrArray& getFields() const { return fields_; }
  // The sub-field of that name (no dots), null when there is none.
  FieldConstPtr getField(const std::string& name) const;
  // The index of the named sub-field, or -1. Constant time whatever the number of fields.
  int getFieldIndex(const std::string& name) const;

 private:
  // Open-addressing hash of the names for structures with many fields: each slot holds a
  // field index plus one, 0 when empty. Small structures are searched in order instead.
  void buildIndex();
  size_t findSlot(const std::string& name, uint64_t hash) const;

  const StringArray fieldNames_;
  const FieldConstPtrArray fields_;
  const std::string id_;
  std::vector<uint64_t> index_;
};

// Deep equality of introspection: type, scalar types, field names in order and type ids.
bool operator==(const Field& a, const Field& b);
inline bool operator!=(const Field& a, const Field& b) {
  return !(a == b);
}
// Writes the type tree, one field per line, indented by four spaces per level.
std::ostream& operator<<(std::ostream& out, const Field& field);

// Makes introspection objects; scalars and arrays of one type are shared.
class FieldCreate {
 public:
  typedef std::shared_ptr<FieldCreate> shared_pointer;
  // Both throw std::invalid_argument for a value outside ScalarType.
  ScalarConstPtr createScalar(ScalarType scalarType) const;
  ScalarArrayConstPtr createScalarArray(ScalarType elementType) const;
  // See Structure's constructor for what throws.
  StructureConstPtr createStructure(StringArray fieldNames, FieldConstPtrArray fields,
                                    std::string id = std::string()) const;
};
const FieldCreate::shared_pointer& getFieldCreate();

// ---------------------------------------------------------------------------------------------
// Values

namespace detail {

// The name a value is held under. For a sub-field it points into the enclosing structure's
// type and keeps that type alive, so that values carry no copy of their names; a top-level
// value with a name owns it.
typedef std::shared_ptr<const std::string> FieldName;
FieldName makeFieldName(std::string name);
FieldName subFieldName(const StructureConstPtr& structure, size_t index);
// The shared introspection of each scalar and array type, never destroyed.
const ScalarConstPtr& sharedScalar(ScalarType scalarType);
const ScalarArrayConstPtr& sharedScalarArray(ScalarType elementType);

}  // namespace detail

class PVField {
 public:
  virtual ~PVField() = default;
  PVField(const PVField&) = delete;
  PVField& operator=(const PVField&) = delete;

  // The name under which the enclosing structure holds this field; empty for a top-level one.
  const std::string& getFieldName() const { return *fieldName_; }
  const FieldConstPtr& getField() const { return field_; }
  // An independent deep copy with the same name.
  virtual PVFieldPtr clone() const = 0;
  // The readable dump: type, name and value, nested fields indented; no final newline.
  std::string toString() const;
  // Writes the dump at the given depth of indentation (four spaces each).
  virtual void dump(std::ostream& out, int indentLevel) const = 0;
  // Same introspection and equal values; two NaNs count as equal so a copy equals its source.
  virtual bool equals(const PVField& other) const = 0;

 protected:
  friend class PVStructure;
  friend PVStructurePtr deepCopyInto(const PVStructurePtr& source, PVStructurePtr spare);
  // Takes source's values; source has this value's type (see deepCopyInto).
  virtual void assignValues(const PVField& source) = 0;
  PVField(FieldConstPtr field, detail::FieldName fieldName)
      : field_(std::move(field)), fieldName_(std::move(fieldName)) {}
  const detail::FieldName& getFieldNameHolder() const { return fieldName_; }

 private:
  const FieldConstPtr field_;
  const detail::FieldName fieldName_;
};

inline bool operator==(const PVField& a, const PVField& b) {
  return a.equals(b);
}
inline bool operator!=(const PVField& a, const PVField& b) {
  return !a.equals(b);
}
std::ostream& operator<<(std::ostream& out, const PVField& field);

namespace detail {

// The C++ type that holds values of each ScalarType.
template <ScalarType>
struct ScalarStorage;
template <>
struct ScalarStorage<pvBoolean> {
  typedef bool type;
};
template <>
struct ScalarStorage<pvByte> {
  typedef int8_t type;
};
template <>
struct ScalarStorage<pvShort> {
  typedef int16_t type;
};
template <>
struct ScalarStorage<pvInt> {
  typedef int32_t type;
};
template <>
struct ScalarStorage<pvLong> {
  typedef int64_t type;
};
template <>
struct ScalarStorage<pvUByte> {
  typedef uint8_t type;
};
template <>
struct ScalarStorage<pvUShort> {
  typedef uint16_t type;
};
template <>
struct ScalarStorage<pvUInt> {
  typedef uint32_t type;
};
template <>
struct ScalarStorage<pvULong> {
  typedef uint64_t type;
};
template <>
struct ScalarStorage<pvFloat> {
  typedef float type;
};
template <>
struct ScalarStorage<pvDouble> {
  typedef double type;
};
template <>
struct ScalarStorage<pvString> {
  typedef std::string type;
};

// The ScalarType of a storage type; only the twelve storage types have one.
template <typename T>
struct ScalarTypeOf;
#define MORVEL_SCALAR_TYPE_OF(T, V)        \
  template <>                              \
  struct ScalarTypeOf<T> {                 \
    static constexpr ScalarType value = V; \
  }
MORVEL_SCALAR_TYPE_OF(bool, pvBoolean);
MORVEL_SCALAR_TYPE_OF(int8_t, pvByte);
MORVEL_SCALAR_TYPE_OF(int16_t, pvShort);
MORVEL_SCALAR_TYPE_OF(int32_t, pvInt);
MORVEL_SCALAR_TYPE_OF(int64_t, pvLong);
MORVEL_SCALAR_TYPE_OF(uint8_t, pvUByte);
MORVEL_SCALAR_TYPE_OF(uint16_t, pvUShort);
MORVEL_SCALAR_TYPE_OF(uint32_t, pvUInt);
MORVEL_SCALAR_TYPE_OF(uint64_t, pvULong);
MORVEL_SCALAR_TYPE_OF(float, pvFloat);
MORVEL_SCALAR_TYPE_OF(double, pvDouble);
MORVEL_SCALAR_TYPE_OF(std::string, pvString);
#undef MORVEL_SCALAR_TYPE_OF

template <typename T>
struct TypeTag {
  typedef T type;
};

// Calls visitor(TypeTag<storage type>()) for a run-time ScalarType.
template <typename Visitor>
decltype(auto) visitScalarType(ScalarType scalarType, Visitor&& visitor) {
  switch (scalarType) {
    case pvBoolean:
      return visitor(TypeTag<bool>());
    case pvByte:
      return visitor(TypeTag<int8_t>());
    case pvShort:
      return visitor(TypeTag<int16_t>());
    case pvInt:
      return visitor(TypeTag<int32_t>());
    case pvLong:
      return visitor(TypeTag<int64_t>());
    case pvUByte:
      return visitor(TypeTag<uint8_t>());
    case pvUShort:
      return visitor(TypeTag<uint16_t>());
    case pvUInt:
      return visitor(TypeTag<uint32_t>());
    case pvULong:
      return visitor(TypeTag<uint64_t>());
    case pvFloat:
      return visitor(TypeTag<float>());
    case pvDouble:
      return visitor(TypeTag<double>());
    case pvString:
      break;
  }
  return visitor(TypeTag<std::string>());
}

template <typename T>
struct AlwaysFalse : std::false_type {};

// Conversion targets and sources: bool, any integer or floating type, std::string (and, as a
// source, anything that converts to std::string such as const char*).
template <typename T>
constexpr bool isConvertibleTarget =
    std::is_arithmetic<T>::value || std::is_same<T, std::string>::value;

// The data model's name for a C++ type ("int", "ulong", "string", ...), for messages.
template <typename T>
const char* conversionTypeName() {
  if constexpr (std::is_same<T, bool>::value) {
    return "boolean";
  } else if constexpr (std::is_integral<T>::value) {
    constexpr bool s = std::is_signed<T>::value;
    switch (sizeof(T)) {
      case 1:
        return s ? "byte" : "ubyte";
      case 2:
        return s ? "short" : "ushort";
      case 4:
        return s ? "int" : "uint";
      default:
        return s ? "long" : "ulong";
    }
  } else if constexpr (std::is_same<T, float>::value) {
    return "float";
  } else if constexpr (std::is_floating_point<T>::value) {
    return "double";
  } else {
    return "string";
  }
}

[[noreturn]] void throwOutOfRange(const std::string& value, const char* targetType);
[[noreturn]] void throwNotConvertible(const std::string& value, const char* targetType);
[[noreturn]] void rethrowForField(const std::string& fieldName, const std::exception& error);

// A string parsed as a number: the narrowest of the three kinds that holds it exactly.
struct ParsedNumber {
  enum Kind { signedInteger, unsignedInteger, floating } kind;
  int64_t s;
  uint64_t u;
  double d;
};
// Throws std::runtime_error naming targetType when text is not a number (blanks around it are
// allowed) or an integer is beyond 64 bits.
ParsedNumber parseNumber(const std::string& text, const char* targetType);
// "true"/"false" in any case, "1"/"0"; throws otherwise.
bool parseBoolean(const std::string& text);
// The shortest text that reads back as the same value.
std::string formatDouble(double value, bool isFloat);
// The float nearest to a number text that parseNumber read as parsed, so that every float's
// own text reads back exactly; throws std::runtime_error when it is beyond the float range.
float toFloat(const std::string& text, double parsed);

template <typename To>
To fromSigned(int64_t v) {
  static_assert(isConvertibleTarget<To>, "no conversion to this type");
  if constexpr (std::is_same<To, bool>::value) {
    return v != 0;
  } else if constexpr (std::is_integral<To>::value) {
    if constexpr (std::is_signed<To>::value) {
      if (v < static_cast<int64_t>(std::numeric_limits<To>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<To>::max()))
        throwOutOfRange(std::to_string(v), conversionTypeName<To>());
    } else {
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<To>::max())
        throwOutOfRange(std::to_string(v), conversionTypeName<To>());
    }
    return static_cast<To>(v);
  } else if constexpr (std::is_floating_point<To>::value) {
    return static_cast<To>(v);
  } else {
    return std::to_string(v);
  }
}

template <typename To>
To fromUnsigned(uint64_t v) {
  static_assert(isConvertibleTarget<To>, "no conversion to this type");
  if constexpr (std::is_same<To, bool>::value) {
    return v != 0;
  } else if constexpr (std::is_integral<To>::value) {
    if (v > static_cast<uint64_t>(std::numeric_limits<To>::max()))
      throwOutOfRange(std::to_string(v), conversionTypeName<To>());
    return static_cast<To>(v);
  } else if constexpr (std::is_floating_point<To>::value) {
    return static_cast<To>(v);
  } else {
    return std::to_string(v);
  }
}

// Floating values going to an integer lose their fraction (toward zero); NaN, infinities and
// values beyond the target's range throw.
template <typename To>
To fromFloating(double v, bool isFloat) {
  static_assert(isConvertibleTarget<To>, "no conversion to this type");
  if constexpr (std::is_same<To, bool>::value) {
    if (std::isnan(v))
      throwNotConvertible("nan", "boolean");
    return v != 0;
  } else if constexpr (std::is_integral<To>::value) {
    if (!std::isfinite(v))
      throwNotConvertible(formatDouble(v, isFloat), conversionTypeName<To>());
    double t = std::trunc(v);
    // Both bounds are powers of two, exact in a double.
    const double low = static_cast<double>(std::numeric_limits<To>::min());
    const double high = std::ldexp(1.0, std::numeric_limits<To>::digits);
    if (t < low || t >= high)
      throwOutOfRange(formatDouble(v, isFloat), conversionTypeName<To>());
    return static_cast<To>(t);
  } else if constexpr (std::is_same<To, float>::value) {
    // A value beyond the largest float but nearer to it than to 2^128 rounds to it.
    const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    if (std::isfinite(v) && std::fabs(v) >= overflow)
      throwOutOfRange(formatDouble(v, isFloat), "float");
    const float largest = std::numeric_limits<float>::max();
    if (std::isfinite(v) && std::fabs(v) > largest)
      return v > 0 ? largest : -largest;
    return static_cast<float>(v);
  } else if constexpr (std::is_floating_point<To>::value) {
    return static_cast<To>(v);
  } else {
    return formatDouble(v, isFloat);
  }
}

template <typename To>
To fromString(const std::string& v) {
  static_assert(isConvertibleTarget<To>, "no conversion to this type");
  if constexpr (std::is_same<To, std::string>::value) {
    return v;
  } else if constexpr (std::is_same<To, bool>::value) {
    return parseBoolean(v);
  } else {
    ParsedNumber n = parseNumber(v, conversionTypeName<To>());
    switch (n.kind) {
      case ParsedNumber::signedInteger:
        return fromSigned<To>(n.s);
      case ParsedNumber::unsignedInteger:
        return fromUnsigned<To>(n.u);
      case ParsedNumber::floating:
        break;
    }
    if constexpr (std::is_same<To, float>::value)
      return toFloat(v, n.d);
    else
      return fromFloating<To>(n.d, false);
  }
}

// Converts between bool, the numeric types and strings; throws std::runtime_error when the
// value cannot be represented in To.
template <typename To, typename From>
To convert(const From& v) {
  static_assert(isConvertibleTarget<To>, "no conversion to this type");
  if constexpr (std::is_same<From, bool>::value) {
    if constexpr (std::is_same<To, std::string>::value)
      return v ? "true" : "false";
    else
      return fromUnsigned<To>(v ? 1 : 0);
  } else if constexpr (std::is_integral<From>::value && std::is_signed<From>::value) {
    return fromSigned<To>(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral<From>::value) {
    return fromUnsigned<To>(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point<From>::value) {
    return fromFloating<To>(static_cast<double>(v), std::is_same<From, float>::value);
  } else if constexpr (std::is_convertible<From, std::string>::value) {
    if constexpr (std::is_pointer<From>::value) {
      if (v == nullptr)
        throwNotConvertible("(null)", conversionTypeName<To>());
    }
    return fromString<To>(std::string(v));
  } else {
    static_assert(AlwaysFalse<From>::value, "no conversion from this type");
  }
}

}  // namespace detail

namespace detail {

// Where a scalar keeps its value. A long string lives in a buffer that copies share and that
// is never changed in place (put installs a new one), so that copying a structure does not
// copy its text; short strings stay in the string itself, where they cost no allocation.
template <typename T>
class ValueSlot {
 public:
  const T& get() const { return value_; }
  void put(T value) { value_ = std::move(value); }

 private:
  T value_{};
};

template <>
class ValueSlot<std::string> {
 public:
  const std::string& get() const;
  void put(std::string value);

 private:
  // What std::string holds without an allocation of its own.
  static constexpr size_t kShortLength = 15;
  std::string short_;
  std::shared_ptr<const std::string> shared_;
};

}  // namespace detail

class PVScalar : public PVField {
 public:
  const ScalarConstPtr& getScalar() const { return detail::sharedScalar(getScalarType()); }
  ScalarType getScalarType() const {
    return static_cast<const Scalar&>(*getField()).getScalarType();
  }

  // The value converted to T (bool, any integer or floating type, std::string). Throws
  // std::runtime_error naming the field when it does not fit or a string is no number.
  template <typename T>
  T getAs() const;
  // Stores value converted to this field's type; throws like getAs and then leaves the
  // field unchanged.
  template <typename T>
  void putFrom(T value);

  // The value as the dump writes it: a string in double quotes with \" \\ \n \t and \xHH
  // escapes, any other type as getAs<std::string>(). putText reads that form back to the same
  // value (a string must be quoted), or throws std::runtime_error naming the field and leaves
  // the value unchanged.
  std::string getText() const;
  void putText(const std::string& text);

 private:
  // Only PVScalarValue<T> derives, so that the scalar type always names the storage type.
  template <typename T>
  friend class PVScalarValue;
  PVScalar(const ScalarConstPtr& scalar, detail::FieldName fieldName)
      : PVField(scalar, std::move(fieldName)) {}
};

template <typename T>
class PVScalarValue final : public PVScalar {
 public:
  typedef T value_type;
  typedef std::shared_ptr<PVScalarValue<T>> shared_pointer;

  // A field holding the default value (false, 0 or empty).
  explicit PVScalarValue(std::string fieldName = std::string());
  explicit PVScalarValue(detail::FieldName fieldName);

  T get() const { return value_.get(); }
  void put(T value) { value_.put(std::move(value)); }

  PVFieldPtr clone() const override;
  void dump(std::ostream& out, int indentLevel) const override;
  bool equals(const PVField& other) const override;

 private:
  void assignValues(const PVField& source) override;
  detail::ValueSlot<T> value_;
};

typedef PVScalarValue<bool> PVBoolean;
typedef PVScalarValue<int8_t> PVByte;
typedef PVScalarValue<int16_t> PVShort;
typedef PVScalarValue<int32_t> PVInt;
typedef PVScalarValue<int64_t> PVLong;
typedef PVScalarValue<uint8_t> PVUByte;
typedef PVScalarValue<uint16_t> PVUShort;
typedef PVScalarValue<uint32_t> PVUInt;
typedef PVScalarValue<uint64_t> PVULong;
typedef PVScalarValue<float> PVFloat;
typedef PVScalarValue<double> PVDouble;
typedef PVScalarValue<std::string> PVString;

typedef std::shared_ptr<PVBoolean> PVBooleanPtr;
typedef std::shared_ptr<PVByte> PVBytePtr;
typedef std::shared_ptr<PVShort> PVShortPtr;
typedef std::shared_ptr<PVInt> PVIntPtr;
typedef std::shared_ptr<PVLong> PVLongPtr;
typedef std::shared_ptr<PVUByte> PVUBytePtr;
typedef std::shared_ptr<PVUShort> PVUShortPtr;
typedef std::shared_ptr<PVUInt> PVUIntPtr;
typedef std::shared_ptr<PVULong> PVULongPtr;
typedef std::shared_ptr<PVFloat> PVFloatPtr;
typedef std::shared_ptr<PVDouble> PVDoublePtr;
typedef std::shared_ptr<PVString> PVStringPtr;

class PVArray : public PVField {
 public:
  const ScalarArrayConstPtr& getScalarArray() const {
    return detail::sharedScalarArray(getElementType());
  }
  ScalarType getElementType() const {
    return static_cast<const ScalarArray&>(*getField()).getElementType();
  }
  virtual size_t getLength() const = 0;

  // All elements converted to T; throws std::runtime_error naming the field when one does
  // not fit.
  template <typename T>
  std::vector<T> getAs() const;
  // Replaces all elements by values converted to the element type; on failure throws and
  // leaves the array unchanged.
  template <typename T>
  void putFrom(const std::vector<T>& values);

 private:
  // Only PVValueArray<T> derives, so that the element type always names the storage type.
  template <typename T>
  friend class PVValueArray;
  PVArray(const ScalarArrayConstPtr& array, detail::FieldName fieldName)
      : PVField(array, std::move(fieldName)) {}
};

template <typename T>
class PVValueArray final : public PVArray {
 public:
  typedef T value_type;
  typedef std::vector<T> vector_type;
  typedef std::shared_ptr<PVValueArray<T>> shared_pointer;

  // An empty array.
  explicit PVValueArray(std::string fieldName = std::string());
  explicit PVValueArray(detail::FieldName fieldName);

  // The elements stay valid until the next replace() of this array; a copy's replace() does
  // not touch them.
  const std::vector<T>& get() const { return values_ ? *values_ : emptyValues(); }
  // Installs a buffer of its own: copies made before keep the old elements.
  void replace(std::vector<T> values) {
    if (values.empty())
      values_.reset();
    else
      values_ = std::make_shared<const std::vector<T>>(std::move(values));
  }
  size_t getLength() const override { return values_ ? values_->size() : 0; }

  PVFieldPtr clone() const override;
  void dump(std::ostream& out, int indentLevel) const override;
  bool equals(const PVField& other) const override;

 private:
  void assignValues(const PVField& source) override;
  static const std::vector<T>& emptyValues();

  // Copies share the elements, which are never changed in place: a write installs a new
  // buffer, so a copy costs a reference count whatever the length, and copies may be read on
  // several threads at once. Null while empty.
  std::shared_ptr<const std::vector<T>> values_;
};

typedef PVValueArray<bool> PVBooleanArray;
typedef PVValueArray<int8_t> PVByteArray;
typedef PVValueArray<int16_t> PVShortArray;
typedef PVValueArray<int32_t> PVIntArray;
typedef PVValueArray<int64_t> PVLongArray;
typedef PVValueArray<uint8_t> PVUByteArray;
typedef PVValueArray<uint16_t> PVUShortArray;
typedef PVValueArray<uint32_t> PVUIntArray;
typedef PVValueArray<uint64_t> PVULongArray;
typedef PVValueArray<float> PVFloatArray;
typedef PVValueArray<double> PVDoubleArray;
typedef PVValueArray<std::string> PVStringArray;

typedef std::shared_ptr<PVBooleanArray> PVBooleanArrayPtr;
typedef std::shared_ptr<PVByteArray> PVByteArrayPtr;
typedef std::shared_ptr<PVShortArray> PVShortArrayPtr;
typedef std::shared_ptr<PVIntArray> PVIntArrayPtr;
typedef std::shared_ptr<PVLongArray> PVLongArrayPtr;
typedef std::shared_ptr<PVUByteArray> PVUByteArrayPtr;
typedef std::shared_ptr<PVUShortArray> PVUShortArrayPtr;
typedef std::shared_ptr<PVUIntArray> PVUIntArrayPtr;
typedef std::shared_ptr<PVULongArray> PVULongArrayPtr;
typedef std::shared_ptr<PVFloatArray> PVFloatArrayPtr;
typedef std::shared_ptr<PVDoubleArray> PVDoubleArrayPtr;
typedef std::shared_ptr<PVStringArray> PVStringArrayPtr;

class PVStructure final : public PVField {
 public:
  typedef std::shared_ptr<PVStructure> shared_pointer;

  // Creates every sub-field with its default value. Throws std::invalid_argument for a null
  // structure.
  explicit PVStructure(StructureConstPtr structure, std::string fieldName = std::string());
  PVStructure(StructureConstPtr structure, detail::FieldName fieldName);
  // A deep copy of source's values sharing its introspection; see clone().
  struct CopyTag {};
  PVStructure(const PVStructure& source, CopyTag);

  const StructureConstPtr& getStructure() const { return structure_; }
  // The sub-fields in the order of the structure's field names.
  const PVFieldPtrArray& getPVFields() const { return fields_; }
  size_t getNumberFields() const { return fields_.size(); }

  // The sub-field at a dotted path such as "alarm.severity"; null when any part is missing.
  PVFieldPtr getSubField(const std::string& dottedName) const;
  // As above, but also null when the field is not a T.
  template <typename T>
  std::shared_ptr<T> getSubField(const std::string& dottedName) const {
    return std::dynamic_pointer_cast<T>(getSubField(dottedName));
  }
  // Like getSubField, but throws std::runtime_error naming the field when it is missing or
  // not a T.
  PVFieldPtr getSubFieldT(const std::string& dottedName) const;
  template <typename T>
  std::shared_ptr<T> getSubFieldT(const std::string& dottedName) const {
    std::shared_ptr<T> result = std::dynamic_pointer_cast<T>(getSubFieldT(dottedName));
    if (!result)
      throwWrongType(dottedName);
    return result;
  }

  PVFieldPtr clone() const override;
  void dump(std::ostream& out, int indentLevel) const override;
  bool equals(const PVField& other) const override;

 private:
  [[noreturn]] void throwWrongType(const std::string& dottedName) const;
  void assignValues(const PVField& source) override;

  const StructureConstPtr structure_;
  PVFieldPtrArray fields_;
};

// Makes value objects from introspection.
class PVDataCreate {
 public:
  typedef std::shared_ptr<PVDataCreate> shared_pointer;
  // A field of any kind with its default value; throws std::invalid_argument for null.
  PVFieldPtr createPVField(const FieldConstPtr& field,
                           const std::string& fieldName = std::string()) const;
  PVScalarPtr createPVScalar(ScalarType scalarType,
                             const std::string& fieldName = std::string()) const;
  PVArrayPtr createPVScalarArray(ScalarType elementType,
                                 const std::string& fieldName = std::string()) const;
  PVStructurePtr createPVStructure(const StructureConstPtr& structure) const;
};
const PVDataCreate::shared_pointer& getPVDataCreate();

// Builds a structure field by field, nesting with addNested/endNested:
//   auto pv = StructureBuilder().add("value", pvDouble)
//                 .addNested("alarm").add("severity", pvInt).endNested()
//                 .create();
// Names must be non-empty, without '.', and unique in their structure; a bad name, an
// endNested without addNested, or creating while a nested structure is open throws
// std::invalid_argument (std::logic_error for the last two).
class StructureBuilder {
 public:
  explicit StructureBuilder(const std::string& id = std::string());

  // Sets the type id of the structure being built (the innermost open one).
  StructureBuilder& setId(const std::string& id);
  StructureBuilder& add(const std::string& name, ScalarType scalarType);
  StructureBuilder& add(const std::string& name, const FieldConstPtr& field);
  StructureBuilder& addArray(const std::string& name, ScalarType elementType);
  StructureBuilder& addNested(const std::string& name, const std::string& id = std::string());
  StructureBuilder& endNested();

  StructureConstPtr createStructure() const;
  // A new PVStructure of that structure with default values.
  PVStructurePtr create() const;

 private:
  struct Level {
    std::string name;
    std::string id;
    StringArray names;
    FieldConstPtrArray fields;
    // The names again, once there are too many to search in order.
    std::unordered_set<std::string> nameSet;
  };
  void checkName(const std::string& name);

  std::vector<Level> levels_;
};

// An independent deep copy; null for null.
PVStructurePtr deepCopy(const PVStructurePtr& source);
PVFieldPtr deepCopy(const PVFieldPtr& source);
// The same copy, made in spare's storage when spare (the caller's one pointer, moved in) is a
// value of source's type that nothing else holds, nor any of its sub-fields: then spare is
// returned and nothing is allocated. Otherwise spare is let go and a new copy returned.
// For a road that copies values of one type over and over.
PVStructurePtr deepCopyInto(const PVStructurePtr& source, PVStructurePtr spare);

// ---------------------------------------------------------------------------------------------
// Template definitions

template <typename T>
T PVScalar::getAs() const {
  static_assert(detail::isConvertibleTarget<T>,
                "getAs converts only to bool, numbers and std::string");
  try {
    return detail::visitScalarType(getScalarType(), [this](auto tag) -> T {
      typedef typename decltype(tag)::type V;
      return detail::convert<T>(static_cast<const PVScalarValue<V>&>(*this).get());
    });
  } catch (const std::runtime_error& e) {
    detail::rethrowForField(getFieldName(), e);
  }
}

template <typename T>
void PVScalar::putFrom(T value) {
  try {
    detail::visitScalarType(getScalarType(), [this, &value](auto tag) {
      typedef typename decltype(tag)::type V;
      static_cast<PVScalarValue<V>&>(*this).put(detail::convert<V>(value));
    });
  } catch (const std::runtime_error& e) {
    detail::rethrowForField(getFieldName(), e);
  }
}

template <typename T>
std::vector<T> PVArray::getAs() const {
  static_assert(detail::isConvertibleTarget<T>,
                "getAs converts only to bool, numbers and std::string");
  try {
    return detail::visitScalarType(getElementType(), [this](auto tag) -> std::vector<T> {
      typedef typename decltype(tag)::type V;
      const std::vector<V>& values = static_cast<const PVValueArray<V>&>(*this).get();
      std::vector<T> result;
      result.reserve(values.size());
      for (const auto& v : values)
        result.push_back(detail::convert<T>(static_cast<V>(v)));
      return result;
    });
  } catch (const std::runtime_error& e) {
    detail::rethrowForField(getFieldName(), e);
  }
}

template <typename T>
void PVArray::putFrom(const std::vector<T>& values) {
  try {
    detail::visitScalarType(getElementType(), [this, &values](auto tag) {
      typedef typename decltype(tag)::type V;
      std::vector<V> converted;
      converted.reserve(values.size());
      for (const auto& v : values)
        converted.push_back(detail::convert<V>(static_cast<T>(v)));
      static_cast<PVValueArray<V>&>(*this).replace(std::move(converted));
    });
  } catch (const std::runtime_error& e) {
    detail::rethrowForField(getFieldName(), e);
  }
}

#define MORVEL_EXTERN_VALUE_TYPES(T)      \
  extern template class PVScalarValue<T>; \
  extern template class PVValueArray<T>
MORVEL_EXTERN_VALUE_TYPES(bool);
MORVEL_EXTERN_VALUE_TYPES(int8_t);
MORVEL_EXTERN_VALUE_TYPES(int16_t);
MORVEL_EXTERN_VALUE_TYPES(int32_t);
MORVEL_EXTERN_VALUE_TYPES(int64_t);
MORVEL_EXTERN_VALUE_TYPES(uint8_t);
MORVEL_EXTERN_VALUE_TYPES(uint16_t);
MORVEL_EXTERN_VALUE_TYPES(uint32_t);
MORVEL_EXTERN_VALUE_TYPES(uint64_t);
MORVEL_EXTERN_VALUE_TYPES(float);
MORVEL_EXTERN_VALUE_TYPES(double);
MORVEL_EXTERN_VALUE_TYPES(std::string);
#undef MORVEL_EXTERN_VALUE_TYPES

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_PVDATA_H
