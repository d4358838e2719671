// Python exceptions raised by the module's own code.
#pragma once

#include <string_view>

#include "python/py_api.hpp"

namespace tevo::py {

// A broken invariant inside a synchronous call: derived from BaseException so that ordinary
// `except Exception` handlers do not hide it.
PyObject* internal_error_type();
// A broken invariant inside an awaitable's body: the future fails with this (an Exception).
PyObject* task_error_type();

// Each sets the Python error and returns nullptr, for `return raise_...;` in slot functions.
std::nullptr_t raise_internal(std::string_view text);
std::nullptr_t raise(PyObject* type, std::string_view text);

// After a CPython call failed: makes sure an exception is set (SystemError when the call set none).
std::nullptr_t fail_from_python();

// The message of the pending exception as "Type: text" without clearing it; for failure texts.
std::string pending_error_text();

}  // namespace tevo::py
