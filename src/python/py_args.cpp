/*
 * Matches vectorcall arguments to named parameter slots and converts those slots to C++ values.
 * parse_args fills a fixed array by position and keyword name. Each to_* converter then reads one
 * slot, and on a TypeError it calls prefix_argument_error, which rebuilds the exception with the
 * argument's name in front. Sequences of doubles try a raw float64 buffer before converting item
 * by item. Integers go through `__index__` and are checked against the target type's range.
 */
#include "python/py_args.hpp"

#include <bit>
#include <cstring>
#include <exception>
#include <string_view>

// Conversions that may run Python code of the caller's objects (__float__, __index__, a
// sequence's items) go through call_python: a thread ended there must not release references.
namespace tevo::py {
namespace {

// For example, plural(2, "argument") gives "2 arguments", and plural(1, "argument") gives "1
// argument".
std::string plural(int n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The length comes from CPython rather than from a terminator, so embedded NUL characters are
// kept.
bool utf8(PyObject* str, std::string& out) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (!s) return false;
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

// Raises the cannot-convert TypeError and then prefixes it with the argument name. It always
// returns false, so a caller can return its result directly.
bool conversion_error(PyObject* o, const char* name, const char* expected) {
  raise_cannot_convert(o, expected);
  prefix_argument_error(name);
  return false;
}

bool overflow() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

}  // namespace

// Every slot starts as nullptr, so a slot still null afterwards is an omitted parameter. In the
// vectorcall layout, the keyword values follow the positional ones, so keyword k's value is
// args[nargs + k].
bool parse_args(const signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  const std::string callable = std::string(sig.callable) + "()";
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  // For example, with count 2 and nargs 3 the message is "f() takes 2 positional arguments but 3
  // were given".
  if (nargs > sig.count) {
    std::string msg = callable + " takes " + plural(sig.count, "positional argument") + " but " +
                      std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    raise(PyExc_TypeError, msg);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    std::string kname;
    if (!key || !utf8(key, kname)) return false;
    int index = -1;
    for (int i = 0; i < sig.count; ++i)
      if (kname == sig.names[i]) index = i;
    if (index < 0) {
      raise(PyExc_TypeError, callable, " got an unexpected keyword argument '", kname, "'");
      return false;
    }
    // A keyword whose slot was already filled by a positional argument, or by an earlier keyword,
    // is refused.
    if (out[index]) {
      raise(PyExc_TypeError, callable, " got multiple values for argument '", kname, "'");
      return false;
    }
    out[index] = args[nargs + k];
  }
  std::vector<const char*> missing;
  // Only the first `required` slots must be filled. Optional slots that were omitted stay nullptr
  // for the wrapper to treat as a default.
  for (int i = 0; i < sig.required; ++i)
    if (!out[i]) missing.push_back(sig.names[i]);
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      // The list is joined as "'a'", "'a' and 'b'", or "'a', 'b', and 'c'" for one, two, or three
      // missing names.
      if (i > 0) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      list += std::string("'") + missing[i] + "'";
    }
    raise(PyExc_TypeError, callable, " missing ",
          plural(static_cast<int>(missing.size()), "required positional argument"), ": ", list);
    return false;
  }
  return true;
}

bool no_arguments(const char* callable, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames && PyTuple_Size(kwnames) > 0) {
    raise(PyExc_TypeError, callable, "() takes no keyword arguments");
    return false;
  }
  if (nargs > 0) {
    raise(PyExc_TypeError, callable, "() takes no arguments (", std::to_string(nargs), " given)");
    return false;
  }
  return true;
}

