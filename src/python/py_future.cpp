#include "python/py_future.hpp"

#include <cxxabi.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "python/py_boundary.hpp"
#include "python/py_deliver.hpp"
#include "python/py_errors.hpp"
#include "python/py_gil.hpp"
#include "python/py_loop_waker.hpp"
#include "python/py_ref.hpp"
#include "runtime/runtime.hpp"

namespace tevo::py {
namespace {

// One awaitable call. Its Python references are only touched under the interpreter lock and are
// released by the completion; the rest may die on any thread.
struct pending_call {
  explicit pending_call(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
  asio::strand<asio::any_io_executor> strand;
  // The body's records and deliveries, then its completion: in this order into Python.
  lane_ptr lane = new_lane();
  asio::cancellation_signal signal;
  // The loop's waker, when it has one: the completion goes straight to the loop's thread.
  waker_ptr waker;
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  // The future's done callback that cancels the body; none when the body ended in its first step.
  PyObject* on_done = nullptr;
  // The loop's thread, which runs the body's first step while `starting`.
  const std::thread::id starter = std::this_thread::get_id();
  std::atomic<bool> starting{true};
  // Set on the starter's thread: the body ended in its first step, its completion waits for the
  // call's end.
  bool ended_here = false;
};

// Method names, interned once: no lookup makes a string.
struct method_names {
  PyObject* create_future = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* remove_done_callback = nullptr;
  PyObject* done = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* cancel = nullptr;
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* run = nullptr;
};

struct python_callables {
  PyObject* get_running_loop = nullptr;
  PyObject* copy_context = nullptr;
  PyObject* future_type = nullptr;          // asyncio.Future
  PyObject* base_create_future = nullptr;  // asyncio.BaseEventLoop.create_future
  PyObject* deliver = nullptr;    // deliver(future, mode, value, on_done)
  PyObject* call_soon_kwnames = nullptr;  // ("context",)
  method_names names;
};

PyObject* import_attr(const char* module, const char* name) {
  py_ref m = py_ref::steal(PyImport_ImportModule(module));
  return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

python_callables* callables();

// obj.name(args...), with the interpreter lock; a new reference or nullptr with the error set.
template <class... Args>
PyObject* call_method(PyObject* name, PyObject* obj, Args... args) {
  // The leading slot may be used by the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
  PyObject* stack[] = {nullptr, obj, args...};
  return PyObject_VectorcallMethod(name, stack + 1, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}

enum delivery_mode : long { set_result = 0, set_exception = 1, cancel = 2 };

// On the loop's thread: sets the future's outcome unless it is already done (cancelled). The done
// callback goes first: a future that completes needs no loop turn to learn it was not cancelled.
PyObject* deliver(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) return raise_internal("deliver takes four arguments");
  const method_names& n = callables()->names;
  PyObject* future = args[0];
  py_ref done = py_ref::steal(call_method(n.done, future));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
  if (args[3] != Py_None) {
    py_ref removed = py_ref::steal(call_method(n.remove_done_callback, future, args[3]));
    if (!removed) return nullptr;
  }
  switch (PyLong_AsLong(args[1])) {
    // One argument, passed as such (a tuple value must not become the argument list).
    case set_result: return call_method(n.set_result, future, args[2]);
    case set_exception: return call_method(n.set_exception, future, args[2]);
    default: return call_method(n.cancel, future);
  }
}
PyMethodDef deliver_def = {"_deliver", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(TEVO_ENTRY(deliver))),
                           METH_FASTCALL, nullptr};

bool intern_names(method_names& n) {
  struct entry {
    PyObject** slot;
    const char* text;
  };
  const entry entries[] = {{&n.create_future, "create_future"},
                           {&n.add_done_callback, "add_done_callback"},
                           {&n.remove_done_callback, "remove_done_callback"},
                           {&n.done, "done"},
                           {&n.cancelled, "cancelled"},
                           {&n.set_result, "set_result"},
                           {&n.set_exception, "set_exception"},
                           {&n.cancel, "cancel"},
                           {&n.call_soon_threadsafe, "call_soon_threadsafe"},
                           {&n.run, "run"}};
  for (const entry& e : entries)
    if (!(*e.slot = PyUnicode_InternFromString(e.text))) return false;
  return true;
}

python_callables* callables() {
  static python_callables* c = nullptr;
  if (c) return c;
  auto made = std::make_unique<python_callables>();
  made->get_running_loop = import_attr("asyncio", "get_running_loop");
  made->copy_context = import_attr("contextvars", "copy_context");
  made->future_type = import_attr("asyncio", "Future");
  py_ref base_loop = py_ref::steal(import_attr("asyncio", "BaseEventLoop"));
  made->base_create_future = base_loop ? PyObject_GetAttrString(base_loop.get(), "create_future") : nullptr;
  made->deliver = PyCFunction_New(&deliver_def, nullptr);
  made->call_soon_kwnames = Py_BuildValue("(s)", "context");
  if (!made->get_running_loop || !made->copy_context || !made->future_type || !made->base_create_future ||
      !made->deliver || !made->call_soon_kwnames || !intern_names(made->names)) {
    Py_XDECREF(made->get_running_loop);
    Py_XDECREF(made->copy_context);
    Py_XDECREF(made->future_type);
    Py_XDECREF(made->base_create_future);
    Py_XDECREF(made->deliver);
    Py_XDECREF(made->call_soon_kwnames);
    // Interned names that were made stay: the interpreter keeps them anyway.
    return nullptr;
  }
  c = made.release();  // kept for the process
  return c;
}

// A new future of `loop`, the running loop: made directly when the loop makes its futures as
// asyncio's own loops do (asyncio.Future(), which takes the running loop), saving a Python frame;
// otherwise by its own create_future.
PyObject* new_future(python_callables* c, PyObject* loop) {
  py_ref own = py_ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(loop)), c->names.create_future));
  if (!own) return nullptr;
  if (own.get() == c->base_create_future) return PyObject_CallNoArgs(c->future_type);
  return call_method(c->names.create_future, loop);
}

