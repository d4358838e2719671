// The future of a stream's next item: an asyncio.Future whose result is a ticket for the item,
// taken when the result is read, given back when the awaiting task was cancelled (py_item_stream.hpp).
#include "python/py_item_stream.hpp"

#include <new>

namespace tevo::py {
namespace {

constexpr const char* ticket_name = "tevo.item_ticket";

using held_ticket = std::shared_ptr<item_ticket>;

void destroy_ticket(PyObject* capsule) {
  delete static_cast<held_ticket*>(PyCapsule_GetPointer(capsule, ticket_name));
}

struct item_types {
  PyObject* base_result = nullptr;  // asyncio.Future.result
  PyObject* base_await = nullptr;   // asyncio.Future.__await__
  PyObject* taken_name = nullptr;   // where a future keeps the item it took
  PyObject* future = nullptr;
  PyObject* await_iter = nullptr;
};

// The ticket that is the result of `future`; nullptr, with no Python error, when the future is not
// done, was cancelled or failed, or has another result.
item_ticket* ticket_of(PyObject* future, const item_types& t) {
  PyObject* pending = PyErr_GetRaisedException();
  py_ref result = py_ref::steal(PyObject_CallFunctionObjArgs(t.base_result, future, nullptr));
  item_ticket* ticket = nullptr;
  if (result && PyCapsule_IsValid(result.get(), ticket_name))
    ticket = static_cast<held_ticket*>(PyCapsule_GetPointer(result.get(), ticket_name))->get();
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
  return ticket;  // the future's result keeps it alive
}

PyObject* release_ticket(PyObject* capsule, PyObject*) {
  if (auto* held = static_cast<held_ticket*>(PyCapsule_GetPointer(capsule, ticket_name))) (*held)->release();
  Py_RETURN_NONE;
}

PyMethodDef release_ticket_def = {"_release_item_ticket",
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(release_ticket)),
                                  METH_NOARGS, nullptr};

// Lets go of the stream at the loop's next turn (at once when the loop cannot take the call).
void release_soon(PyObject* future, PyObject* capsule) {
  PyObject* pending = PyErr_GetRaisedException();
  py_ref loop = py_ref::steal(PyObject_CallMethod(future, "get_loop", nullptr));
  py_ref release = py_ref::steal(PyCFunction_New(&release_ticket_def, capsule));
  py_ref handle = loop && release ? py_ref::steal(PyObject_CallMethod(loop.get(), "call_soon", "O", release.get()))
                                  : py_ref();
  if (!handle) {
    PyErr_Clear();
    (*static_cast<held_ticket*>(PyCapsule_GetPointer(capsule, ticket_name)))->release();
  }
  PyErr_SetRaisedException(pending);
}

// The item of `future`, taken at its first read; later reads give the same object. Raises as
// asyncio.Future.result does for a future that is not done, cancelled or failed.
PyObject* take_item(PyObject* future, const item_types& t) {
  py_ref result = py_ref::steal(PyObject_CallFunctionObjArgs(t.base_result, future, nullptr));
  if (!result || !PyCapsule_IsValid(result.get(), ticket_name)) return result.release();
  if (PyObject* kept = PyObject_GenericGetAttr(future, t.taken_name)) return kept;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  item_ticket& ticket = **static_cast<held_ticket*>(PyCapsule_GetPointer(result.get(), ticket_name));
  py_ref item = py_ref::steal(ticket.take());
  // A task's wake-up reads the result and then, in the same step, resumes the task (which lets go
  // of the stream) or throws its cancellation in (which gives the item back): until then the stream
  // stays locked. Any other reader has it for good: the stream is let go at the next loop turn.
  release_soon(future, result.get());
  if (!item || PyObject_GenericSetAttr(future, t.taken_name, item.get()) < 0) return nullptr;
  return item.release();
}

item_types* made_types();

// ---- the awaiting: asyncio.Future's own, but the result it returns is the item ------------------

struct await_iter {
  PyObject ob_base;
  PyObject* future;
  PyObject* inner;  // asyncio.Future.__await__(future)
};

await_iter* as_iter(PyObject* o) { return reinterpret_cast<await_iter*>(o); }

PyObject* resume(PyObject* self, PyObject* arg) {
  item_types* t = made_types();
  if (!t) return nullptr;
  PyObject* out = nullptr;
  switch (PyIter_Send(as_iter(self)->inner, arg, &out)) {
    case PYGEN_NEXT:
      return out;
    case PYGEN_RETURN: {
      Py_DECREF(out);
      py_ref item = py_ref::steal(take_item(as_iter(self)->future, *t));
      // Handed to the task now: the stream reads on.
      if (item_ticket* ticket = ticket_of(as_iter(self)->future, *t)) ticket->release();
      if (!item) return nullptr;
      py_ref stop = py_ref::steal(PyObject_CallFunctionObjArgs(PyExc_StopIteration, item.get(), nullptr));
      if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
      return nullptr;
    }
    case PYGEN_ERROR:
      break;
  }
  return nullptr;
}

PyObject* iter_next(PyObject* self) { return resume(self, Py_None); }
PyObject* iter_send(PyObject* self, PyObject* arg) { return resume(self, arg); }

PyObject* iter_throw(PyObject* self, PyObject* args) {
  item_types* t = made_types();
  if (!t) return nullptr;
  py_ref thrower = py_ref::steal(PyObject_GetAttrString(as_iter(self)->inner, "throw"));
  if (!thrower) return nullptr;
  PyObject* out = PyObject_Call(thrower.get(), args, nullptr);
  if (!out)
    if (item_ticket* ticket = ticket_of(as_iter(self)->future, *t)) ticket->give_back();
  return out;
}

PyObject* iter_close(PyObject* self, PyObject*) {
  item_types* t = made_types();
  if (!t) return nullptr;
  if (item_ticket* ticket = ticket_of(as_iter(self)->future, *t)) ticket->give_back();
  Py_RETURN_NONE;
}

int iter_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_iter(self)->future);
  Py_VISIT(as_iter(self)->inner);
  return 0;
}

