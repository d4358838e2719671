#include "proto/enums.hpp"

#include <initializer_list>

#include "log/log.hpp"

namespace tevo::proto {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::proto::enums";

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

std::optional<MsgType> msg_type_from_u8(std::uint8_t value) noexcept {
  if (value > 16 || value == 14) return std::nullopt;
  return static_cast<MsgType>(value);
}

std::string_view member_name(MsgType t) noexcept {
  switch (t) {
    case MsgType::Vantor: return "Vantor";
    case MsgType::Pelmar: return "Pelmar";
    case MsgType::Drovik: return "Drovik";
    case MsgType::Quillon: return "Quillon";
    case MsgType::QuillonV1_5: return "QuillonV1_5";
    case MsgType::Tessaly: return "Tessaly";
    case MsgType::TessalyV2: return "TessalyV2";
    case MsgType::Sefra: return "Sefra";
    case MsgType::TAV: return "TAV";
    case MsgType::Wolmet: return "Wolmet";
    case MsgType::Fenrow: return "Fenrow";
    case MsgType::Halvard: return "Halvard";
    case MsgType::Ostrel: return "Ostrel";
    case MsgType::Lumeth: return "Lumeth";
    case MsgType::Cantrel: return "Cantrel";
    case MsgType::Zephane: return "Zephane";
  }
  return "?";
}

void append(std::string& out, MsgType t) { out += member_name(t); }

FrameLayout frame_layout(MsgType t) noexcept {
  const auto T = static_cast<std::uint8_t>(t);
  switch (t) {
    case MsgType::Pelmar:
    case MsgType::Quillon:
    case MsgType::QuillonV1_5:
    case MsgType::Tessaly:
    case MsgType::TessalyV2:
      return make_layout(1, {'K', 'R', 'V', 'N', 0x01, T}, 8);
    case MsgType::Halvard:
      return make_layout(2, {'K', 'R', 'V', 'N', 0x02, 0x0B}, 11);
    case MsgType::Fenrow:
      return make_layout(0, {'K', 'v', 'R', 'T'}, 8);
    case MsgType::Vantor:
      // Laid out as family 10: the header holds the prefix and the length field, and the module
      // bytes (at header length - 3 and - 4) fall inside the frame.
      return make_layout(0, {'K', 'R', 'V', 'N', 0x00, 0x00}, 8);
    default:  // 2, 7, 8, 9, 12, 13, 15, 16
      return make_layout(2, {'K', 'R', 'V', 'N', 0x02, T, 0x01}, 12);
  }
}

// ---- parse errors ------------------------------------------------------------------------------

namespace {

struct error_text {
  std::string& out;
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

  template <class F>
  void named(std::string_view name, F body) {
    out += name;
    out += '(';
    body();
    out += ')';
  }
};

}  // namespace

void append(std::string& out, const ParseError& e) { std::visit(error_text{out}, e.value); }

std::string to_string(const ParseError& e) {
  std::string out;
  append(out, e);
  return out;
}

ParseError decoding_error(std::string_view type_path, std::span<const std::uint8_t> payload, DecodeError err) {
  TEVO_LOG_ERROR("Decoding error for type ", type_path, ": ", log::dec_list{payload});
  return parse_error::DecodingError{std::move(err)};
}

}  // namespace tevo::proto
