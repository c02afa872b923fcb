// The value mapping. Going in, a dict is read twice: once to choose every field's type (so
// that a value that does not fit is refused before anything is built), then to fill the
// structure made from those types. Coming out, numeric arrays are handed to numpy as views
// of the structure's own vectors.
#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vendralpy.h"

namespace vendralpy {

using namespace tarvic::morvel;

namespace {

// numpy's module and its scalar types, indexed by ScalarType; made on first use and never
// released.
struct Numpy {
  py::object module;
  py::object generic;
  py::object ndarray;
  py::object integer;
  py::object floating;
  py::object scalarTypes[pvString + 1];
};

// cached is set only after every lookup below has succeeded, so an import that throws leaves it
// null and the next call starts over.
const Numpy& numpy() {
  static Numpy* cached = nullptr;
  if (!cached) {
    auto* n = new Numpy;
    n->module = py::module_::import("numpy");
    n->generic = n->module.attr("generic");
    n->ndarray = n->module.attr("ndarray");
    n->integer = n->module.attr("integer");
    n->floating = n->module.attr("floating");
    // The order must follow the ScalarType enum, since the position of a name becomes its index in
    // scalarTypes; a name out of place would give values the wrong width on the way out.
    const char* names[pvString + 1] = {"bool_",  "int8",   "int16",  "int32",   "int64",   "uint8",
                                       "uint16", "uint32", "uint64", "float32", "float64", "str_"};
    for (int i = 0; i <= pvString; ++i)
      n->scalarTypes[i] = n->module.attr(names[i]);
    cached = n;
  }
  return *cached;
}

// Prefix for error messages: for the path "a.b" it gives "field 'a.b': ". List elements add their
// index, as in "a.b[2]".
std::string where(const std::string& path) {
  return "field '" + path + "': ";
}

std::string typeName(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__"));
}

// The data type of a numpy dtype; false when it has none.
bool scalarTypeOfDtype(const py::dtype& dtype, ScalarType* out) {
  // Kind and item size decide, not numpy's type name, so platform aliases of one width land on the
  // same type: kind 'i' with 8 bytes is pvLong whatever numpy calls it. On false, *out is left as
  // it was.
  const char kind = dtype.kind();
  const auto size = dtype.itemsize();
  switch (kind) {
    case 'b':
      *out = pvBoolean;
      return true;
    case 'i':
    case 'u': {
      const bool s = kind == 'i';
      switch (size) {
        case 1:
          *out = s ? pvByte : pvUByte;
          return true;
        case 2:
          *out = s ? pvShort : pvUShort;
          return true;
        case 4:
          *out = s ? pvInt : pvUInt;
          return true;
        case 8:
          *out = s ? pvLong : pvULong;
          return true;
      }
      return false;
    }
    // Half precision (2 bytes) and extended precision have no counterpart and are refused, not
    // rounded.
    case 'f':
      if (size == 4 || size == 8) {
        *out = size == 4 ? pvFloat : pvDouble;
        return true;
      }
      return false;
    // The item size is not looked at, because numpy strings of every fixed width become pvString.
    case 'U':
      *out = pvString;
      return true;
  }
  return false;
}

// What the first pass decided for one value.
struct Plan {
  enum Kind { scalarValue, listArray, numpyArray, structureValue } kind = scalarValue;
  ScalarType scalarType = pvDouble;
  // Borrowed: it holds no reference. The object must be kept alive by the caller's argument or by
  // keep until fill has run.
  py::handle value;
  py::object keep;  // a converted object that value points into
  // One plan per field, in the dict's iteration order; fill pairs them with the structure's fields
  // by index.
  std::vector<Plan> children;
};

// A Python int as one of the two 64-bit kinds; OverflowError beyond both.
ScalarType planInt(py::handle value, const std::string& path, bool* negative) {
  // overflow becomes 1 above the signed range and -1 below it. So 5 gives pvLong, 2**63 gives
  // overflow 1 and then fits as pvULong, while 2**64 and -2**63-1 both end in the OverflowError.
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is also a valid value and the result on overflow, so only a pending Python exception marks
  // a real failure.
  if (v == -1 && PyErr_Occurred())
    throw py::error_already_set();
  *negative = overflow < 0 || (overflow == 0 && v < 0);
  if (overflow == 0)
    return pvLong;
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
      return pvULong;
    // Drops Python's own OverflowError, so that str(value) below runs with no exception pending
    // and the error raised names the field.
    PyErr_Clear();
  }
  raise(py::reinterpret_borrow<py::object>(PyExc_OverflowError),
        where(path) + std::string(py::str(value)) + " does not fit in 64 bits");
}

// Declared ahead because planStructure and planValue call each other for nested dicts.
FieldConstPtr planValue(py::handle value, const std::string& path, Plan& plan);

// Plans one dict and returns its structure type, recursing through planValue for the values. An
// empty dict gives a structure without fields.
FieldConstPtr planStructure(py::handle value, const std::string& path, Plan& plan) {
  plan.kind = Plan::structureValue;
  plan.value = value;
  StringArray names;
  FieldConstPtrArray fields;
  py::dict dict = py::reinterpret_borrow<py::dict>(value);
  for (auto item : dict) {
    if (!PyUnicode_Check(item.first.ptr()))
      raise(py::reinterpret_borrow<py::object>(PyExc_TypeError),
            (path.empty() ? std::string() : where(path)) + "field names must be str, not " +
                typeName(item.first));
    std::string name = py::cast<std::string>(item.first);
    // The top level has an empty path, so its fields read "a" and not ".a"; a field b inside a
    // reads "a.b". Refusing dots in names below keeps such a path unambiguous.
    std::string childPath = path.empty() ? name : path + "." + name;
    if (name.empty() || name.find('.') != std::string::npos)
      raise(py::reinterpret_borrow<py::object>(PyExc_ValueError),
            where(childPath) + "a field name must be non-empty and without '.'");
    // The child is added before the recursive call, which fills it by reference. That reference
    // stays valid because the call grows only the child's own children, never this vector.
    plan.children.emplace_back();
    fields.push_back(planValue(item.second, childPath, plan.children.back()));
    names.push_back(std::move(name));
  }
  return getFieldCreate()->createStructure(names, fields);
}

// A list or tuple: every element of one kind; ints with floats make doubles.
FieldConstPtr planList(py::handle value, const std::string& path, Plan& plan) {
  // Scans all elements before choosing the type, since a later one can change it: [1, 2] is
  // pvLong, [1, 2.5] is pvDouble and [1, 2**63] is pvULong.
  plan.kind = Plan::listArray;
  plan.value = value;
  bool sawBool = false, sawInt = false, sawFloat = false, sawString = false;
  bool anyNegative = false, anyUnsigned = false;
  py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
  const size_t n = seq.size();
  for (size_t i = 0; i < n; ++i) {
    py::object e = seq[i];
    const std::string elementPath = path + "[" + std::to_string(i) + "]";
    // Must come before the int test: a Python bool is a subclass of int and would otherwise be
    // counted as a number.
    if (PyBool_Check(e.ptr()) || py::isinstance(e, numpy().scalarTypes[pvBoolean])) {
      sawBool = true;
    } else if (PyLong_Check(e.ptr()) || py::isinstance(e, numpy().integer)) {
      bool negative = false;
      py::object asInt = PyLong_Check(e.ptr()) ? e : py::int_(e);
      if (planInt(asInt, elementPath, &negative) == pvULong)
        anyUnsigned = true;
      anyNegative = anyNegative || negative;
      // A numpy float32 is no subclass of Python's float, unlike float64, hence the second test.
      // The width is not kept: in a list, floats of either sort become doubles.
      sawInt = true;
    } else if (PyFloat_Check(e.ptr()) || py::isinstance(e, numpy().floating)) {
      sawFloat = true;
    } else if (PyUnicode_Check(e.ptr())) {
      sawString = true;
    } else {
      raise(py::reinterpret_borrow<py::object>(PyExc_TypeError),
            where(elementPath) + "a list holds numbers, booleans or strings, not " + typeName(e));
    }
    // Ints and floats count as one kind. [1, 2.5] gives 1 and passes; [True, 1] gives 2 at index 1
    // and is refused there.
    const int kinds = sawBool + (sawInt || sawFloat) + sawString;
    if (kinds > 1)
      raise(py::reinterpret_borrow<py::object>(PyExc_TypeError),
            where(path) + "a list of mixed types (at [" + std::to_string(i) + "], " + typeName(e) +
                "); use one type, or a numpy array to choose it");
  }
  // For example [-1, 2**63]: the first needs a signed type and the second an unsigned one, though
  // each fits 64 bits by itself.
  if (sawInt && anyUnsigned && anyNegative)
    raise(py::reinterpret_borrow<py::object>(PyExc_OverflowError),
          where(path) + "its integers do not fit one 64-bit type");
  if (sawBool)
    plan.scalarType = pvBoolean;
  else if (sawString)
    plan.scalarType = pvString;
  else if (sawFloat || !sawInt)
    plan.scalarType = pvDouble;  // an empty list too
  else
    plan.scalarType = anyUnsigned ? pvULong : pvLong;
  return getFieldCreate()->createScalarArray(plan.scalarType);
}

FieldConstPtr planNumpyArray(py::handle value, const std::string& path, Plan& plan) {
  // Takes a reference of its own. For bytes, value is the object held in plan.keep, which is
  // overwritten below while the array is still in use.
  py::array array = py::reinterpret_borrow<py::array>(value);
  if (array.ndim() != 1)
    raise(
        py::reinterpret_borrow<py::object>(PyExc_TypeError),
        where(path) + "a numpy array must have one dimension, not " + std::to_string(array.ndim()));
  // An object array has no element type of its own, so its items are judged like those of a list.
  // The list is new, and plan.keep is what holds it until fill reads it.
  if (array.dtype().kind() == 'O') {
    plan.keep = array.attr("tolist")();
    return planList(plan.keep, path, plan);
  }
  ScalarType scalarType;
  if (!scalarTypeOfDtype(array.dtype(), &scalarType))
    raise(py::reinterpret_borrow<py::object>(PyExc_TypeError),
          where(path) + "numpy arrays of " + std::string(py::str(array.dtype())) +
              " have no data type here");
  plan.kind = Plan::numpyArray;
  plan.scalarType = scalarType;
  // Native byte order and one block of memory, so that the fill is one copy.
  plan.keep =
      numpy().module.attr("ascontiguousarray")(array, array.dtype().attr("newbyteorder")("="));
  // fill reads raw memory through this handle, so it must be the converted array: the caller's may
  // have gaps, as a[::2] does, or foreign byte order.
  plan.value = plan.keep;
  return getFieldCreate()->createScalarArray(scalarType);
}

// Chooses the type of any value. The order of the tests matters where Python types overlap, as
// bool does with int. None and other types not listed end in the TypeError.
FieldConstPtr planValue(py::handle value, const std::string& path, Plan& plan) {
  plan.value = value;
  PyObject* p = value.ptr();
  if (PyDict_Check(p))
    return planStructure(value, path, plan);
  if (PyBool_Check(p)) {
    plan.scalarType = pvBoolean;
  } else if (py::isinstance(value, numpy().ndarray)) {
    // Returns at once, since the array planners set plan.kind themselves and must not reach the
    // scalar ending below.
    return planNumpyArray(value, path, plan);
  } else if (py::isinstance(value, numpy().generic)) {
    // Tested before Python's int, float and str, so that the dtype sets the width: np.int16(5) is
    // sent as pvShort, a plain 5 as pvLong.
    py::dtype dtype = value.attr("dtype");
    if (!scalarTypeOfDtype(dtype, &plan.scalarType))
      raise(py::reinterpret_borrow<py::object>(PyExc_TypeError),
            where(path) + "numpy " + std::string(py::str(dtype)) + " has no data type here");
  } else if (PyLong_Check(p)) {
    bool negative;
    plan.scalarType = planInt(value, path, &negative);
  } else if (PyFloat_Check(p)) {
    plan.scalarType = pvDouble;
  } else if (PyUnicode_Check(p)) {
    plan.scalarType = pvString;
  } else if (PyBytes_Check(p) || PyByteArray_Check(p)) {
    // Bytes travel as an array of pvUByte: b"abc" becomes three elements. frombuffer makes a view,
    // so nothing is copied until fill.
    plan.keep = numpy().module.attr("frombuffer")(value, numpy().scalarTypes[pvUByte]);
    return planNumpyArray(plan.keep, path, plan);
  } else if (PyList_Check(p) || PyTuple_Check(p)) {
    return planList(value, path, plan);
  } else {
    raise(py::reinterpret_borrow<py::object>(PyExc_TypeError),
          where(path) + "cannot send a value of type " + typeName(value));
  }
  plan.kind = Plan::scalarValue;
  return getFieldCreate()->createScalar(plan.scalarType);
}

// One Python value as T; the plan already checked that it fits.
template <typename T>
T element(py::handle value) {
  if constexpr (std::is_same<T, bool>::value) {
    // Truth testing serves Python's bool and numpy's bool_ alike.
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0)
      throw py::error_already_set();
    return truth != 0;
  } else if constexpr (std::is_same<T, std::string>::value) {
    // The explicit size keeps embedded NUL characters. The text belongs to the str object, so it
    // is copied; a str with lone surrogates cannot be encoded and throws here.
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text)
      throw py::error_already_set();
    return std::string(text, static_cast<size_t>(size));
  } else if constexpr (std::is_integral<T>::value) {
    py::object asInt = PyLong_Check(value.ptr())
                           ? py::reinterpret_borrow<py::object>(value)
                           : py::object(py::int_(py::reinterpret_borrow<py::object>(value)));
    // There is no error check because the range is already known. A type narrower than 64 bits
    // comes only from a numpy scalar of that width, and planList refuses negative numbers in a
    // pvULong list.
    if constexpr (std::is_signed<T>::value)
      return static_cast<T>(PyLong_AsLongLong(asInt.ptr()));
    else
      return static_cast<T>(PyLong_AsUnsignedLongLong(asInt.ptr()));
  } else {
    // Also accepts ints, which is how the 1 in [1, 2.5] becomes 1.0.
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred())
      throw py::error_already_set();
    return static_cast<T>(d);
  }
}

