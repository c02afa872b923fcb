/*
 * Covers the structured data model from type to value. Structure types are built by
 * StructureBuilder or getFieldCreate, values are made from them, fields are reached by dotted
 * names, and the later tests convert, copy, compare and print them. Conversion is tested by a
 * table in which each row holds a closure, and by writing edge values of each scalar type as text
 * and reading them back. makeSample supplies a fresh structure on each call, so a test may change
 * its own without affecting another.
 */
#include "morvel/pvData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

namespace tarvic {
namespace morvel {
namespace {

// A structure with one field of each kind, as a service argument would have.
PVStructurePtr makeSample() {
  // endNested has to close alarm before create, which throws while a nested structure is open. The
  // values are put in afterwards by dotted name, through getSubFieldT, so a misspelt name throws
  // here and does not become a null pointer.
  PVStructurePtr pv = StructureBuilder("sample_t")
                          .add("value", pvDouble)
                          .add("name", pvString)
                          .add("count", pvInt)
                          .addArray("data", pvDouble)
                          .addNested("alarm")
                          .add("severity", pvInt)
                          .add("active", pvBoolean)
                          .endNested()
                          .create();
  pv->getSubFieldT<PVDouble>("value")->put(1.5);
  pv->getSubFieldT<PVString>("name")->put("pump \"A\"");
  pv->getSubFieldT<PVInt>("count")->put(-3);
  pv->getSubFieldT<PVDoubleArray>("data")->replace({1, 0.25, -2});
  pv->getSubFieldT<PVInt>("alarm.severity")->put(2);
  pv->getSubFieldT<PVBoolean>("alarm.active")->put(true);
  return pv;
}

TEST(StructureTest, BuilderKeepsOrderNestingAndIds) {
  StructureConstPtr s = StructureBuilder("outer_t")
                            .add("a", pvInt)
                            .addNested("inner", "inner_t")
                            .addArray("list", pvString)
                            .endNested()
                            .add("z", pvBoolean)
                            .createStructure();
  EXPECT_EQ(s->getID(), "outer_t");
  EXPECT_EQ(s->getFieldNames(), (StringArray{"a", "inner", "z"}));
  EXPECT_EQ(s->getFieldIndex("z"), 2);
  EXPECT_EQ(s->getFieldIndex("missing"), -1);
  EXPECT_EQ(s->getField("missing"), nullptr);
  auto inner = std::dynamic_pointer_cast<const Structure>(s->getField("inner"));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->getID(), "inner_t");
  EXPECT_EQ(inner->getField("list")->getID(), "string[]");
  EXPECT_EQ(inner->getField("list")->getType(), scalarArray);
  EXPECT_EQ(StructureBuilder().createStructure()->getID(), "structure");
}

TEST(StructureTest, IntrospectionEqualityIsDeep) {
  // The arguments set the name and type of the nested field and the id of the outer structure. The
  // comparisons of base below change one of them at a time, so an equality that stopped at the top
  // level would miss the first two.
  auto build = [](const char* name, ScalarType type, const char* id) {
    return StructureBuilder(id)
        .add("a", pvInt)
        .addNested("n")
        .add(name, type)
        .endNested()
        .createStructure();
  };
  StructureConstPtr base = build("x", pvDouble, "");
  EXPECT_EQ(*base, *build("x", pvDouble, ""));
  EXPECT_NE(*base, *build("y", pvDouble, ""));
  EXPECT_NE(*base, *build("x", pvFloat, ""));
  EXPECT_NE(*base, *build("x", pvDouble, "other_t"));
  EXPECT_NE(*getFieldCreate()->createScalar(pvInt), *getFieldCreate()->createScalarArray(pvInt));
}

TEST(StructureTest, BadNamesAndMisuseThrow) {
  FieldConstPtr i = getFieldCreate()->createScalar(pvInt);
  // In order: an empty name, a name with a dot, which would clash with dotted look-up, a repeated
  // name, a null type, and more names than types.
  struct Row {
    StringArray names;
    FieldConstPtrArray fields;
  } rows[] = {
      {{""}, {i}}, {{"a.b"}, {i}}, {{"a", "a"}, {i, i}}, {{"a"}, {nullptr}}, {{"a", "b"}, {i}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.names));
    EXPECT_THROW(getFieldCreate()->createStructure(row.names, row.fields), std::invalid_argument);
  }
  EXPECT_THROW(StructureBuilder().add("a", pvInt).add("a", pvDouble), std::invalid_argument);
  EXPECT_THROW(StructureBuilder().add("", pvInt), std::invalid_argument);
  EXPECT_THROW(StructureBuilder().addNested("a.b"), std::invalid_argument);
  EXPECT_THROW(StructureBuilder().endNested(), std::logic_error);
  EXPECT_THROW(StructureBuilder().addNested("open").create(), std::logic_error);
  // 12 is one past the last type: the name table in FactoryMakesEachScalarTypeWithDefaults is
  // indexed by type and ends with string at 11.
  EXPECT_THROW(getFieldCreate()->createScalar(static_cast<ScalarType>(12)), std::invalid_argument);
  EXPECT_THROW(getPVDataCreate()->createPVStructure(nullptr), std::invalid_argument);
  EXPECT_THROW(getPVDataCreate()->createPVField(nullptr), std::invalid_argument);
}

// Errors are written for the people who read them: what is wrong, without class names.
TEST(StructureTest, MessagesSayWhatIsWrong) {
  FieldConstPtr i = getFieldCreate()->createScalar(pvInt);
  // An action that does not throw yields the text "no exception", so the comparison with the
  // expected message fails and shows why.
  auto message = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no exception";
  };
  struct Row {
    std::function<void()> action;
    const char* text;
  } rows[] = {
      {[] { StructureBuilder().add("a", pvInt).add("a", pvDouble); }, "duplicate field name 'a'"},
      {[] { StructureBuilder().add("", pvInt); }, "empty field name"},
      {[] { StructureBuilder().addNested("a.b"); }, "field name 'a.b' contains '.'"},
      {[] { StructureBuilder().add("x", FieldConstPtr()); }, "field 'x' has no type"},
      {[] { StructureBuilder().endNested(); }, "endNested with no nested structure open"},
      {[] { StructureBuilder().addNested("open").create(); },
       "nested structure 'open' is still open"},
      {[i] {
         getFieldCreate()->createStructure({"a", "a"}, {i, i});
       },
       "duplicate field name 'a'"},
      {[i] {
         getFieldCreate()->createStructure({"a", "b"}, {i});
       },
       "2 field names for 1 fields"},
      {[] { getPVDataCreate()->createPVStructure(nullptr); },
       "a structure value needs a structure type"},
      {[] { getPVDataCreate()->createPVField(nullptr); }, "a field value needs a field type"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(message(row.action), row.text);
}

// Large structures are indexed by name: every name is found, a duplicate anywhere is caught,
// whether made directly or through the builder, and misses stay misses.
TEST(StructureTest, ManyFieldsAreFoundAndDuplicatesCaught) {
  FieldConstPtr i = getFieldCreate()->createScalar(pvInt);
  for (size_t count : {size_t(1), size_t(8), size_t(9), size_t(100), size_t(5000)}) {
    SCOPED_TRACE(count);
    StringArray names;
    for (size_t n = 0; n < count; ++n)
      names.push_back("f" + std::to_string(n));
    StructureConstPtr s = getFieldCreate()->createStructure(names, FieldConstPtrArray(count, i));
    for (size_t n = 0; n < count; ++n)
      ASSERT_EQ(s->getFieldIndex(names[n]), static_cast<int>(n));
    // Names run from f0 to f(count - 1), so f followed by count is the first that must be missing.
    EXPECT_EQ(s->getFieldIndex("f" + std::to_string(count)), -1);
    EXPECT_EQ(s->getFieldIndex(""), -1);
    EXPECT_EQ(s->getField("missing"), nullptr);

    StructureBuilder builder;
    for (const std::string& name : names)
      builder.add(name, pvInt);
    PVStructurePtr pv = builder.create();
    EXPECT_EQ(pv->getSubField(names.back())->getFieldName(), names.back());
    // The builder has already made a structure, yet it must still know its names and refuse them
    // for plain and nested fields alike.
    EXPECT_THROW(builder.add(names.front(), pvInt), std::invalid_argument);
    EXPECT_THROW(builder.addNested(names.back()), std::invalid_argument);

    // The last name again, then the first again at the end.
    for (const std::string& duplicate : {names.back(), names.front()}) {
      StringArray withDuplicate = names;
      withDuplicate.push_back(duplicate);
      try {
        // One type more than before, to match the added name. With count types the error would be
        // about the differing numbers, not the duplicate.
        getFieldCreate()->createStructure(withDuplicate, FieldConstPtrArray(count + 1, i));
        // ADD_FAILURE records the failure and goes on, so the other duplicate and the larger
        // counts are still tried.
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "duplicate field name '" + duplicate + "'");
      }
    }
  }
}

TEST(PVFieldTest, FactoryMakesEachScalarTypeWithDefaults) {
  const char* names[] = {"boolean", "byte", "short", "int",   "long",   "ubyte",
                         "ushort",  "uint", "ulong", "float", "double", "string"};
  // The type value is also the index into names, so the order of that table must follow the order
  // of the ScalarType values.
  for (int t = pvBoolean; t <= pvString; ++t) {
    ScalarType type = static_cast<ScalarType>(t);
    SCOPED_TRACE(names[t]);
    EXPECT_STREQ(getScalarTypeName(type), names[t]);
    PVScalarPtr pv = getPVDataCreate()->createPVScalar(type, "v");
    EXPECT_EQ(pv->getScalarType(), type);
    EXPECT_EQ(pv->getFieldName(), "v");
    EXPECT_EQ(pv->getField()->getID(), names[t]);
    // A new field prints as false for boolean, as empty text for string and as 0 for the numeric
    // types, floating point included.
    EXPECT_EQ(pv->getAs<std::string>(), type == pvBoolean ? "false" : type == pvString ? "" : "0");
    PVArrayPtr array = getPVDataCreate()->createPVScalarArray(type);
    EXPECT_EQ(array->getElementType(), type);
    EXPECT_EQ(array->getLength(), 0u);
  }
  EXPECT_STREQ(getScalarTypeName(static_cast<ScalarType>(-1)), "unknown");
}

TEST(PVFieldTest, SubFieldLookUp) {
  PVStructurePtr pv = makeSample();
  EXPECT_EQ(pv->getSubField<PVInt>("alarm.severity")->get(), 2);
  EXPECT_EQ(pv->getSubField("alarm.severity")->getFieldName(), "severity");
  EXPECT_NE(pv->getSubField<PVScalar>("value"), nullptr);
  EXPECT_NE(pv->getSubField<PVStructure>("alarm"), nullptr);
  // Misses and wrong types are null, whatever the shape of the name.
  for (const char* name : {"", ".", "missing", "alarm.", ".alarm", "alarm..severity",
                           "alarm.missing", "value.x", "alarm.severity.x"}) {
    SCOPED_TRACE(name);
    // value.x and alarm.severity.x try to go through a scalar, which has no sub-fields; they too
    // end as null and not as an error.
    EXPECT_EQ(pv->getSubField(name), nullptr);
  }
  // getSubField does not convert: count is an int, so asking for a PVDouble gives null, while
  // asking for the base class PVScalar works for value above.
  EXPECT_EQ(pv->getSubField<PVDouble>("count"), nullptr);
  EXPECT_EQ(pv->getSubField<PVStructure>("value"), nullptr);
}

TEST(PVFieldTest, GetSubFieldTNamesTheField) {
  PVStructurePtr pv = makeSample();
  EXPECT_EQ(pv->getSubFieldT<PVDouble>("value")->get(), 1.5);
  try {
    pv->getSubFieldT<PVDouble>("alarm.missing");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message gives the whole dotted name asked for, not just the last part.
    EXPECT_EQ(std::string(e.what()), "no field 'alarm.missing'");
  }
  try {
    pv->getSubFieldT<PVString>("alarm.severity");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "field 'alarm.severity' is a int, not of the type asked for");
  }
  EXPECT_THROW(pv->getSubFieldT("nothing"), std::runtime_error);
}