void destroy_weak_call(PyObject* capsule) {
  delete static_cast<std::weak_ptr<pending_call>*>(PyCapsule_GetPointer(capsule, "tevo.pending_call"));
}

// Done callback of the future, on the loop's thread: a cancelled future cancels the body.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  py_ref cancelled = py_ref::steal(call_method(callables()->names.cancelled, future));
  if (!cancelled) return nullptr;
  if (!PyObject_IsTrue(cancelled.get())) Py_RETURN_NONE;
  auto* weak = static_cast<std::weak_ptr<pending_call>*>(PyCapsule_GetPointer(capsule, "tevo.pending_call"));
  if (!weak) return nullptr;
  if (auto call = weak->lock()) {
    // The cancellation slot belongs to the body's strand: emit there.
    asio::post(call->strand, [call] { call->signal.emit(asio::cancellation_type::all); });
  }
  Py_RETURN_NONE;
}
PyMethodDef on_future_done_def = {"_on_future_done", TEVO_ENTRY(on_future_done), METH_O, nullptr};

// The exception object for what a body threw (new reference), or nullptr when the body was
// cancelled: the future is then cancelled too (it normally is already).
PyObject* exception_for(std::exception_ptr e) {
  PyObject* type = task_error_type();
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const task_exception& err) {
    text = err.what();
    if (err.which == task_exception::kind::runtime_error) type = PyExc_RuntimeError;
    if (err.which == task_exception::kind::value_error) type = PyExc_ValueError;
  } catch (const std::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return nullptr;
    text = err.what();
  } catch (const std::exception& err) {
    text = err.what();
  }
  return PyObject_CallFunction(type, "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
}

// What the future gets: its result, an exception, or cancellation.
struct outcome {
  delivery_mode mode = set_result;
  py_ref value;
};

// With the interpreter lock: the outcome of a body that threw `e` or made its result with `make`.
outcome outcome_of(std::exception_ptr e, const result_maker& make) {
  outcome out;
  if (e) {
    out.value = py_ref::steal(exception_for(e));
    out.mode = out.value ? set_exception : cancel;
  } else {
    out.value = py_ref::steal(make ? make() : PyTuple_New(0));
    if (!out.value) out.mode = set_exception;
  }
  if (!out.value && PyErr_Occurred()) out.value = py_ref::steal(PyErr_GetRaisedException());
  if (!out.value) out.value = py_ref::borrow(Py_None);
  return out;
}

