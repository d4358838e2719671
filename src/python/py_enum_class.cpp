/*
 * Turns a fixed table of named byte values into a Python class whose instances each hold one
 * std::uint8_t. enum_def's constructor writes the type's slot table and gives class_def the
 * fill_members callback, which makes one instance per member and stores each as a class attribute.
 * That callback pointer also lets enum_of tell these classes from any other, so repr, int() and
 * comparison can reach the enum_def behind an object.
 */
#include "python/py_boundary.hpp"
#include "python/py_enum_class.hpp"

#include "python/py_args.hpp"

namespace tevo::py {
namespace {

using member_instance = instance<std::uint8_t>;

bool fill_members(class_def& cls, PyTypeObject* type);

// The fill callback doubles as a tag: only classes built by enum_def carry fill_members, so owner
// is cast only for them and any other object gives null.
enum_def* enum_of(PyObject* self) {
  class_def* def = def_of(Py_TYPE(self));
  return def && def->fill == fill_members ? static_cast<enum_def*>(def->owner) : nullptr;
}

// A linear scan of members, whose indices match reprs: a stored 2 matching the third member
// returns reprs[2]; with duplicate values the first member wins, and a value no member has raises
// the internal error.
PyObject* enum_repr(PyObject* self) {
  enum_def* def = enum_of(self);
  if (!def) return raise_internal("enum repr on a foreign object");
  shared_borrow<std::uint8_t> value(self, def->cls);
  if (!value) return nullptr;
  for (std::size_t i = 0; i < def->members.size(); ++i)
    if (def->members[i].value == *value)
      return PyUnicode_FromStringAndSize(def->reprs[i].data(), static_cast<Py_ssize_t>(def->reprs[i].size()));
  return raise_internal("no member of ", def->cls.name, " has the value ", *value);
}

PyObject* enum_int(PyObject* self) {
  enum_def* def = enum_of(self);
  if (!def) return raise_internal("enum int on a foreign object");
  shared_borrow<std::uint8_t> value(self, def->cls);
  if (!value) return nullptr;
  return PyLong_FromLong(*value);
}

// Ordering returns NotImplemented, so Python raises TypeError. A member of another enum class
// takes the index path and fails it, because these classes fill nb_int but not nb_index, so it
// compares unequal even with an equal value.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  enum_def* def = enum_of(self);
  if (!def || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  shared_borrow<std::uint8_t> value(self, def->cls);
  if (!value) {
    PyErr_Clear();
    Py_RETURN_NOTIMPLEMENTED;
  }
  int other_value = -1;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    shared_borrow<std::uint8_t> o(other, def->cls);
    if (!o) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    other_value = *o;
  } else {
    // Integer index conversion: an int or bool from 0 to 255; anything else is not comparable.
    py_ref index = py_ref::steal(PyNumber_Index(other));
    if (!index) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    long v = PyLong_AsLong(index.get());
    // An overflowing long and a value outside a byte both end in NotImplemented, which makes ==
    // False and != True: a member holding 3 equals 3 but never 259.
    if ((v == -1 && PyErr_Occurred()) || v < 0 || v > 255) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    other_value = static_cast<int>(v);
  }
  bool equal = other_value == *value;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Every member is made before any attribute is set, so a failed creation leaves the class with
// none; each failure is raised again as RuntimeError naming the class, with the original error as
// its cause.
bool fill_members(class_def& cls, PyTypeObject* type) {
  auto& def = *static_cast<enum_def*>(cls.owner);
  std::vector<py_ref> members;
  for (const enum_member& m : def.members) {
    py_ref member = py_ref::steal(new_instance(type, std::uint8_t{m.value}));
    if (!member) {
      PyObject* cause = PyErr_GetRaisedException();
      raise(PyExc_RuntimeError, "An error occurred while initializing `", cls.name, ".", m.name, "`");
      PyObject* exc = PyErr_GetRaisedException();
      PyException_SetCause(exc, cause);
      PyErr_SetRaisedException(exc);
      return false;
    }
    members.push_back(std::move(member));
  }
  // The class is immutable (its members stay the same objects for the life of the process), so
  // the type's own attribute setter refuses even these: the generic setter stores them in the new
  // class's dictionary directly, before any Python code can see the class.
  auto* cls_object = reinterpret_cast<PyObject*>(type);
  for (std::size_t i = 0; i < members.size(); ++i) {
    py_ref name = py_ref::steal(PyUnicode_InternFromString(def.members[i].name));
    if (!name || PyObject_GenericSetAttr(cls_object, name.get(), members[i].get()) < 0) {
      PyObject* cause = PyErr_GetRaisedException();
      raise(PyExc_RuntimeError, "An error occurred while initializing class ", cls.name);
      PyObject* exc = PyErr_GetRaisedException();
      PyException_SetCause(exc, cause);
      PyErr_SetRaisedException(exc);
      return false;
    }
  }
  PyType_Modified(type);  // no lookup may keep what it found before the members were there
  return true;
}

}  // namespace

// cls is given the slots array before this body writes its entries.
enum_def::enum_def(const char* name, std::span<const enum_member> members, newfunc constructor, const char* doc)
    : cls(name, doc, sizeof(member_instance), slots, fill_members), members(members) {
  cls.owner = this;
  cls.flags |= Py_TPFLAGS_IMMUTABLETYPE;
  // reprs runs parallel to members, for example "MsgType." followed by the member's name, so
  // enum_repr returns a prebuilt string.
  for (const enum_member& m : members) reprs.push_back(std::string(name) + "." + m.name);
  slots[0] = {Py_tp_new, constructor ? reinterpret_cast<void*>(constructor) : reinterpret_cast<void*>(TEVO_ENTRY(no_constructor))};
  slots[1] = {Py_tp_dealloc, reinterpret_cast<void*>(TEVO_ENTRY(dealloc<std::uint8_t>))};
  slots[2] = {Py_tp_repr, reinterpret_cast<void*>(TEVO_ENTRY(enum_repr))};
  slots[3] = {Py_nb_int, reinterpret_cast<void*>(TEVO_ENTRY(enum_int))};
  slots[4] = {Py_tp_richcompare, reinterpret_cast<void*>(TEVO_ENTRY(enum_richcompare))};
  // hash() on any member raises TypeError.
  slots[5] = {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)};
  slots[6] = {0, nullptr};
  slots[7] = {0, nullptr};
}

// The value is not checked against members: an unlisted value gives an object whose repr raises
// the internal error.
PyObject* make_member(enum_def& def, std::uint8_t value) { return wrap(def.cls, std::uint8_t{value}); }

// out is written only when the argument converts.
bool to_enum(PyObject* o, enum_def& def, const char* name, std::uint8_t& out) {
  auto value = borrow_argument<std::uint8_t>(o, def.cls, name);
  if (!value) return false;
  out = *value;
  return true;
}

}  // namespace tevo::py