// Each row performs one conversion and gives its result as text; a null expectation means
// the conversion must throw std::runtime_error.
struct ConversionRow {
  const char* what;
  std::function<std::string()> convert;
  const char* expected;
};

template <typename T>
std::shared_ptr<PVScalarValue<T>> scalarOf(T value) {
  auto pv = std::make_shared<PVScalarValue<T>>("x");
  pv->put(value);
  return pv;
}

// Stores text into a fresh field of the given type and reads it back as text.
std::function<std::string()> putString(ScalarType type, std::string text) {
  // The work is put off until the closure is called, inside the loop that expects a result or a
  // throw. text is captured by value because the argument is gone by then.
  return [type, text] {
    PVScalarPtr pv = getPVDataCreate()->createPVScalar(type, "x");
    pv->putFrom(text);
    return pv->getAs<std::string>();
  };
}

template <typename To, typename From>
std::function<std::string()> get(From value) {
  // Two steps: the value is read from a field of type From as To, then To is turned into text. For
  // get<int32_t>(3.7) a double field gives 3, which becomes the text 3.
  return [value] { return detail::convert<std::string>(scalarOf(value)->template getAs<To>()); };
}

TEST(ConversionTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A fraction must not count against the range: -0.5 truncates to 0 and fits ulong. The limits of
  // long are not symmetric: -2^63 is its minimum and passes, 2^63 is one above its maximum and
  // must throw. Infinity has a float form and converts, while 1e300 is finite but too large for
  // float and must throw.
  const ConversionRow rows[] = {
      {"string to int", putString(pvInt, "42"), "42"},
      {"blanks and sign", putString(pvInt, " -7 "), "-7"},
      {"plus sign", putString(pvInt, "+5"), "5"},
      {"fraction truncates", putString(pvInt, "2.9"), "2"},
      {"exponent", putString(pvLong, "1e3"), "1000"},
      {"not a number", putString(pvInt, "abc"), nullptr},
      {"empty", putString(pvInt, ""), nullptr},
      {"trailing junk", putString(pvInt, "12abc"), nullptr},
      {"two signs", putString(pvInt, "+-1"), nullptr},
      {"nan to int", putString(pvInt, "nan"), nullptr},
      {"byte max", putString(pvByte, "127"), "127"},
      {"byte over", putString(pvByte, "128"), nullptr},
      {"byte min", putString(pvByte, "-128"), "-128"},
      {"ubyte negative", putString(pvUByte, "-1"), nullptr},
      {"ubyte max", putString(pvUByte, "255"), "255"},
      {"ushort over", putString(pvUShort, "65536"), nullptr},
      {"ulong max", putString(pvULong, "18446744073709551615"), "18446744073709551615"},
      {"ulong over", putString(pvULong, "18446744073709551616"), nullptr},
      {"long min", putString(pvLong, "-9223372036854775808"), "-9223372036854775808"},
      {"long over", putString(pvLong, "9223372036854775808"), nullptr},
      {"wide integer to double", putString(pvDouble, "18446744073709551616"),
       "18446744073709551616"},
      {"double", putString(pvDouble, "0.1"), "0.1"},
      {"double overflow", putString(pvDouble, "1e999"), nullptr},
      {"float over", putString(pvFloat, "1e39"), nullptr},
      {"float", putString(pvFloat, "0.1"), "0.1"},
      {"boolean true", putString(pvBoolean, "true"), "true"},
      {"boolean case", putString(pvBoolean, "FALSE"), "false"},
      {"boolean digit", putString(pvBoolean, "1"), "true"},
      {"boolean other", putString(pvBoolean, "yes"), nullptr},
      {"string", putString(pvString, " kept as is "), " kept as is "},
      {"double to int truncates", get<int32_t>(3.7), "3"},
      {"negative truncates", get<int32_t>(-3.7), "-3"},
      {"double beyond int", get<int32_t>(1e10), nullptr},
      {"nan to long", get<int64_t>(nan), nullptr},
      {"infinity to long", get<int64_t>(inf), nullptr},
      {"2^63 to long", get<int64_t>(9223372036854775808.0), nullptr},
      {"-2^63 to long", get<int64_t>(-9223372036854775808.0), "-9223372036854775808"},
      {"negative to uint", get<uint32_t>(int32_t(-1)), nullptr},
      {"negative to ulong", get<uint64_t>(int64_t(-1)), nullptr},
      {"negative double to ulong", get<uint64_t>(-0.5), "0"},
      {"int to double", get<double>(int32_t(-1)), "-1"},
      {"int to bool", get<bool>(int32_t(-1)), "true"},
      {"zero to bool", get<bool>(0.0), "false"},
      {"nan to bool", get<bool>(nan), nullptr},
      {"ulong max to long", get<int64_t>(std::numeric_limits<uint64_t>::max()), nullptr},
      {"ulong to float", get<float>(uint64_t(1) << 40), "1099511627776"},
      {"bool to int", get<int32_t>(true), "1"},
      {"byte prints as number", get<std::string>(int8_t(-128)), "-128"},
      {"ubyte prints as number", get<std::string>(uint8_t(65)), "65"},
      {"float prints short", get<std::string>(0.1f), "0.1"},
      {"double beyond float", get<float>(1e300), nullptr},
      {"infinity to float", get<float>(inf), "inf"},
      {"string to long long", get<long long>(std::string("-12")), "-12"},
      {"null text", [] { return detail::convert<std::string>(static_cast<const char*>(nullptr)); },
       nullptr},
  };
  for (const ConversionRow& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.expected == nullptr) {
      EXPECT_THROW(row.convert(), std::runtime_error);
    } else {
      EXPECT_EQ(row.convert(), row.expected);
    }
  }
}

