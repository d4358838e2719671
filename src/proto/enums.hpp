// Device families, module ids, the per-family frame layouts and the parse errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "log/log.hpp"
#include "utils/enum_member.hpp"
#include "proto/json.hpp"
#include "proto/wire.hpp"

namespace tevo::proto {

// Every device family once, in the order Python declares the members: member name, value (the
// "Project ID" byte of a frame header) and how its frames are laid out (see frame_layout). A new
// family is one line here.
#define TEVO_MSG_TYPES(X)         \
  X(Vantor, 0, vantor)            \
  X(Pelmar, 1, version_1)         \
  X(Quillon, 3, version_1)        \
  X(QuillonV1_5, 4, version_1)    \
  X(Tessaly, 5, version_1)        \
  X(TessalyV2, 6, version_1)      \
  X(Drovik, 2, version_2)         \
  X(Sefra, 7, version_2)          \
  X(TAV, 8, version_2)            \
  X(Wolmet, 9, version_2)         \
  X(Fenrow, 10, fenrow)           \
  X(Halvard, 11, eeg_cap)         \
  X(Ostrel, 12, version_2)        \
  X(Lumeth, 13, version_2)        \
  X(Cantrel, 15, version_2)       \
  X(Zephane, 16, version_2)

// The device family. Halvard is the EEG cap.
enum class MsgType : std::uint8_t {
#define TEVO_MSG_TYPE_ENUM(name, value, framing) name = value,
  TEVO_MSG_TYPES(TEVO_MSG_TYPE_ENUM)
#undef TEVO_MSG_TYPE_ENUM
};

// The members as Python declares them.
inline constexpr utils::enum_member msg_type_members[] = {
#define TEVO_MSG_TYPE_MEMBER(name, value, framing) {#name, value},
    TEVO_MSG_TYPES(TEVO_MSG_TYPE_MEMBER)
#undef TEVO_MSG_TYPE_MEMBER
};

// Nothing for a value no family has (14, above 16).
std::optional<MsgType> msg_type_from_u8(std::uint8_t value) noexcept;
// The member name ("Halvard"): how log records show a family.
std::string_view member_name(MsgType t) noexcept;
void append(std::string& out, MsgType t);

// The module bytes of a version 2 header. Frames from the host always carry source App.
enum class ModuleId : std::uint8_t { Mcu = 0, Ble = 1, App = 2 };

// How a family frames: the prefix searched for at each frame start, the header length (offset of
// the first payload byte) and where the payload length sits.
//   version 1 and 2: little-endian length right after the prefix, CRC-16 trailer (2 bytes);
//   version 0: big-endian length at offset 6, padding to a multiple of 4, CRC-32 trailer (4 bytes).
struct FrameLayout {
  std::uint8_t header_version = 0;
  std::array<std::uint8_t, 7> prefix_bytes{};
  std::uint8_t prefix_len = 0;
  std::uint8_t header_len = 0;

  std::span<const std::uint8_t> prefix() const noexcept { return {prefix_bytes.data(), prefix_len}; }
};

FrameLayout frame_layout(MsgType t) noexcept;

// ---- parse errors ------------------------------------------------------------------------------

namespace parse_error {
struct UnknownProtoType {
  MsgType family;
};
struct UnsupportedHeaderVersion {
  MsgType family;
  std::uint8_t version;
};
struct UnsupportedPayloadVersion {
  MsgType family;
  std::uint8_t version;
};
struct InvalidSourceModule {
  MsgType family;
  std::uint8_t source;
};
struct InvalidDestinationModule {
  MsgType family;
  std::uint8_t destination;
};
struct InvalidModule {
  MsgType family;
  std::uint8_t source;
  std::uint8_t destination;
};
struct DecodingError {
  DecodeError error;
};
struct JsonError {
  RenderError error;
};
}  // namespace parse_error

// Why a checked frame was not delivered.
struct ParseError {
  using Variant = std::variant<parse_error::UnknownProtoType, parse_error::UnsupportedHeaderVersion,
                               parse_error::UnsupportedPayloadVersion, parse_error::InvalidSourceModule,
                               parse_error::InvalidDestinationModule, parse_error::InvalidModule,
                               parse_error::DecodingError, parse_error::JsonError>;
  template <class V>
    requires std::is_constructible_v<Variant, V>
  ParseError(V v) : value(std::move(v)) {}

  Variant value;
};

// "UnknownProtoType(Pelmar)", "InvalidModule(Halvard, 1, 0)", "DecodingError(DecodeError { ... })".
void append(std::string& out, const ParseError& e);
std::string to_string(const ParseError& e);

// A payload that did not decode as `type_path` (the message's full type path): logs the failure
// with the payload's length (within `budget` when given) and gives the DecodingError.
ParseError decoding_error(std::string_view type_path, std::span<const std::uint8_t> payload, DecodeError err,
                          log::record_budget* budget = nullptr);

}  // namespace tevo::proto
