#include "python/py_logging.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "python/py_api.hpp"
#include "python/py_boundary.hpp"
#include "python/py_deliver.hpp"
#include "python/py_errors.hpp"
#include "python/py_gil.hpp"
#include "python/py_ref.hpp"

namespace tevo::py {
namespace {

using log::level;

constexpr level fallback_filter = level::debug;

int python_level(level lvl) {
  switch (lvl) {
    case level::error: return 40;
    case level::warning: return 30;
    case level::info: return 20;
    case level::debug: return 10;
    case level::trace: return 5;
    case level::off: break;
  }
  return 0;
}

std::string logger_name(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

// A record kept until it can be delivered.
struct held_record {
  level lvl;
  std::string target;
  std::string file;
  std::uint32_t line;
  std::string message;
};

// Records held back during the current module call of this thread.
thread_local std::vector<held_record> t_held;

bool is_interrupt(PyObject* exc) {
  return PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt) ||
         PyErr_GivenExceptionMatches(exc, PyExc_SystemExit);
}

PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

class python_logging final : public log::backend {
 public:
  bool accepts(level lvl, std::string_view target) const noexcept override {
    if (lvl > fallback_filter) return false;
    const entry* e = find(target);
    return !e || lvl <= e->cached;
  }

  void deliver(const log::record& rec) noexcept override {
    try {
      held_record held{rec.lvl, std::string(rec.target), std::string(rec.file), rec.line, std::string(rec.message)};
      // A coroutine's first step run inline by a call logs to the coroutine's lane: its records
      // stay in order with those of its later steps on the runtime.
      if (in_module_call() && !lane_takes_call_records()) {
        t_held.push_back(std::move(held));
        return;
      }
      post_python([this, held = std::move(held)] {
        if (PyObject* interrupt = deliver_now(held)) {
          PyErr_SetRaisedException(interrupt);  // no caller to take it here
          PyErr_WriteUnraisable(logging_module);
        }
      });
    } catch (const std::exception&) {
      // No memory for the record's copy: the record is dropped.
    }
  }

  // With the interpreter lock held. An exception pending before is set aside and restored. A
  // KeyboardInterrupt or SystemExit from a handler is returned (new reference); any other failure
  // goes to the unraisable hook: logging never surfaces as an exception of the call that logged.
  PyObject* deliver_now(const held_record& rec) {
    PyObject* pending = PyErr_GetRaisedException();
    try {
      deliver_locked(rec);
    } catch (const std::exception&) {  // no memory for the record's texts
      PyErr_NoMemory();
    }
    PyObject* interrupt = nullptr;
    if (PyErr_Occurred()) {
      PyObject* failure = PyErr_GetRaisedException();
      if (is_interrupt(failure)) {
        interrupt = failure;
      } else {
        PyErr_SetRaisedException(failure);
        PyErr_WriteUnraisable(logging_module);
      }
    }
    if (pending) PyErr_SetRaisedException(pending);
    return interrupt;
  }

  PyObject* logging_module = nullptr;  // kept for the process

 private:
  struct entry {
    std::string target;
    PyObject* logger;  // kept for the process
    level cached;
  };
  // Replaced as a whole (under the interpreter lock) when an entry is added; readers take no
  // lock. Old tables are never freed since a reader may still be looking at one; there is one
  // per target at most.
  struct table {
    std::vector<entry> entries;
  };

  const entry* find(std::string_view target) const noexcept {
    const table* t = cache_.load(std::memory_order_acquire);
    for (const entry& e : t->entries)
      if (e.target == target) return &e;
    return nullptr;
  }

  void deliver_locked(const held_record& rec) {
    const entry* cached = find(rec.target);
    if (cached && rec.lvl > cached->cached) return;
    const std::string name = logger_name(rec.target);
    const int levelno = python_level(rec.lvl);

    py_ref logger = cached ? py_ref::borrow(cached->logger)
                           : py_ref::steal(call_python([&] {
                               return PyObject_CallMethod(logging_module, "getLogger", "s#", name.data(),
                                                          static_cast<Py_ssize_t>(name.size()));
                             }));
    if (!logger) return;
    py_ref enabled =
        py_ref::steal(call_python([&] { return PyObject_CallMethod(logger.get(), "isEnabledFor", "i", levelno); }));
    if (!enabled) return;
    int is_enabled = PyObject_IsTrue(enabled.get());
    if (is_enabled < 0) return;
    if (is_enabled) {
      py_ref py_name = py_ref::steal(text(name));
      py_ref file = py_ref::steal(text(rec.file));
      py_ref msg = py_ref::steal(text(rec.message));
      py_ref args = py_ref::steal(PyTuple_New(0));
      if (!py_name || !file || !msg || !args) return;
      py_ref record = py_ref::steal(call_python([&] {
        return PyObject_CallMethod(logger.get(), "makeRecord", "OiOiOOO", py_name.get(), levelno, file.get(),
                                   static_cast<int>(rec.line), msg.get(), args.get(), Py_None);
      }));
      if (!record) return;
      py_ref handle = py_ref::steal(PyUnicode_FromString("handle"));
      if (!handle) return;
      py_ref handled = py_ref::steal(
          call_python([&] { return PyObject_CallMethodObjArgs(logger.get(), handle.get(), record.get(), nullptr); }));
      if (!handled) return;
    }
    if (!cached) remember(rec.target, std::move(logger));
  }

  void remember(std::string_view target, py_ref logger) {
    level most_verbose = level::off;
    for (level lvl : {level::trace, level::debug, level::info, level::warning, level::error}) {
      py_ref on = py_ref::steal(
          call_python([&] { return PyObject_CallMethod(logger.get(), "isEnabledFor", "i", python_level(lvl)); }));
      int yes = on ? PyObject_IsTrue(on.get()) : -1;
      if (yes < 0) {
        most_verbose = level::trace;  // the failure stays pending and is reported by deliver()
        break;
      }
      if (yes) {
        most_verbose = lvl;
        break;
      }
    }
    const table* old = cache_.load(std::memory_order_acquire);
    for (const entry& e : old->entries)
      if (e.target == target) return;  // added by a record delivered meanwhile
    auto* next = new table(*old);
    next->entries.push_back(entry{std::string(target), logger.release(), most_verbose});
    cache_.store(next, std::memory_order_release);
  }

  std::atomic<const table*> cache_{new table};
};

python_logging* bridge() {
  static auto* b = new python_logging;  // installed for the process, never removed
  return b;
}

}  // namespace

PyObject* deliver_held_records() {
  if (t_held.empty()) return nullptr;
  std::vector<held_record> records;
  records.swap(t_held);  // records of calls made by the handlers are theirs to deliver
  for (const held_record& rec : records)
    if (PyObject* interrupt = bridge()->deliver_now(rec)) return interrupt;
  return nullptr;
}

bool install_logging_bridge() {
  python_logging* b = bridge();
  if (log::installed_backend() == b) return true;  // installed by an earlier, failed import
  if (!b->logging_module) {
    PyObject* logging = PyImport_ImportModule("logging");
    if (!logging) {
      std::string why = pending_error_text();
      PyErr_Clear();
      raise_internal("Failed to initialize python logging: ", why);
      return false;
    }
    b->logging_module = logging;
  }
  if (!install_exit_gate()) return false;
  if (!log::install_backend(b)) {
    raise_internal("Failed to initialize python logging: a logging backend is already installed");
    return false;
  }
  log::set_max_level(level::debug);
  return true;
}

}  // namespace tevo::py