// Edge values of every type: the text a value prints as, both as getAs<std::string>() and as
// the dump writes it, reads back into a field of the same type as the very same value.
template <typename T>
std::vector<T> edgeValues() {
  typedef std::numeric_limits<T> L;
  // if constexpr discards the other branches for a given T, which is needed because their lists
  // would not all compile for it, such as L::max() / 2 for a string.
  if constexpr (std::is_same<T, std::string>::value) {
    // The length 10 keeps the zero byte in the middle: 3 + 1 + 6 characters. The entry \x41 is a
    // plain backslash followed by x41 and must not come back as the letter A.
    return {"",
            "plain",
            "a \"quoted\" word",
            "back\\slash\\",
            "line\nbreak\ttab",
            "\x01\x1f\x7f",
            std::string("nul\0inside", 10),
            "\xc3\xa9t\xc3\xa9",
            "\\x41",
            "\"",
            "'single'"};
  } else if constexpr (std::is_same<T, bool>::value) {
    return {false, true};
  } else if constexpr (std::is_floating_point<T>::value) {
    // For floating point min() is the smallest positive normal number, so lowest() supplies the
    // most negative one. 16777217 is 2^24 + 1: a double holds it, a float rounds it to 16777216,
    // so the value tested there is the rounded one.
    return {T(0),         -T(0),       T(0.1),        T(-1.5),         L::min(),
            -L::min(),    L::max(),    L::lowest(),   L::denorm_min(), -L::denorm_min(),
            L::epsilon(), T(1) / T(3), L::infinity(), -L::infinity(),  L::quiet_NaN(),
            T(1e7),       T(16777217)};
  } else {
    return {L::min(), L::max(), T(0), T(1), T(L::max() / 2), T(L::min() / 2)};
  }
}