// Flattens the tuple-and-dict call form into the vectorcall layout. Positional items come first,
// followed by the dict's values in PyDict_Next order, while their keys go into a new tuple in that
// same order. The values are borrowed from the caller's tuple and dict.
bool parse_args(const signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = PyTuple_Size(args);
  if (nargs < 0) return false;
  std::vector<PyObject*> flat;
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GetItem(args, i));
  py_ref kwnames;
  if (kwargs && PyDict_Size(kwargs) > 0) {
    kwnames = py_ref::steal(PyTuple_New(PyDict_Size(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      // PyTuple_SetItem takes over one reference, so the key is incremented first and the dict
      // keeps its own reference.
      PyTuple_SetItem(kwnames.get(), i++, key);
      flat.push_back(value);
    }
  }
  return parse_args(sig, flat.data(), nargs, kwnames.get(), out);
}

void prefix_argument_error(const char* name) {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) {
    fail_from_python();
    return;
  }
  // Only an exception whose type is exactly TypeError is reworded, because subclasses fail the
  // identity test. Anything else is put back unchanged.
  if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_SetRaisedException(exc);
    return;
  }
  py_ref first = py_ref::steal(exc);
  py_ref text = py_ref::steal(PyObject_Str(exc));
  // If str() of the original exception fails, its message is taken as "?" and the error is
  // cleared.
  std::string message(1, '?');
  if (!text || !utf8(text.get(), message)) PyErr_Clear();
  const std::string prefixed = log::concat("argument '", name, "': ", message);
  py_ref replaced = py_ref::steal(PyObject_CallFunction(PyExc_TypeError, "s#", prefixed.data(),
                                                        static_cast<Py_ssize_t>(prefixed.size())));
  if (!replaced) return;
  if (PyObject* cause = PyException_GetCause(exc)) PyException_SetCause(replaced.get(), cause);  // steals
  PyErr_SetObject(PyExc_TypeError, replaced.get());
}

bool to_string(PyObject* o, const char* name, std::string& out) {
  if (!PyUnicode_Check(o)) return conversion_error(o, name, "str");
  if (utf8(o, out)) return true;
  prefix_argument_error(name);
  return false;
}

bool to_bytes(PyObject* o, const char* name, std::span<const std::uint8_t>& out) {
  if (!PyBytes_Check(o)) return conversion_error(o, name, "bytes");
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return false;
  out = std::span(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n));
  return true;
}

bool to_bool(PyObject* o, const char* name, bool& out) {
  // Only real bool objects are accepted, so 0, 1 or None raise a TypeError.
  if (!PyBool_Check(o)) return conversion_error(o, name, "bool");
  out = (o == Py_True);
  return true;
}

bool to_double(PyObject* o, const char* name, double& out) {
  out = call_python([&] { return PyFloat_AsDouble(o); });  // may run __float__
  // A return of -1.0 can be a genuine value, so failure is detected only by a pending error.
  if (out == -1.0 && PyErr_Occurred()) {
    prefix_argument_error(name);
    return false;
  }
  return true;
}

namespace {

// A one-dimensional buffer of native float64 (a numpy array of float64, array('d'), a memoryview of
// them) is read directly instead of one Python float per element. Anything else (other item types,
// more dimensions, the other byte order, an export that fails) is left to the element path, so
// results and errors stay those of converting element by element. Returns whether it read `o`.
bool read_float64_buffer(PyObject* o, std::vector<double>& out) {
  // PyBUF_RECORDS_RO requests format, shape and strides. A missing format means unsigned bytes
  // ("B").
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) < 0) {
    PyErr_Clear();  // the element path reports what is wrong with the object, if anything
    return false;
  }
  struct release {
    Py_buffer* v;
    ~release() { PyBuffer_Release(v); }
  } released{&view};
  constexpr char native = std::endian::native == std::endian::little ? '<' : '>';
  const std::string_view format = view.format ? view.format : "B";
  // "d", "@d", "=d" and the native explicit prefix are accepted. On a little-endian machine "<d"
  // is accepted, while ">d" falls through to the element path.
  const bool float64 = format == "d" || (format.size() == 2 && format[1] == 'd' &&
                                         (format[0] == '@' || format[0] == '=' || format[0] == native));
  if (view.ndim != 1 || view.itemsize != 8 || !float64) return false;
  const auto n = static_cast<std::size_t>(view.shape[0]);
  // Null strides mean a contiguous layout. Otherwise, for example with every second element of a
  // float64 array (stride 16), values are copied one at a time and `at` advances by the stride.
  const Py_ssize_t stride = view.strides ? view.strides[0] : 8;
  out.resize(n);  // the caller reserved the sequence's length
  const char* at = static_cast<const char*>(view.buf);
  if (stride == 8) {
    if (n > 0) std::memcpy(out.data(), at, n * 8);
  } else {
    for (std::size_t i = 0; i < n; ++i, at += stride) std::memcpy(&out[i], at, 8);
  }
  return true;
}

}  // namespace