// Second pass: writes the values into the field made from the same plan. The static casts rely on
// that match, so a type chosen in the plan must be the one given to the field creator.
void fill(const PVFieldPtr& field, const Plan& plan) {
  switch (plan.kind) {
    case Plan::structureValue: {
      auto& structure = static_cast<PVStructure&>(*field);
      const PVFieldPtrArray& fields = structure.getPVFields();
      for (size_t i = 0; i < fields.size(); ++i)
        fill(fields[i], plan.children[i]);
      return;
    }
    case Plan::scalarValue:
      // The visitor calls the lambda with a tag whose type member is the C++ type for scalarType,
      // so one body serves all the scalar types.
      detail::visitScalarType(plan.scalarType, [&](auto tag) {
        typedef typename decltype(tag)::type T;
        static_cast<PVScalarValue<T>&>(*field).put(element<T>(plan.value));
      });
      return;
    case Plan::listArray:
      detail::visitScalarType(plan.scalarType, [&](auto tag) {
        typedef typename decltype(tag)::type T;
        py::sequence seq = py::reinterpret_borrow<py::sequence>(plan.value);
        std::vector<T> values;
        values.reserve(seq.size());
        for (size_t i = 0; i < seq.size(); ++i)
          values.push_back(element<T>(seq[i]));
        static_cast<PVValueArray<T>&>(*field).replace(std::move(values));
      });
      return;
    case Plan::numpyArray:
      detail::visitScalarType(plan.scalarType, [&](auto tag) {
        typedef typename decltype(tag)::type T;
        py::array array = py::reinterpret_borrow<py::array>(plan.value);
        std::vector<T> values;
        // numpy stores strings as fixed-width blocks of code points, not UTF-8, so they go through
        // Python str objects and element.
        if constexpr (std::is_same<T, std::string>::value) {
          py::list list = array.attr("tolist")();
          values.reserve(list.size());
          for (auto e : list)
            values.push_back(element<T>(e));
        } else if constexpr (std::is_same<T, bool>::value) {
          // numpy keeps a bool in one byte; the data library packs them, so one by one.
          const auto* bytes = static_cast<const unsigned char*>(array.data());
          values.reserve(array.size());
          for (py::ssize_t i = 0; i < array.size(); ++i)
            values.push_back(bytes[i] != 0);
        } else {
          // Reading the block as T is valid only because planNumpyArray made it contiguous and in
          // native byte order, with an item size equal to that of T.
          const T* data = static_cast<const T*>(array.data());
          values.assign(data, data + array.size());
        }
        static_cast<PVValueArray<T>&>(*field).replace(std::move(values));
      });
      return;
  }
}