// Stricter than == for zeros, since 0 and -0 compare equal but differ in signbit, and looser for
// NaN, which == finds unequal to itself. Two NaNs count as the same whatever their payload and
// sign.
template <typename T>
bool sameBits(const T& a, const T& b) {
  if constexpr (std::is_floating_point<T>::value)
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
  else
    return a == b;
}

TEST(ConversionTest, EveryPrintedValueReadsBack) {
  for (int t = pvBoolean; t <= pvString; ++t) {
    // visitScalarType calls the generic lambda with a tag whose member type is the C++ type for
    // that scalar type, so the body is compiled once per type.
    detail::visitScalarType(static_cast<ScalarType>(t), [](auto tag) {
      typedef typename decltype(tag)::type T;
      SCOPED_TRACE(detail::conversionTypeName<T>());
      for (const T& value : edgeValues<T>()) {
        auto source = std::make_shared<PVScalarValue<T>>("v");
        source->put(value);
        // Two text forms are taken: text is the bare value for putFrom, dumped is the form for
        // putText, which for strings has quotes and escapes.
        const std::string text = source->template getAs<std::string>();
        const std::string dumped = source->getText();
        SCOPED_TRACE(dumped);
        auto plain = std::make_shared<PVScalarValue<T>>("v");
        auto fromDump = std::make_shared<PVScalarValue<T>>("v");
        try {
          plain->putFrom(text);
          fromDump->putText(dumped);
        } catch (const std::exception& e) {
          // A text that cannot be read back is reported, and the loop moves on to the next value,
          // since there is no complete result to compare.
          ADD_FAILURE() << e.what();
          continue;
        }
        EXPECT_TRUE(sameBits(plain->get(), value)) << text;
        EXPECT_TRUE(sameBits(fromDump->get(), value));
        // The dump shows the same text as getText.
        EXPECT_EQ(source->toString(),
                  std::string(detail::conversionTypeName<T>()) + " v " + dumped);
      }
    });
  }
  // The largest float, whose shortest text lies just above it.
  auto largest = std::make_shared<PVFloat>("f");
  // The largest float is about 3.40282347e+38, so 3.4028235e+38 read as a double is slightly above
  // it. It still rounds to that float, so a range check comparing the double directly with the
  // maximum would wrongly refuse it.
  largest->putFrom("3.4028235e+38");
  EXPECT_EQ(largest->get(), std::numeric_limits<float>::max());
  EXPECT_EQ(largest->getAs<float>(), std::numeric_limits<float>::max());
  EXPECT_EQ(scalarOf(3.4028235e+38)->getAs<float>(), std::numeric_limits<float>::max());
}

