// Python enum classes: each member is a class attribute holding one small integer value.
// repr gives "Class.member"; int() gives the value; == and != compare with a member of the same
// class or with an int or bool from 0 to 255; ordering raises TypeError; members are unhashable.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/enum_member.hpp"
#include "python/py_class.hpp"

namespace tevo::py {

using utils::enum_member;

struct enum_def {
  // `members` in declaration order; `constructor` is the tp_new of the one enum class that has
  // one, with its text signature in `doc`.
  enum_def(const char* name, std::span<const enum_member> members, newfunc constructor = nullptr,
           const char* doc = nullptr);

  class_def cls;
  std::span<const enum_member> members;
  std::vector<std::string> reprs;  // "Class.member" per member, in declaration order
  PyType_Slot slots[8];
};

// The class object of an enum (created with its members on first use). Borrowed reference.
inline PyTypeObject* class_object(enum_def& def) { return class_object(def.cls); }

// A member object for `value` (new reference): the class attribute is not consulted.
PyObject* make_member(enum_def& def, std::uint8_t value);

// Copies out the value of an argument that must be a member of `def`.
bool to_enum(PyObject* o, enum_def& def, const char* name, std::uint8_t& out);

}  // namespace tevo::py
