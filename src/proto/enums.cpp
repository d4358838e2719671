/*
 * Implements the family lookups, the per-family frame layouts and the text of parse errors.
 * frame_layout first maps a family to its framing kind through the TEVO_MSG_TYPES table, then
 * builds the matching prefix and header length with make_layout. Parse errors are rendered by
 * visiting the ParseError variant with error_text, which writes the alternative's name and then
 * its fields in parentheses. decoding_error logs a failed decode, within a budget when one is
 * given, and wraps the DecodeError.
 */
#include "proto/enums.hpp"

#include <initializer_list>

#include "log/log.hpp"

namespace tevo::proto {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::proto::enums";

// Copies the prefix into the fixed 7-byte array. Every call in frame_layout passes 4 to 7 bytes,
// and prefix_len records how many are used so that prefix() spans only those.
FrameLayout make_layout(std::uint8_t version, std::initializer_list<std::uint8_t> prefix,
                        std::uint8_t header_len) {
  FrameLayout l;
  l.header_version = version;
  std::uint8_t n = 0;
  for (std::uint8_t b : prefix) l.prefix_bytes[n++] = b;
  l.prefix_len = n;
  l.header_len = header_len;
  return l;
}

}  // namespace

// Scans the member table, so a byte becomes a MsgType only when some family declares that value;
// 14 or 17 give nothing.
std::optional<MsgType> msg_type_from_u8(std::uint8_t value) noexcept {
  for (const auto& m : msg_type_members)
    if (m.value == value) return static_cast<MsgType>(value);
  return std::nullopt;
}

std::string_view member_name(MsgType t) noexcept { return utils::member_name(msg_type_members, static_cast<std::uint8_t>(t)); }

void append(std::string& out, MsgType t) { out += member_name(t); }

// The X-macro expands to one case per family, so the first switch names each family's framing. f
// keeps version_2 only for a value outside the declared families.
FrameLayout frame_layout(MsgType t) noexcept {
  enum class framing { version_1, version_2, eeg_cap, fenrow, vantor };
  framing f = framing::version_2;
  switch (t) {
#define TEVO_MSG_TYPE_FRAMING(name, value, how) \
  case MsgType::name:                           \
    f = framing::how;                           \
    break;
    TEVO_MSG_TYPES(TEVO_MSG_TYPE_FRAMING)
#undef TEVO_MSG_TYPE_FRAMING
  }
  // T is the family byte written into the prefix. Worked: Halvard (11) gives K R V N 0x02 0x0B
  // with an 11-byte header, while Drovik (2) falls through to K R V N 0x02 0x02 0x01 with a
  // 12-byte header.
  const auto T = static_cast<std::uint8_t>(t);
  switch (f) {
    case framing::version_1:
      return make_layout(1, {'K', 'R', 'V', 'N', 0x01, T}, 8);
    case framing::eeg_cap:  // no 0x01 after the family byte, unlike the other version 2 families
      return make_layout(2, {'K', 'R', 'V', 'N', 0x02, T}, 11);
    // Fenrow's 4-byte prefix carries no family byte.
    case framing::fenrow:
      return make_layout(0, {'K', 'v', 'R', 'T'}, 8);
    case framing::vantor:
      // Laid out as family 10: the header holds the prefix and the length field, and the module
      // bytes (at header length - 3 and - 4) fall inside the frame.
      return make_layout(0, {'K', 'R', 'V', 'N', 0x00, 0x00}, 8);
    case framing::version_2:
      break;
  }
  return make_layout(2, {'K', 'R', 'V', 'N', 0x02, T, 0x01}, 12);
}

// ---- parse errors ------------------------------------------------------------------------------

namespace {

struct error_text {
  std::string& out;
  // A family is written as its member name. The version and module bytes are cast to unsigned so
  // they are appended as numbers. Worked: InvalidSourceModule{Halvard, 2} renders as
  // InvalidSourceModule(Halvard, 2).
  void fields(MsgType f) { append(out, f); }
  template <class... Bytes>
  void fields(MsgType f, Bytes... bytes) {
    append(out, f);
    ((out += ", ", log::append(out, static_cast<unsigned>(bytes))), ...);
  }
  void operator()(const parse_error::UnknownProtoType& e) { named("UnknownProtoType", [&] { fields(e.family); }); }
  void operator()(const parse_error::UnsupportedHeaderVersion& e) {
    named("UnsupportedHeaderVersion", [&] { fields(e.family, e.version); });
  }
  void operator()(const parse_error::UnsupportedPayloadVersion& e) {
    named("UnsupportedPayloadVersion", [&] { fields(e.family, e.version); });
  }
  void operator()(const parse_error::InvalidSourceModule& e) {
    named("InvalidSourceModule", [&] { fields(e.family, e.source); });
  }
  void operator()(const parse_error::InvalidDestinationModule& e) {
    named("InvalidDestinationModule", [&] { fields(e.family, e.destination); });
  }
  void operator()(const parse_error::InvalidModule& e) {
    named("InvalidModule", [&] { fields(e.family, e.source, e.destination); });
  }
  void operator()(const parse_error::DecodingError& e) { named("DecodingError", [&] { append(out, e.error); }); }
  void operator()(const parse_error::JsonError& e) { named("JsonError", [&] { out += e.error.text; }); }

  // Writes the alternative's name, then its fields between parentheses.
  template <class F>
  void named(std::string_view name, F body) {
    out += name;
    out += '(';
    body();
    out += ')';
  }
};

}  // namespace

// std::visit calls the operator() of the active alternative. Every alternative in the variant has
// one, or this line would not compile.
void append(std::string& out, const ParseError& e) { std::visit(error_text{out}, e.value); }

std::string to_string(const ParseError& e) {
  std::string out;
  append(out, e);
  return out;
}

ParseError decoding_error(std::string_view type_path, std::span<const std::uint8_t> payload, DecodeError err,
                          log::record_budget* budget) {
  // Only the length: a payload that does not decode may still hold the Wi-Fi password.
  if (budget) {
    // Either branch returns the same DecodingError; the budget only decides how the failure is
    // logged.
    TEVO_LOG_BUDGETED(*budget, log::level::error, "Decoding error for type ", type_path, ": ",
                      log::dec_list{payload, 0});
  } else {
    TEVO_LOG_ERROR("Decoding error for type ", type_path, ": ", log::dec_list{payload, 0});
  }
  return parse_error::DecodingError{std::move(err)};
}

}  // namespace tevo::proto