TEST(ConversionTest, QuotedTextThatIsNoStringIsRefused) {
  auto text = std::make_shared<PVString>("s");
  text->put("kept");
  // In the entry with lone the last quote is escaped, so the text has no closing one. The last
  // three have an unknown escape letter, one hex digit where two are needed, and two characters
  // that are not hex digits.
  for (const char* bad : {"", "plain", "\"open", "open\"", "\"a\"b\"", "\"lone\\\"", "\"\\q\"",
                          "\"\\x4\"", "\"\\xzz\""}) {
    SCOPED_TRACE(bad);
    try {
      text->putText(bad);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("field 's': cannot read ", 0), 0u) << e.what();
    }
    // A refused text must leave the earlier value, which is why the same field can serve all rows.
    EXPECT_EQ(text->get(), "kept");
  }
  auto number = std::make_shared<PVInt>("n");
  // An int field does not take the quoted form; its number is written bare, and blanks around it
  // are skipped.
  EXPECT_THROW(number->putText("\"1\""), std::runtime_error);
  number->putText(" 12 ");
  EXPECT_EQ(number->get(), 12);
}

TEST(ConversionTest, FailureNamesFieldAndLeavesValue) {
  auto pv = std::make_shared<PVUByte>("level");
  pv->put(7);
  try {
    // 300 is above 255, the maximum of ubyte; the 7 stored before must survive.
    pv->putFrom(300);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "field 'level': value 300 is out of range of ubyte");
  }
  EXPECT_EQ(pv->get(), 7);
  auto text = std::make_shared<PVString>("mode");
  text->put("fast");
  try {
    text->getAs<double>();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "field 'mode': cannot convert \"fast\" to double");
  }
  pv->putFrom("12");
  EXPECT_EQ(pv->get(), 12);
}