int iter_clear(PyObject* self) {
  Py_CLEAR(as_iter(self)->future);
  Py_CLEAR(as_iter(self)->inner);
  return 0;
}

void iter_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  iter_clear(self);
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyMethodDef iter_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(TEVO_ENTRY(iter_send))), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(TEVO_ENTRY(iter_throw))), METH_VARARGS, nullptr},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(TEVO_ENTRY(iter_close))), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iter_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(TEVO_ENTRY(iter_next))},
    {Py_tp_methods, iter_methods},
    {0, nullptr},
};

PyType_Spec iter_spec = {"tevo_proto_sdk._ItemAwait", sizeof(await_iter), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, iter_slots};

// ---- the future ---------------------------------------------------------------------------------

PyObject* future_await(PyObject* self) {
  item_types* t = made_types();
  if (!t) return nullptr;
  py_ref inner = py_ref::steal(PyObject_CallFunctionObjArgs(t->base_await, self, nullptr));
  if (!inner) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(t->await_iter);
  PyObject* it = PyType_GenericAlloc(type, 0);
  if (!it) return nullptr;
  as_iter(it)->future = Py_NewRef(self);
  as_iter(it)->inner = inner.release();
  return it;
}

PyObject* future_result(PyObject* self, PyObject*) {
  item_types* t = made_types();
  return t ? take_item(self, *t) : nullptr;
}

PyMethodDef future_methods[] = {
    {"result", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(TEVO_ENTRY(future_result))), METH_NOARGS,
     "Return the result this future represents: the stream's next item, taken from the stream now."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot future_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(TEVO_ENTRY(future_await))},
    {Py_tp_methods, future_methods},
    {0, nullptr},
};

item_types* make_types() {
  auto* t = new (std::nothrow) item_types;
  if (!t) {
    PyErr_NoMemory();
    return nullptr;
  }
  py_ref asyncio = py_ref::steal(PyImport_ImportModule("asyncio"));
  py_ref base = asyncio ? py_ref::steal(PyObject_GetAttrString(asyncio.get(), "Future")) : py_ref();
  py_ref size = base ? py_ref::steal(PyObject_GetAttrString(base.get(), "__basicsize__")) : py_ref();
  const long basicsize = size ? PyLong_AsLong(size.get()) : -1;
  if (basicsize < 0 || !(t->base_result = PyObject_GetAttrString(base.get(), "result")) ||
      !(t->base_await = PyObject_GetAttrString(base.get(), "__await__")) ||
      !(t->taken_name = PyUnicode_InternFromString("_tevo_item")))
    return nullptr;
  // The instance is asyncio.Future's, dictionary included (where the item is kept once taken).
  PyType_Spec future_spec = {"tevo_proto_sdk._ItemFuture", static_cast<int>(basicsize), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, future_slots};
  t->future = PyType_FromSpecWithBases(&future_spec, base.get());
  t->await_iter = PyType_FromSpec(&iter_spec);
  if (!t->future || !t->await_iter) return nullptr;
  return t;
}

// Made once, under the interpreter lock, and never destroyed (futures may outlive the module's
// last reference). A failed attempt leaks what it made and is tried again by the next call.
item_types* made_types() {
  static item_types* made = nullptr;
  if (!made) made = make_types();
  return made;
}

}  // namespace

PyObject* item_future_type() {
  item_types* t = made_types();
  return t ? t->future : nullptr;
}

result_maker ticket_result(std::shared_ptr<item_ticket> ticket) {
  return [ticket = std::move(ticket)]() -> PyObject* {
    auto* held = new (std::nothrow) held_ticket(ticket);
    if (!held) return PyErr_NoMemory();
    PyObject* ticket = PyCapsule_New(held, ticket_name, destroy_ticket);
    if (!ticket) delete held;
    return ticket;
  };
}

}  // namespace tevo::py
