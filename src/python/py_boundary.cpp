#include "python/py_boundary.hpp"

#include <utility>
#include <vector>

#include "python/py_errors.hpp"
#include "python/py_logging.hpp"

namespace tevo::py {
namespace {

// This thread's module calls: how deep they nest, and what waits for the outermost one's end.
struct call_state {
  int depth = 0;
  std::vector<std::function<void()>> after;
};
thread_local call_state t_calls;

// At the end of the outermost call: what was left for it, each with the caller's exception set aside.
void run_after_call() {
  while (!t_calls.after.empty()) {
    std::vector<std::function<void()>> works;
    works.swap(t_calls.after);
    for (auto& work : works) {
      PyObject* saved = PyErr_GetRaisedException();
      if (!detail::run_guarded(work) || PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
      PyErr_SetRaisedException(saved);
    }
  }
}

}  // namespace

bool in_module_call() noexcept { return t_calls.depth > 0; }

void after_call(std::function<void()> work) { t_calls.after.push_back(std::move(work)); }

namespace detail {

void raise_no_memory() noexcept { PyErr_NoMemory(); }

void raise_escaped(const char* what) noexcept {
  try {
    raise_internal(what);
  } catch (const std::exception&) {
    PyErr_NoMemory();  // the text itself could not be made
  }
}

call_scope::call_scope() noexcept { ++t_calls.depth; }

call_scope::~call_scope() {
  if (open_) --t_calls.depth;
}

bool call_scope::finish() {
  open_ = false;
  if (--t_calls.depth > 0) return true;  // the outermost call delivers
  PyObject* interrupt = deliver_held_records();
  run_after_call();
  if (!interrupt) return true;
  if (PyObject* own = PyErr_GetRaisedException()) PyException_SetContext(interrupt, own);  // steals `own`
  PyErr_SetRaisedException(interrupt);
  return false;
}

void finish_without_result(call_scope& scope) {
  PyObject* saved = PyErr_GetRaisedException();  // an exception the slot's caller had pending
  if (!scope.finish()) PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(saved);
}

}  // namespace detail
}  // namespace tevo::py