TEST(ConversionTest, ArraysConvertElementwiseAllOrNothing) {
  auto array = std::make_shared<PVIntArray>("a");
  array->putFrom(std::vector<std::string>{"1", " 2", "-3"});
  EXPECT_EQ(array->get(), (std::vector<int32_t>{1, 2, -3}));
  EXPECT_EQ(array->getAs<double>(), (std::vector<double>{1, 2, -3}));
  EXPECT_EQ(array->getAs<std::string>(), (StringArray{"1", "2", "-3"}));
  // -3 does not fit uint8_t, so the whole read throws although 1 and 2 would fit.
  EXPECT_THROW(array->getAs<uint8_t>(), std::runtime_error);
  // 4 converts and x does not. The array must keep its 3 old elements and not end up with the
  // single converted one.
  EXPECT_THROW(array->putFrom(std::vector<std::string>{"4", "x"}), std::runtime_error);
  EXPECT_EQ(array->getLength(), 3u);
  auto flags = std::make_shared<PVBooleanArray>();
  flags->putFrom(std::vector<int>{0, 5});
  EXPECT_EQ(flags->get(), (std::vector<bool>{false, true}));
}

TEST(PVFieldTest, DeepCopyIsIndependent) {
  PVStructurePtr original = makeSample();
  PVStructurePtr copy = deepCopy(original);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, *original);
  // The pointers are compared here, not the values: a nested structure must be a new object too.
  EXPECT_NE(copy->getSubField("alarm"), original->getSubField("alarm"));
  copy->getSubFieldT<PVDouble>("value")->put(9);
  copy->getSubFieldT<PVInt>("alarm.severity")->put(0);
  copy->getSubFieldT<PVDoubleArray>("data")->replace({});
  EXPECT_NE(*copy, *original);
  EXPECT_EQ(original->getSubFieldT<PVDouble>("value")->get(), 1.5);
  EXPECT_EQ(original->getSubFieldT<PVInt>("alarm.severity")->get(), 2);
  EXPECT_EQ(original->getSubFieldT<PVDoubleArray>("data")->getLength(), 3u);
  EXPECT_EQ(deepCopy(PVStructurePtr()), nullptr);
  PVFieldPtr one = deepCopy(original->getSubField("name"));
  EXPECT_EQ(one->getFieldName(), "name");
  EXPECT_EQ(*one, *original->getSubField("name"));
}

