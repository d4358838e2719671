// The one place that includes Python.h: the module is built against the limited API (the level
// pyproject.toml names) so that one binary serves every later CPython.
#pragma once

#ifndef Py_LIMITED_API
#error "Py_LIMITED_API comes from the build (CMake's USE_SABI, from wheel.py-api in pyproject.toml)"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
