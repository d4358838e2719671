// The boundary between CPython and the module: every method, function, getter and slot of the
// module's tables is entered through TEVO_ENTRY(f), never directly.
//
// What the boundary guarantees:
// - No C++ exception crosses into CPython: std::bad_alloc becomes MemoryError, any other escaping
//   exception the module's internal error. Only CPython's forced unwind of an ending thread passes.
// - No Python code runs while a module object is borrowed: log records produced on this thread
//   during the call are held back and delivered, in order, when the outermost call returns (its
//   borrows are released by then).
// - A KeyboardInterrupt or SystemExit raised by a logging handler while those records are
//   delivered reaches the caller in place of the call's result; the records after it are dropped.
//
//     PyMethodDef defs[] = {method<receive_data_decl>(TEVO_ENTRY(receive_data)), ...};
#pragma once

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "python/py_api.hpp"

namespace tevo::py {

// True while this thread is inside a call of the module (records are being held back).
bool in_module_call() noexcept;

// Inside a module call, with the interpreter lock: runs `work` when the outermost call ends,
// after its held-back records, once no borrow is held. What it leaves pending goes to the
// unraisable hook.
void after_call(std::function<void()> work);

namespace detail {

void raise_no_memory() noexcept;
void raise_escaped(const char* what) noexcept;

// Opens a call on this thread; closing the outermost call delivers the held-back records.
class call_scope {
 public:
  call_scope() noexcept;
  ~call_scope();  // on an unwind only: no Python
  call_scope(const call_scope&) = delete;
  call_scope& operator=(const call_scope&) = delete;

  // Ends the call: false when a handler's KeyboardInterrupt or SystemExit is now the pending
  // exception (replacing the call's own outcome, which becomes its context).
  bool finish();

 private:
  bool open_ = true;
};

// Runs `fn`; false when it threw (the Python error is then set).
template <class Fn>
bool run_guarded(Fn&& fn) {
  try {
    fn();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    raise_no_memory();
  } catch (const std::length_error&) {  // a length beyond any container: no memory holds it
    raise_no_memory();
  } catch (const std::exception& e) {
    raise_escaped(e.what());
  } catch (...) {
    raise_escaped("unknown exception");
  }
  return false;
}

// Ends a call of a slot with no result (tp_dealloc): what cannot be raised goes to the unraisable hook.
void finish_without_result(call_scope& scope);

}  // namespace detail

template <auto F>
struct boundary;

template <class R, class... A, R (*F)(A...)>
struct boundary<F> {
  static R call(A... args) {
    detail::call_scope scope;
    if constexpr (std::is_void_v<R>) {
      if (!detail::run_guarded([&] { F(args...); })) PyErr_WriteUnraisable(nullptr);
      detail::finish_without_result(scope);
    } else {
      static_assert(std::is_pointer_v<R> || std::is_integral_v<R>, "an entry returns an object or an int");
      R result{};
      if (!detail::run_guarded([&] { result = F(args...); })) result = failed();
      if (scope.finish()) return result;
      if constexpr (std::is_pointer_v<R>) Py_XDECREF(result);
      return failed();
    }
  }

 private:
  static R failed() {
    if constexpr (std::is_pointer_v<R>)
      return nullptr;
    else
      return static_cast<R>(-1);
  }
};

}  // namespace tevo::py

// The entry point for a function (a function pointer of any slot signature).
#define TEVO_ENTRY(...) (&::tevo::py::boundary<__VA_ARGS__>::call)