// A copy shares the type description and nothing else; a sub-field handed out outlives its
// structure with its name and type intact.
TEST(PVFieldTest, CopiesShareTypeAndSubFieldsOutliveTheirStructure) {
  PVStructurePtr original = makeSample();
  PVStructurePtr copy = deepCopy(original);
  // Pointer equality: both values refer to the same type object, at the top and for the nested
  // structure.
  EXPECT_EQ(copy->getStructure(), original->getStructure());
  EXPECT_EQ(copy->getSubField<PVStructure>("alarm")->getStructure(),
            original->getSubField<PVStructure>("alarm")->getStructure());
  EXPECT_NE(copy->getSubField("alarm.severity"), original->getSubField("alarm.severity"));

  PVIntPtr severity = original->getSubFieldT<PVInt>("alarm.severity");
  PVFieldPtr alarm = copy->getSubField("alarm");
  // After both resets, severity and alarm are held only by the pointers taken above. Name, type
  // and value must still be readable, so a field may not depend on its parent staying alive.
  original.reset();
  copy.reset();
  EXPECT_EQ(severity->getFieldName(), "severity");
  EXPECT_EQ(severity->getScalarType(), pvInt);
  EXPECT_EQ(severity->get(), 2);
  EXPECT_EQ(alarm->toString(), "structure alarm\n    int severity 2\n    boolean active true");
  EXPECT_EQ(deepCopy(alarm)->getFieldName(), "alarm");

  // Values made on their own keep their own names.
  auto named = std::make_shared<PVDouble>("alone");
  EXPECT_EQ(named->clone()->getFieldName(), "alone");
  // Only the type is taken from named; the new field bears the name passed in, made, and not
  // alone.
  EXPECT_EQ(getPVDataCreate()->createPVField(named->getField(), "made")->getFieldName(), "made");
  EXPECT_EQ(std::make_shared<PVStringArray>()->getFieldName(), "");
}

