// The static description of a message type that drives the generic codec: one table of fields per
// message, one table of value names per enum. The records themselves are plain structs
// (src/generated/eeg_cap_proto.hpp); the tables say where each field lives and how it travels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tevo::proto {

// Numbering of the wire; the names are those the decode errors show.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType wt) noexcept;

// How a field is held in its record:
//   UInt32 std::uint32_t, Bool bool, Float float, Enum an enum with std::int32_t underneath,
//   String std::string, Bytes std::vector<std::uint8_t>, Message std::optional<Record>.
enum class FieldKind : std::uint8_t { UInt32, Bool, Float, Enum, String, Bytes, Message };

constexpr WireType wire_type_of(FieldKind k) noexcept {
  switch (k) {
    case FieldKind::UInt32:
    case FieldKind::Bool:
    case FieldKind::Enum:
      return WireType::Varint;
    case FieldKind::Float:
      return WireType::ThirtyTwoBit;
    default:
      return WireType::LengthDelimited;
  }
}

struct EnumValueNames {
  std::string_view schema;  // what JSON writes
  std::string_view debug;   // what debug text writes
};

// Every enum of the schema numbers its values 0, 1, 2, ... without gaps.
struct EnumDesc {
  std::string_view name;
  std::span<const EnumValueNames> values;  // values[n] names number n

  const EnumValueNames* find(std::int32_t number) const noexcept {
    // Unsigned compare: negative numbers are not listed either.
    return static_cast<std::uint32_t>(number) < values.size() ? &values[static_cast<std::size_t>(number)]
                                                              : nullptr;
  }
};

struct MessageDesc;

struct FieldDesc {
  std::uint32_t number;
  FieldKind kind;
  std::string_view name;       // schema name: debug text and decode error context
  std::string_view json_name;  // lowerCamelCase: JSON key
  std::size_t offset;          // of the member in its record
  const EnumDesc* enum_type = nullptr;        // kind Enum
  const MessageDesc* message_type = nullptr;  // kind Message
};

struct MessageDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;  // ascending field numbers
  // Access to a std::optional<Record> member holding this type, for the generic code.
  const void* (*get)(const void* slot) noexcept;  // the record, or nullptr when absent
  void* (*emplace)(void* slot);                   // makes it present, keeping what it held

  const FieldDesc* find(std::uint32_t number) const noexcept {
    // Most records number their fields 1, 2, 3, ... in order: field n is then at n - 1.
    if (number - 1 < fields.size() && fields[number - 1].number == number) return &fields[number - 1];
    for (const FieldDesc& f : fields)
      if (f.number == number) return &f;
    return nullptr;
  }
};

// Each record and enum of the schema specialises these (src/generated/eeg_cap_proto.hpp). The
// flags are separate from the pointers: some compilers will not compare the address of an extern
// table with null in a constant expression (g++ with -fsanitize=undefined).
template <class M>
inline constexpr const MessageDesc* message_desc = nullptr;
template <class M>
inline constexpr bool is_message = false;
template <class E>
inline constexpr const EnumDesc* enum_desc = nullptr;
template <class E>
inline constexpr bool is_schema_enum = false;

template <class M>
concept Message = is_message<M>;
template <class E>
concept SchemaEnum = std::is_enum_v<E> && is_schema_enum<E>;

// The member a field table entry points at.
template <class T>
T& field_ref(void* record, const FieldDesc& f) noexcept {
  return *reinterpret_cast<T*>(static_cast<char*>(record) + f.offset);
}
template <class T>
const T& field_ref(const void* record, const FieldDesc& f) noexcept {
  return *reinterpret_cast<const T*>(static_cast<const char*>(record) + f.offset);
}

// An enum field's number (schema enums are stored as 32-bit values).
inline std::int32_t enum_number(const void* record, const FieldDesc& f) noexcept {
  std::int32_t v;
  std::memcpy(&v, static_cast<const char*>(record) + f.offset, sizeof v);
  return v;
}

// True when the field holds something other than its default: the encoder, JSON and the checks
// leave defaults out. -0.0 counts as the default; NaN does not.
inline bool is_set(const FieldDesc& f, const void* record) noexcept {
  switch (f.kind) {
    case FieldKind::UInt32:
      return field_ref<std::uint32_t>(record, f) != 0;
    case FieldKind::Enum:
      return enum_number(record, f) != 0;
    case FieldKind::Bool:
      return field_ref<bool>(record, f);
    case FieldKind::Float:
      return field_ref<float>(record, f) != 0.0f;
    case FieldKind::String:
      return !field_ref<std::string>(record, f).empty();
    case FieldKind::Bytes:
      return !field_ref<std::vector<std::uint8_t>>(record, f).empty();
    case FieldKind::Message:
      return f.message_type->get(static_cast<const char*>(record) + f.offset) != nullptr;
  }
  return false;
}

// Slot accessors for MessageDesc::get and ::emplace.
template <class T>
const void* optional_get(const void* slot) noexcept {
  const auto& o = *static_cast<const std::optional<T>*>(slot);
  return o ? &*o : nullptr;
}
template <class T>
void* optional_emplace(void* slot) {
  auto& o = *static_cast<std::optional<T>*>(slot);
  if (!o) o.emplace();
  return &*o;
}

// ---- enum values -------------------------------------------------------------------------------

// The value of a number, or nothing when the enum does not list it.
template <SchemaEnum E>
std::optional<E> enum_from_i32(std::int32_t number) noexcept {
  if (!enum_desc<E>->find(number)) return std::nullopt;
  return static_cast<E>(number);
}

// Name as the schema writes it (JSON), or nothing for an unlisted number.
template <SchemaEnum E>
std::optional<std::string_view> schema_name(E v) noexcept {
  const EnumValueNames* n = enum_desc<E>->find(static_cast<std::int32_t>(v));
  return n ? std::optional<std::string_view>(n->schema) : std::nullopt;
}

// Name as debug text writes it, or nothing for an unlisted number.
template <SchemaEnum E>
std::optional<std::string_view> debug_name(E v) noexcept {
  const EnumValueNames* n = enum_desc<E>->find(static_cast<std::int32_t>(v));
  return n ? std::optional<std::string_view>(n->debug) : std::nullopt;
}

}  // namespace tevo::proto