// The call's references, taken for its completion (once).
struct call_refs {
  explicit call_refs(pending_call& call)
      : loop(py_ref::steal(std::exchange(call.loop, nullptr))),
        future(py_ref::steal(std::exchange(call.future, nullptr))),
        context(py_ref::steal(std::exchange(call.context, nullptr))),
        on_done(py_ref::steal(std::exchange(call.on_done, nullptr))) {}
  py_ref loop, future, context, on_done;
  PyObject* on_done_or_none() const { return on_done ? on_done.get() : Py_None; }
};

// With the interpreter lock, on a delivery thread: schedules the outcome on the loop in the call's
// context with call_soon_threadsafe.
void complete_threadsafe(const std::shared_ptr<pending_call>& call, std::exception_ptr e, const result_maker& make) {
  PyObject* saved = PyErr_GetRaisedException();
  call_refs refs(*call);
  outcome out = outcome_of(e, make);
  python_callables* c = callables();
  py_ref py_mode = py_ref::steal(PyLong_FromLong(out.mode));
  if (c && py_mode) {
    PyObject* args[] = {nullptr,           refs.loop.get(),          c->deliver,         refs.future.get(),
                        py_mode.get(),     out.value.get(),          refs.on_done_or_none(), refs.context.get()};
    py_ref handle = py_ref::steal(call_python([&] {
      return PyObject_VectorcallMethod(c->names.call_soon_threadsafe, args + 1, 6 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       c->call_soon_kwnames);
    }));
  }
  // A closed loop cannot take the result; nobody is waiting for it any more.
  PyErr_Clear();
  if (saved) PyErr_SetRaisedException(saved);
}

// On the loop's thread, as the call returns or from its waker's queue: sets the outcome in the call's
// context. A failure is left set for whoever ran it to report.
void complete_in_loop(const std::shared_ptr<pending_call>& call, std::exception_ptr e, const result_maker& make) {
  call_refs refs(*call);
  // A future cancelled meanwhile gets no result, and none is made for it: what a result takes (a
  // stream's next item) stays for the next call.
  python_callables* c = callables();
  if (!c) return;
  if (py_ref done = py_ref::steal(call_method(c->names.done, refs.future.get())); done && PyObject_IsTrue(done.get()) == 1)
    return;
  PyErr_Clear();  // not known to be done: delivered as usual, which looks again
  outcome out = outcome_of(e, make);
  py_ref py_mode = py_ref::steal(PyLong_FromLong(out.mode));
  if (!py_mode) return;
  PyObject* args[] = {nullptr,       refs.context.get(), c->deliver, refs.future.get(),
                      py_mode.get(), out.value.get(),    refs.on_done_or_none()};
  py_ref done = py_ref::steal(call_python([&] {
    return PyObject_VectorcallMethod(c->names.run, args + 1, 6 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }));
}

// Where the body ended (a worker, or the calling thread when it ended in its first step). Everything
// the body logged or delivered reaches Python before its completion, which the loop's thread runs:
// - ended in its first step with nothing in its lane: on the loop's thread as the call returns (no
//   borrow held then): the future is done when the caller gets it, and awaiting it takes no loop
//   turn;
// - otherwise through the loop's waker, with one wake-up: at once when the lane has caught up, else
//   handed on by the lane itself once it ran what the body posted before it (no Python there);
// - the thread-safe way, from a delivery thread, only for a loop that has no waker (it cannot watch
//   a descriptor, or holds no weak reference) or one that closed before it could take it: then
//   call_soon_threadsafe releases the references under the interpreter lock and reports nothing.
// Once the interpreter is shutting down the lane's Python work is skipped and the call's objects
// are left alone.
void complete(const std::shared_ptr<pending_call>& call, std::exception_ptr e, result_maker make) {
  if (call->starting.load(std::memory_order_relaxed) && std::this_thread::get_id() == call->starter &&
      lane_caught_up(call->lane)) {
    call->ended_here = true;
    after_call([call, e, make = std::move(make)] { complete_in_loop(call, e, make); });
    return;
  }
  auto threadsafe = [call, e, make] { complete_threadsafe(call, e, make); };
  if (call->waker) {
    loop_work work = [call, e, make, threadsafe](bool in_loop) {
      if (in_loop)
        complete_in_loop(call, e, make);
      else  // the loop closed meanwhile: its references are released the thread-safe way
        post_python(call->lane, threadsafe);
    };
    if (lane_caught_up(call->lane)) {
      if (hand_to_loop(call->waker, work)) return;
    } else {
      post_native(call->lane, [call, work = std::move(work), threadsafe]() mutable {
        if (!hand_to_loop(call->waker, work)) post_python(call->lane, threadsafe);
      });
      return;
    }
  }
  post_python(call->lane, std::move(threadsafe));
}

}  // namespace