TEST(PVFieldTest, EqualityComparesTypesAndValues) {
  EXPECT_EQ(*makeSample(), *makeSample());
  PVStructurePtr other = makeSample();
  other->getSubFieldT<PVBoolean>("alarm.active")->put(false);
  EXPECT_NE(*makeSample(), *other);

  // A plain == on doubles would call two NaNs different; field equality treats them as the same,
  // so that a structure holding NaN can equal its copy.
  auto nan1 = scalarOf(std::nan(""));
  auto nan2 = scalarOf(std::nan(""));
  EXPECT_EQ(*nan1, *nan2);
  // The number 1 is the same in both, but int and long are different types.
  EXPECT_NE(*scalarOf(int32_t(1)), *scalarOf(int64_t(1)));
  EXPECT_NE(*scalarOf(1.0), *makeSample());
  auto a = StructureBuilder().add("x", pvInt).create();
  auto b = StructureBuilder().add("y", pvInt).create();
  EXPECT_NE(*a, *b);
  auto arr1 = std::make_shared<PVDoubleArray>();
  auto arr2 = std::make_shared<PVDoubleArray>();
  arr1->replace({1, 2});
  arr2->replace({1});
  EXPECT_NE(*arr1, *arr2);
  arr2->replace({1, 2});
  EXPECT_EQ(*arr1, *arr2);
}

TEST(PVFieldTest, DumpShowsTypesNamesAndValues) {
  PVStructurePtr pv = makeSample();
  // The quotes and the line break must come out escaped, so that each field stays on one line of
  // the dump.
  pv->getSubFieldT<PVString>("name")->put("pump \"A\"\n");
  const char* expected =
      "sample_t\n"
      "    double value 1.5\n"
      "    string name \"pump \\\"A\\\"\\n\"\n"
      "    int count -3\n"
      "    double[] data [1, 0.25, -2]\n"
      "    structure alarm\n"
      "        int severity 2\n"
      "        boolean active true";
  EXPECT_EQ(pv->toString(), expected);
  std::ostringstream out;
  out << *pv;
  EXPECT_EQ(out.str(), expected);
  std::ostringstream types;
  types << *pv->getStructure();
  EXPECT_EQ(types.str(),
            "sample_t\n    double value\n    string name\n    int count\n    double[] data\n"
            "    structure alarm\n        int severity\n        boolean active");
  auto names = std::make_shared<PVStringArray>("names");
  names->replace({"a", ""});
  EXPECT_EQ(names->toString(), "string[] names [\"a\", \"\"]");
  // With no fields the dump is the id alone, without a line break at the end.
  EXPECT_EQ(StructureBuilder().create()->toString(), "structure");
}

}  // namespace
}  // namespace morvel
}  // namespace tarvic
