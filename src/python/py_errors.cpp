/*
 * Makes the module's two exception types, each once on first request, and helpers that set an
 * exception from message pieces, read type names for messages, and format the pending exception
 * without losing it.
 */
#include "python/py_errors.hpp"

#include <string>

#include "python/py_ref.hpp"

namespace tevo::py {
namespace {

// A failure is printed, which clears it, and the null then stays in the caller's static, so the
// type is not made again.
PyObject* make_type(const char* name, const char* doc, PyObject* base) {
  PyObject* t = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (!t) PyErr_Print();
  return t;  // kept for the process
}

// Both name getters return new references; a failed getter or UTF-8 conversion clears its error
// and yields "?", so a message being built never carries a stray exception.
std::string type_text(PyObject* (*get)(PyTypeObject*), PyTypeObject* type) {
  py_ref name = py_ref::steal(get(type));
  const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  return s;
}

}  // namespace

PyObject* internal_error_type() {
  static PyObject* type = make_type("tevo_proto_sdk.InternalError",
                                    "A broken invariant inside a call of the module.",
                                    PyExc_BaseException);
  return type;
}

PyObject* task_error_type() {
  static PyObject* type = make_type("tevo_proto_sdk.TaskError",
                                    "A broken invariant inside an awaitable operation of the module.",
                                    PyExc_Exception);
  return type;
}

// When the message string cannot be made, the error from that attempt stays set in place of
// `type`.
std::nullptr_t raise_text(PyObject* type, std::string_view text) {
  py_ref msg = py_ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (msg) PyErr_SetObject(type, msg.get());
  return nullptr;
}

std::string type_name(PyTypeObject* type) { return type_text(PyType_GetName, type); }
std::string type_qualname(PyTypeObject* type) { return type_text(PyType_GetQualName, type); }

std::nullptr_t raise_cannot_convert(PyObject* o, std::string_view expected) {
  return raise(PyExc_TypeError, "'", type_qualname(Py_TYPE(o)), "' object cannot be converted to '", expected, "'");
}

std::nullptr_t fail_from_python() {
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return nullptr;
}

// Takes the exception out first so the name and str() calls run with none pending:
// ValueError("bad") gives "ValueError: bad", and an empty str() gives just "ValueError".
std::string pending_error_text() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return {};
  std::string out;
  py_ref name = py_ref::steal(PyType_GetName(Py_TYPE(exc)));
  py_ref text = py_ref::steal(PyObject_Str(exc));
  if (name) {
    if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr)) out = s;
  }
  if (text) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n); s && n > 0) {
      out += ": ";
      out.append(s, static_cast<std::size_t>(n));
    }
  }
  // Drops whatever those calls raised, then puts the original exception back.
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  return out;
}

}  // namespace tevo::py
