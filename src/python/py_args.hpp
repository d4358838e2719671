// Argument parsing and conversion for the module's functions and methods, in the shape of
// CPython's Argument Clinic: a wrapper parses and converts, then calls an `_impl` with C++ values.
//
// Errors: a call that does not fit the signature raises TypeError worded as CPython's own; a
// conversion that fails with exactly TypeError is raised again as
// "argument '<name>': <message>"; an integer out of range raises OverflowError
// "out of range integral type conversion attempted" without that prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "python/py_api.hpp"
#include "python/py_class.hpp"

namespace tevo::py {

// A METH_FASTCALL function as the PyCFunction a PyMethodDef holds.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

struct signature {
  const char* callable;        // "MessageParser.receive_data" or "get_eeg_buffer"
  const char* const* names;    // parameter names in order
  int count;
  int required;                // the first `required` parameters have no default
};

// Matches a vectorcall (METH_FASTCALL | METH_KEYWORDS) against the signature. `out` receives
// borrowed references, nullptr for an omitted optional parameter.
bool parse_args(const signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);

// Refuses any argument to a module function that takes none, naming it "name()" as for every other
// argument error (CPython's own check of a METH_NOARGS function puts the module's name in front).
bool no_arguments(const char* callable, Py_ssize_t nargs, PyObject* kwnames);

// A function's name as a template argument.
template <std::size_t N>
struct callable_name {
  constexpr callable_name(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  char text[N];
};

// A module function without arguments in the METH_FASTCALL | METH_KEYWORDS shape:
// {"clear_eeg_buffer", as_cfunction(TEVO_ENTRY(without_arguments<"clear_eeg_buffer", clear_eeg_buffer>)), ...}
template <callable_name Name, PyObject* (*F)(PyObject*, PyObject*)>
PyObject* without_arguments(PyObject* module, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments(Name.text, nargs, kwnames)) return nullptr;
  return F(module, nullptr);
}

// The same for a call with an argument tuple and a keyword dict (constructors).
bool parse_args(const signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// After a failed conversion: re-raises exactly-TypeError with the "argument '<name>': " prefix.
void prefix_argument_error(const char* name);

bool to_string(PyObject* o, const char* name, std::string& out);
// A view of the bytes object's own buffer (no copy): valid while the object is, which the caller's
// argument reference guarantees for the call.
bool to_bytes(PyObject* o, const char* name, std::span<const std::uint8_t>& out);
bool to_bool(PyObject* o, const char* name, bool& out);
bool to_double(PyObject* o, const char* name, double& out);
// Any sequence of numbers but a str.
bool to_double_sequence(PyObject* o, const char* name, std::vector<double>& out);

namespace detail {
bool to_integer(PyObject* o, const char* name, long long lo, unsigned long long hi, long long& s,
                unsigned long long& u, bool is_signed);
}

template <class I>
bool to_integer(PyObject* o, const char* name, I& out) {
  long long s = 0;
  unsigned long long u = 0;
  constexpr bool is_signed = std::numeric_limits<I>::is_signed;
  if (!detail::to_integer(o, name, static_cast<long long>(std::numeric_limits<I>::min()),
                          static_cast<unsigned long long>(std::numeric_limits<I>::max()), s, u, is_signed))
    return false;
  out = is_signed ? static_cast<I>(s) : static_cast<I>(u);
  return true;
}

// A class-typed argument read under a shared borrow.
template <class T>
shared_borrow<T> borrow_argument(PyObject* o, class_def& def, const char* name) {
  shared_borrow<T> b(o, def);
  if (!b) prefix_argument_error(name);
  return b;
}

template <class T>
exclusive_borrow<T> borrow_argument_mut(PyObject* o, class_def& def, const char* name) {
  exclusive_borrow<T> b(o, def);
  if (!b) prefix_argument_error(name);
  return b;
}

}  // namespace tevo::py
