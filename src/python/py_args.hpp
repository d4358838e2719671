// Argument parsing and conversion for the module's functions and methods, in the shape of
// CPython's Argument Clinic: a wrapper parses and converts, then calls an `_impl` with C++ values.
//
// Errors: a call that does not fit the signature raises TypeError worded as CPython's own; a
// conversion that fails with exactly TypeError is raised again as
// "argument '<name>': <message>"; an integer out of range raises OverflowError
// "out of range integral type conversion attempted" without that prefix.
#pragma once

#include <array>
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

// ---- declarations ------------------------------------------------------------------------------
//
// A callable is declared once, as its Python text signature under its qualified name:
//   using receive_data_decl = declared<"MessageParser.receive_data($self, data)">;
// That one text gives the signature parse_args matches against (the qualified name of the error
// texts, the parameter names, how many are required) and the table entry: name "receive_data",
// doc "receive_data($self, data)\n--\n\n". A method takes "$self" and is qualified by its class,
// anything else is not; "name=default" makes a parameter optional. A malformed declaration does
// not compile.

// Text fixed at compile time, usable as a template argument.
template <std::size_t N>
struct fixed_text {
  char text[N]{};
  constexpr fixed_text() = default;
  constexpr fixed_text(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// For declarations that share a part: fixed_text("BandPassFilter") + "(fs, fl, fu)".
template <std::size_t A, std::size_t B>
constexpr fixed_text<A + B - 1> operator+(const fixed_text<A>& a, const char (&b)[B]) {
  fixed_text<A + B - 1> out;
  for (std::size_t i = 0; i + 1 < A; ++i) out.text[i] = a.text[i];
  for (std::size_t i = 0; i < B; ++i) out.text[A - 1 + i] = b[i];
  return out;
}

namespace detail {

template <std::size_t N>
struct declaration_parts {
  std::size_t open = 0;     // where "(" is
  std::size_t name_at = 0;  // where the unqualified name starts
  char names[N]{};          // the parameter names, each ended by '\0', starting at `starts`
  std::size_t starts[N]{};
  int count = 0;
  int required = 0;
};

// Reached only for a malformed declaration: a throw is no constant expression, so it fails the build.
consteval void require(bool ok, const char* why) {
  if (!ok) throw why;
}

constexpr bool is_name_char(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <std::size_t N>
consteval declaration_parts<N> take_apart(const char (&d)[N]) {
  declaration_parts<N> p;
  const std::size_t close = N - 2;
  while (p.open < close && d[p.open] != '(') ++p.open;
  require(p.open > 0 && p.open < close && d[close] == ')', "a declaration reads name(parameters)");
  bool qualified = false;
  for (std::size_t i = 0; i < p.open; ++i) {
    if (d[i] == '.') {
      qualified = true;
      p.name_at = i + 1;
    } else {
      require(is_name_char(d[i]), "a callable name is Class.name or name");
    }
  }
  bool self = false, optional = false;
  std::size_t used = 0;
  for (std::size_t i = p.open + 1; i < close;) {
    const std::size_t from = i;
    while (i < close && d[i] != ',') ++i;
    const std::size_t to = i;
    if (i < close) {
      require(d[i + 1] == ' ', "parameters are separated by \", \"");
      i += 2;
    }
    if (to - from == 5 && d[from] == '$' && d[from + 1] == 's' && d[from + 2] == 'e' && d[from + 3] == 'l' &&
        d[from + 4] == 'f') {
      require(from == p.open + 1, "$self comes first");
      self = true;
      continue;
    }
    std::size_t eq = from;
    while (eq < to && d[eq] != '=') ++eq;
    require(eq > from, "a parameter has a name");
    for (std::size_t k = from; k < eq; ++k) require(is_name_char(d[k]), "a parameter name is an identifier");
    if (eq < to) {
      require(eq + 1 < to, "a default has a text");
      optional = true;
    } else {
      require(!optional, "a required parameter follows an optional one");
      ++p.required;
    }
    p.starts[p.count++] = used;
    for (std::size_t k = from; k < eq; ++k) p.names[used++] = d[k];
    p.names[used++] = '\0';
  }
  require(self == qualified, "a method is Class.name($self, ...), anything else is unqualified");
  return p;
}

// The first M - 1 characters: the qualified name.
template <std::size_t M, std::size_t N>
consteval fixed_text<M> head(const char (&d)[N]) {
  fixed_text<M> out;
  for (std::size_t i = 0; i + 1 < M; ++i) out.text[i] = d[i];
  return out;
}

// The text signature Python reads from a doc: the declaration without its qualifier, then "\n--\n\n".
constexpr std::size_t end_of_signature = 5;
template <std::size_t M, std::size_t N>
consteval fixed_text<M> text_signature(const char (&d)[N], std::size_t from) {
  fixed_text<M> out;
  std::size_t n = 0;
  for (std::size_t i = from; i + 1 < N; ++i) out.text[n++] = d[i];
  for (char c : {'\n', '-', '-', '\n', '\n'}) out.text[n++] = c;
  return out;
}

template <int Count, std::size_t N>
consteval std::array<const char*, Count> name_pointers(const declaration_parts<N>& p) {
  std::array<const char*, Count> out{};
  for (int i = 0; i < Count; ++i) out[i] = p.names + p.starts[i];
  return out;
}

}  // namespace detail

template <fixed_text D>
struct declared {
  static constexpr auto parts = detail::take_apart(D.text);
  static constexpr auto qualified = detail::head<parts.open + 1>(D.text);
  static constexpr auto text =
      detail::text_signature<sizeof(D.text) - parts.name_at + detail::end_of_signature>(D.text, parts.name_at);
  static constexpr auto names = detail::name_pointers<parts.count>(parts);

  static constexpr const char* name = qualified.text + parts.name_at;  // "receive_data"
  static constexpr const char* doc = text.text;                        // "receive_data($self, data)\n--\n\n"
  static constexpr signature sig{qualified.text, names.data(), parts.count, parts.required};
};

// The method-table entry of a declared callable: a method without parameters is METH_NOARGS,
// anything with parameters a vectorcall.
template <class D>
PyMethodDef method(PyCFunction f) {
  static_assert(D::sig.count == 0, "a callable with parameters is a vectorcall");
  static_assert(D::name != D::sig.callable, "a module function without parameters is function_without_arguments");
  return {D::name, f, METH_NOARGS, D::doc};
}
template <class D>
PyMethodDef method(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  static_assert(D::sig.count > 0, "a method without parameters is METH_NOARGS");
  return {D::name, as_cfunction(f), METH_FASTCALL | METH_KEYWORDS, D::doc};
}
// A callable that needs its declaration nowhere else: method<"Class.name($self)">(f).
template <fixed_text D, class F>
PyMethodDef method(F f) {
  return method<declared<D>>(f);
}

// Matches a vectorcall (METH_FASTCALL | METH_KEYWORDS) against the signature. `out` receives
// borrowed references, nullptr for an omitted optional parameter.
bool parse_args(const signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);

// Refuses any argument to a module function that takes none, naming it "name()" as for every other
// argument error (CPython's own check of a METH_NOARGS function puts the module's name in front).
bool no_arguments(const char* callable, Py_ssize_t nargs, PyObject* kwnames);

namespace detail {
template <class D, PyObject* (*F)(PyObject*, PyObject*)>
PyObject* without_arguments(PyObject* module, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments(D::sig.callable, nargs, kwnames)) return nullptr;
  return F(module, nullptr);
}
}  // namespace detail

// The table entry of a module function without parameters, `F` in the METH_NOARGS shape:
// function_without_arguments<"clear_eeg_buffer()", clear_eeg_buffer>().
template <fixed_text Decl, PyObject* (*F)(PyObject*, PyObject*)>
PyMethodDef function_without_arguments() {
  using D = declared<Decl>;
  static_assert(D::sig.count == 0 && D::name == D::sig.callable, "a module function without parameters");
  return {D::name, as_cfunction(&boundary<&detail::without_arguments<D, F>>::call), METH_FASTCALL | METH_KEYWORDS,
          D::doc};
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
