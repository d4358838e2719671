// Python exceptions raised by the module's own code.
#pragma once

#include <string>
#include <string_view>

#include "log/log.hpp"
#include "python/py_api.hpp"

namespace tevo::py {

// A broken invariant inside a synchronous call: derived from BaseException so that ordinary
// `except Exception` handlers do not hide it.
PyObject* internal_error_type();
// A broken invariant inside an awaitable's body: the future fails with this (an Exception).
PyObject* task_error_type();

// Each sets the Python error and returns nullptr, for `return raise_...;` in slot functions. The
// message is made of pieces as a log record's is.
std::nullptr_t raise_text(PyObject* type, std::string_view text);
template <class... Pieces>
std::nullptr_t raise(PyObject* type, const Pieces&... pieces) {
  return raise_text(type, log::concat(pieces...));
}
template <class... Pieces>
std::nullptr_t raise_internal(const Pieces&... pieces) {
  return raise_text(internal_error_type(), log::concat(pieces...));
}

// The name and the qualified name of a type, "?" when it cannot be read.
std::string type_name(PyTypeObject* type);
std::string type_qualname(PyTypeObject* type);

// TypeError "'<qualified name of o's type>' object cannot be converted to '<expected>'", the text of
// every conversion that fails on the object's type.
std::nullptr_t raise_cannot_convert(PyObject* o, std::string_view expected);

// After a CPython call failed: makes sure an exception is set (SystemError when the call set none).
std::nullptr_t fail_from_python();

// The message of the pending exception as "Type: text" without clearing it; for failure texts.
std::string pending_error_text();

}  // namespace tevo::py