PyObject* spawn_future(asio::awaitable<result_maker> body, PyObject* future_type) {
  // Exit hooks run after the gate closed: the completion could never reach Python.
  if (exit_gate_closed())
    return raise(PyExc_RuntimeError,
                 "tevo_proto_sdk cannot start an awaitable operation: the interpreter is shutting down");
  python_callables* c = callables();
  if (!c) return nullptr;
  py_ref loop = py_ref::steal(PyObject_CallNoArgs(c->get_running_loop));
  if (!loop) return nullptr;
  py_ref future;
  if (future_type) {
    py_ref kwargs = py_ref::steal(Py_BuildValue("{s:O}", "loop", loop.get()));
    py_ref no_args = py_ref::steal(PyTuple_New(0));
    if (!kwargs || !no_args) return nullptr;
    future = py_ref::steal(PyObject_Call(future_type, no_args.get(), kwargs.get()));
  } else {
    future = py_ref::steal(new_future(c, loop.get()));
  }
  if (!future) return nullptr;
  py_ref context = py_ref::steal(PyObject_CallNoArgs(c->copy_context));
  if (!context) return nullptr;

  auto call = std::make_shared<pending_call>(rt::executor());
  call->waker = waker_for(loop.get());
  call->loop = loop.release();
  call->future = py_ref::borrow(future.get()).release();
  call->context = context.release();
  // The body's first step runs here, up to its first suspension: a command that writes at once and
  // completes wakes no worker. No cancellation can reach the body before the future is returned.
  {
    start_here start(call->strand, call->lane);
    asio::co_spawn(start.executor(), std::move(body),
                   asio::bind_cancellation_slot(call->signal.slot(),
                                                [call](std::exception_ptr e, result_maker make) {
                                                  complete(call, e, std::move(make));
                                                }));
  }
  call->starting.store(false, std::memory_order_relaxed);
  // A body that ended in its first step has nothing left to cancel: no done callback to make and
  // to run. Otherwise cancelling the future cancels the body. Should that callback fail to be made
  // (no memory), the caller gets the error and the body goes on unobserved.
  if (call->ended_here) return future.release();
  auto weak = std::make_unique<std::weak_ptr<pending_call>>(call);
  py_ref capsule = py_ref::steal(PyCapsule_New(weak.get(), "tevo.pending_call", destroy_weak_call));
  if (!capsule) return nullptr;
  weak.release();  // the capsule's now
  py_ref on_done = py_ref::steal(PyCFunction_New(&on_future_done_def, capsule.get()));
  if (!on_done) return nullptr;
  // Making objects may have run Python code (a collection) and let a delivery thread complete the
  // call meanwhile: its completion took the references then. Otherwise the completion takes the
  // callback from here on (and removes it, added or not by then).
  if (!call->future) return future.release();
  call->on_done = py_ref::borrow(on_done.get()).release();
  py_ref added = py_ref::steal(call_method(c->names.add_done_callback, future.get(), on_done.get()));
  if (!added) return nullptr;
  return future.release();
}

result_maker unit_result() {
  return [] { return PyTuple_New(0); };
}

result_maker int_result(long long value) {
  return [value] { return PyLong_FromLongLong(value); };
}

result_maker bytes_result(std::string bytes) {
  return [bytes = std::move(bytes)] {
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  };
}

result_maker error_value_result(std::string text) {
  return [text = std::move(text)] {
    return PyObject_CallFunction(PyExc_RuntimeError, "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
  };
}

}  // namespace tevo::py