// int64 and double become plain int and float, which planValue maps back to pvLong and pvDouble.
// The other numeric types, uint64 included, become numpy scalars, whose dtype brings back the same
// type when they are sent on.
py::object scalarToPython(const PVScalar& scalar) {
  const ScalarType type = scalar.getScalarType();
  return detail::visitScalarType(type, [&](auto tag) -> py::object {
    typedef typename decltype(tag)::type T;
    const T v = static_cast<const PVScalarValue<T>&>(scalar).get();
    if constexpr (std::is_same<T, bool>::value) {
      return py::bool_(v);
    } else if constexpr (std::is_same<T, std::string>::value) {
      // With "replace", bytes that are not valid UTF-8 turn into U+FFFD, so a malformed string
      // from a peer does not make the whole reply fail.
      PyObject* s = PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
      if (!s)
        throw py::error_already_set();
      return py::reinterpret_steal<py::object>(s);
    } else if constexpr (std::is_same<T, int64_t>::value) {
      return py::int_(v);
    } else if constexpr (std::is_same<T, double>::value) {
      return py::float_(v);
    } else if constexpr (std::is_floating_point<T>::value) {
      return numpy().scalarTypes[type](static_cast<double>(v));
    } else {
      // The narrower widths come back as numpy scalars of their own type, so that a value
      // sent on keeps its width.
      return numpy().scalarTypes[type](py::int_(v));
    }
  });
}

