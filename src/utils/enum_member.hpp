// A member of an enum class as Python declares it. A table of these is the one definition of an
// enum's members: the Python classes are built from it and log records name members through it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tevo::utils {

struct enum_member {
  const char* name;
  std::uint8_t value;
};

// The name of the member holding `value`, or "?" when none does.
constexpr std::string_view member_name(std::span<const enum_member> members, std::uint8_t value) noexcept {
  for (const auto& m : members)
    if (m.value == value) return m.name;
  return "?";
}

}  // namespace tevo::utils

// For enums whose C++ and Python members are the same, listed once as X(name, value): the enum
// class body and the member table.
#define TEVO_ENUM_VALUE(name, value) name = value,
#define TEVO_ENUM_MEMBER(name, value) {#name, value},