bool to_double_sequence(PyObject* o, const char* name, std::vector<double>& out) {
  // A str is itself a sequence (of characters), so it is refused explicitly before the sequence
  // check.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str is not taken as a sequence of numbers");
    prefix_argument_error(name);
    return false;
  }
  if (!PySequence_Check(o)) return conversion_error(o, name, "Sequence");
  Py_ssize_t n = call_python([&] { return PySequence_Size(o); });
  if (n < 0) {
    prefix_argument_error(name);
    return false;
  }
  // The vector is cleared so that a partially filled result from an earlier use does not mix with
  // this one. The reserve uses the size the sequence reports.
  out.clear();
  try {
    out.reserve(static_cast<std::size_t>(n));
  } catch (const std::exception&) {  // a length no memory can hold (a sequence may claim any)
    PyErr_NoMemory();
    return false;
  }
  if (read_float64_buffer(o, out)) return true;
  auto take = [&](PyObject* item) {
    double v = call_python([&] { return PyFloat_AsDouble(item); });
    if (v == -1.0 && PyErr_Occurred()) {
      prefix_argument_error(name);
      return false;
    }
    out.push_back(v);
    return true;
  };
  // Lists and tuples hand out their items directly; any other sequence through its protocol. A
  // list item is held while it converts: its __float__ may change the list.
  if (PyList_Check(o)) {
    // The list's size is read again on each pass because a `__float__` may shrink the list. The
    // borrowed item keeps a reference so it survives being removed during its own conversion.
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i)
      if (!take(py_ref::borrow(PyList_GetItem(o, i)).get())) return false;
    return true;
  }
  if (PyTuple_Check(o)) {
    // A tuple cannot change length, so the precomputed n and the borrowed items stay valid
    // throughout.
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!take(PyTuple_GetItem(o, i))) return false;
    return true;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    py_ref item = py_ref::steal(call_python([&] { return PySequence_GetItem(o, i); }));
    if (!item) {
      prefix_argument_error(name);
      return false;
    }
    if (!take(item.get())) return false;
  }
  return true;
}

namespace detail {

// Examples for uint8 (hi 255): 300 is within long long but above hi, so it raises OverflowError,
// and -1 for any unsigned type also raises OverflowError. For uint64, 2**64-1 overflows long long
// upward and is then read as unsigned, where it fits hi.
bool to_integer(PyObject* o, const char* name, long long lo, unsigned long long hi, long long& s,
                unsigned long long& u, bool is_signed) {
  py_ref index = py_ref::steal(call_python([&] { return PyNumber_Index(o); }));
  if (!index) {
    prefix_argument_error(name);
    return false;
  }
  int overflowed = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflowed);
  // A conversion error left pending here is returned without the argument-name prefix.
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflowed < 0) return overflow();
  if (overflowed > 0) {
    if (is_signed) return overflow();
    unsigned long long big = PyLong_AsUnsignedLongLong(index.get());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return overflow();
    }
    if (big > hi) return overflow();
    u = big;
    return true;
  }
  if (is_signed) {
    // The test v > 0 comes before the unsigned cast, so a negative value is never reinterpreted as
    // a huge unsigned number. Negative values are checked against lo instead.
    if (v < lo || (v > 0 && static_cast<unsigned long long>(v) > hi)) return overflow();
    s = v;
  } else {
    if (v < 0 || static_cast<unsigned long long>(v) > hi) return overflow();
    u = static_cast<unsigned long long>(v);
  }
  return true;
}

}  // namespace detail

}  // namespace tevo::py