// Strings come out as a list and booleans as a copied array; the other types come out as a numpy
// view of the field's vector.
py::object arrayToPython(const std::shared_ptr<PVArray>& array) {
  const ScalarType type = array->getElementType();
  return detail::visitScalarType(type, [&](auto tag) -> py::object {
    typedef typename decltype(tag)::type T;
    auto typed = std::static_pointer_cast<PVValueArray<T>>(array);
    const std::vector<T>& values = typed->get();
    if constexpr (std::is_same<T, std::string>::value) {
      py::list list(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        PyObject* s = PyUnicode_DecodeUTF8(values[i].data(),
                                           static_cast<Py_ssize_t>(values[i].size()), "replace");
        if (!s)
          throw py::error_already_set();
        // Takes over the reference to s, so s is not released here. The macro does not free what
        // was in the slot, which is right only because the list is new and its slots are still
        // empty.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), s);
      }
      return std::move(list);
    } else if constexpr (std::is_same<T, bool>::value) {
      // std::vector<bool> has no array of bool that numpy could point to, so the elements are
      // copied out.
      py::array_t<bool> result(static_cast<py::ssize_t>(values.size()));
      bool* out = result.mutable_data();
      for (size_t i = 0; i < values.size(); ++i)
        out[i] = values[i];
      return std::move(result);
    } else {
      // An empty vector may have a null data pointer, so there is nothing to view.
      if (values.empty())
        return py::array_t<T>(0);
      // The array owns the vector through the capsule: no copy.
      auto* owner = new std::shared_ptr<PVValueArray<T>>(typed);
      // The heap-allocated shared_ptr keeps the field, and with it the vector, alive. numpy drops
      // the capsule with the last array or slice that uses the memory, and the deleter then gives
      // up that share.
      py::capsule base(owner,
                       [](void* p) { delete static_cast<std::shared_ptr<PVValueArray<T>>*>(p); });
      // Passing a base makes pybind11 wrap the pointer instead of copying. The array is writable,
      // so a change made in Python shows in the structure; the view holds only while the vector
      // keeps its buffer.
      return py::array_t<T>({static_cast<py::ssize_t>(values.size())}, {sizeof(T)},
                            const_cast<T*>(values.data()), base);
    }
  });
}

