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
  // The loop's thread, which runs the body's first step while `starting`.
  const std::thread::id starter = std::this_thread::get_id();
  std::atomic<bool> starting{true};
};

struct python_callables {
  PyObject* get_running_loop = nullptr;
  PyObject* copy_context = nullptr;
  PyObject* deliver = nullptr;    // deliver(future, is_error, value)
  PyObject* call_soon_kwnames = nullptr;  // ("context",)
};

PyObject* import_attr(const char* module, const char* name) {
  py_ref m = py_ref::steal(PyImport_ImportModule(module));
  return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

enum delivery_mode : long { set_result = 0, set_exception = 1, cancel = 2 };

// On the loop's thread: sets the future's outcome unless it is already done (cancelled).
PyObject* deliver(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return raise_internal("deliver takes three arguments");
  py_ref done = py_ref::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
  const char* method = "cancel";
  switch (PyLong_AsLong(args[1])) {
    case set_result: method = "set_result"; break;
    case set_exception: method = "set_exception"; break;
    default: return PyObject_CallMethod(args[0], method, nullptr);
  }
  // One argument, passed as such (a tuple value must not become the argument list).
  py_ref name = py_ref::steal(PyUnicode_FromString(method));
  return name ? PyObject_CallMethodObjArgs(args[0], name.get(), args[2], nullptr) : nullptr;
}
PyMethodDef deliver_def = {"_deliver", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(TEVO_ENTRY(deliver))),
                           METH_FASTCALL, nullptr};

python_callables* callables() {
  static python_callables* c = nullptr;
  if (c) return c;
  auto made = std::make_unique<python_callables>();
  made->get_running_loop = import_attr("asyncio", "get_running_loop");
  made->copy_context = import_attr("contextvars", "copy_context");
  made->deliver = PyCFunction_New(&deliver_def, nullptr);
  made->call_soon_kwnames = Py_BuildValue("(s)", "context");
  if (!made->get_running_loop || !made->copy_context || !made->deliver || !made->call_soon_kwnames) {
    Py_XDECREF(made->get_running_loop);
    Py_XDECREF(made->copy_context);
    Py_XDECREF(made->deliver);
    Py_XDECREF(made->call_soon_kwnames);
    return nullptr;
  }
  c = made.release();  // kept for the process
  return c;
}

void destroy_weak_call(PyObject* capsule) {
  delete static_cast<std::weak_ptr<pending_call>*>(PyCapsule_GetPointer(capsule, "tevo.pending_call"));
}

// Done callback of the future, on the loop's thread: a cancelled future cancels the body.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  py_ref cancelled = py_ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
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

// With the interpreter lock: schedules the outcome on the loop with its `schedule` method
// (call_soon_threadsafe from a delivery thread, after everything the body posted to its lane;
// call_soon on the loop's own thread, which needs no wake-up).
void complete_in_python(const std::shared_ptr<pending_call>& call, std::exception_ptr e, const result_maker& make,
                        const char* schedule = "call_soon_threadsafe") {
  PyObject* saved = PyErr_GetRaisedException();
  py_ref loop = py_ref::steal(std::exchange(call->loop, nullptr));
  py_ref future = py_ref::steal(std::exchange(call->future, nullptr));
  py_ref context = py_ref::steal(std::exchange(call->context, nullptr));

  outcome out = outcome_of(e, make);
  python_callables* c = callables();
  py_ref method = py_ref::steal(c ? PyObject_GetAttrString(loop.get(), schedule) : nullptr);
  py_ref py_mode = py_ref::steal(PyLong_FromLong(out.mode));
  if (method && py_mode) {
    PyObject* args[] = {c->deliver, future.get(), py_mode.get(), out.value.get(), context.get()};
    py_ref handle = py_ref::steal(
        call_python([&] { return PyObject_Vectorcall(method.get(), args, 4, c->call_soon_kwnames); }));
  }
  // A closed loop cannot take the result; nobody is waiting for it any more.
  PyErr_Clear();
  if (saved) PyErr_SetRaisedException(saved);
}

// On the loop's thread, woken by its waker: sets the outcome in the call's context, as
// call_soon_threadsafe would have. A failure is left set for the waker to report to the loop.
void complete_in_loop(const std::shared_ptr<pending_call>& call, std::exception_ptr e, const result_maker& make) {
  py_ref loop = py_ref::steal(std::exchange(call->loop, nullptr));
  py_ref future = py_ref::steal(std::exchange(call->future, nullptr));
  py_ref context = py_ref::steal(std::exchange(call->context, nullptr));

  outcome out = outcome_of(e, make);
  python_callables* c = callables();
  py_ref run = py_ref::steal(PyUnicode_FromString("run"));
  py_ref py_mode = py_ref::steal(PyLong_FromLong(out.mode));
  if (!c || !run || !py_mode) return;
  PyObject* args[] = {context.get(), c->deliver, future.get(), py_mode.get(), out.value.get()};
  py_ref done = py_ref::steal(call_python([&] {
    return PyObject_VectorcallMethod(run.get(), args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }));
}

// Where the body ended (a worker, or the calling thread when it ended in its first step). Straight
// to the loop when nothing the body logged or delivered still waits in its lane: then it has all
// reached Python already. Otherwise behind it, through the lane. Once the interpreter is shutting
// down the lane's work is skipped and the call's objects are left alone.
void complete(const std::shared_ptr<pending_call>& call, std::exception_ptr e, result_maker make) {
  // Ended in its first step, on the loop's thread, with nothing in its lane: scheduled on the loop
  // as the call returns (no borrow held then), with no wake-up of the loop; a cancel made before
  // the loop runs it still wins.
  if (call->starting.load(std::memory_order_relaxed) && std::this_thread::get_id() == call->starter &&
      lane_caught_up(call->lane)) {
    after_call([call, e, make = std::move(make)] { complete_in_python(call, e, make, "call_soon"); });
    return;
  }
  if (call->waker && lane_caught_up(call->lane)) {
    loop_work work = [call, e, make](bool in_loop) {
      if (in_loop)
        complete_in_loop(call, e, make);
      else  // the loop closed meanwhile: its references are released the thread-safe way
        post_python(call->lane, [call, e, make] { complete_in_python(call, e, make); });
    };
    if (hand_to_loop(call->waker, work)) return;
  }
  post_python(call->lane, [call, e, make = std::move(make)] { complete_in_python(call, e, make); });
}

}  // namespace

PyObject* spawn_future(asio::awaitable<result_maker> body) {
  // Exit hooks run after the gate closed: the completion could never reach Python.
  if (exit_gate_closed())
    return raise(PyExc_RuntimeError,
                 "tevo_proto_sdk cannot start an awaitable operation: the interpreter is shutting down");
  python_callables* c = callables();
  if (!c) return nullptr;
  py_ref loop = py_ref::steal(PyObject_CallNoArgs(c->get_running_loop));
  if (!loop) return nullptr;
  py_ref future = py_ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  py_ref context = py_ref::steal(PyObject_CallNoArgs(c->copy_context));
  if (!context) return nullptr;

  auto call = std::make_shared<pending_call>(rt::executor());
  call->waker = waker_for(loop.get());
  py_ref capsule = py_ref::steal(
      PyCapsule_New(new std::weak_ptr<pending_call>(call), "tevo.pending_call", destroy_weak_call));
  if (!capsule) return nullptr;
  py_ref on_done = py_ref::steal(PyCFunction_New(&on_future_done_def, capsule.get()));
  if (!on_done) return nullptr;
  py_ref added = py_ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
  if (!added) return nullptr;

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
