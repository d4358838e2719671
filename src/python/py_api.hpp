// The one place that includes Python.h: the module is built against the limited API of 3.12 so
// that one binary serves every later CPython.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030C0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