py::object fieldToPython(const PVFieldPtr& field) {
  // Scalars and arrays return from the switch; a structure leaves it and is built below.
  switch (field->getField()->getType()) {
    case scalar:
      return scalarToPython(static_cast<const PVScalar&>(*field));
    case scalarArray:
      return arrayToPython(std::static_pointer_cast<PVArray>(field));
    case structure:
      break;
  }
  py::dict dict;
  // Recurses into nested structures. A dict keeps insertion order, so the fields stay in the
  // structure's order, also when the dict is sent on.
  for (const PVFieldPtr& sub : static_cast<const PVStructure&>(*field).getPVFields())
    dict[py::str(sub->getFieldName())] = fieldToPython(sub);
  return std::move(dict);
}

}  // namespace

void initValues() {
  numpy();
}

PVStructurePtr fromPython(py::handle value) {
  if (!PyDict_Check(value.ptr()))
    raise(py::reinterpret_borrow<py::object>(PyExc_TypeError),
          "the argument must be a dict, not " + typeName(value));
  Plan plan;
  // The cast holds because value was checked to be a dict, for which planValue returns what
  // planStructure made. The empty path marks the top level.
  StructureConstPtr structure =
      std::static_pointer_cast<const Structure>(planValue(value, std::string(), plan));
  auto result = std::make_shared<PVStructure>(structure);
  // The plan's borrowed handles are still valid here, because the caller holds value and plan
  // lives until the return.
  fill(result, plan);
  return result;
}

py::object toPython(const PVStructurePtr& structure) {
  if (!structure)
    return py::none();
  return fieldToPython(structure);
}

}  // namespace vendralpy
