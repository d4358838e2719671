/*
 * Formats the payload-too-long error and wraps a payload in a frame built on MsgType::Halvard's
 * layout. The frame is the layout's prefix, then a little-endian length, source App, the
 * destination and a tail byte. The payload follows, then a CRC-16 over everything before it,
 * stored low byte first.
 */
#include "proto/msg_builder.hpp"

#include <charconv>

#include "log/log.hpp"
#include "utils/crc.hpp"

namespace tevo::proto {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::proto::msg_builder";

}  // namespace

void append(std::string& out, const BuildError& e) {
  out += "Payload too long: ";
  log::append(out, e.payload_len);
  out += " bytes (the frame's length field holds at most ";
  log::append(out, MAX_PAYLOAD_LEN);
  out += ')';
}

std::string to_string(const BuildError& e) {
  std::string out;
  append(out, e);
  return out;
}

MessageBuilder::MessageBuilder() : layout_(frame_layout(MsgType::Halvard)), builder_type_(MsgType::Halvard) {
  TEVO_LOG_DEBUG("BuilderType: ", builder_type_, ", Project ID: 0x",
                 log::hex_number{static_cast<unsigned>(builder_type_)}, ", Header version: ",
                 static_cast<unsigned>(layout_.header_version), ", header_prefix: ",
                 log::dec_list{layout_.prefix()});
}

result<std::vector<std::uint8_t>, BuildError> MessageBuilder::build(std::span<const std::uint8_t> payload,
                                                                    ModuleId destination) const {
  // The length field has only 16 bits, so a 70000-byte payload is refused with BuildError{70000}
  // instead of being framed.
  if (payload.size() > MAX_PAYLOAD_LEN) return unexpected{BuildError{payload.size()}};
  const auto prefix = layout_.prefix();
  std::vector<std::uint8_t> frame;
  // header_len covers the prefix and the five bytes pushed after it, and the 2 is for the CRC, so
  // the frame needs one allocation.
  frame.reserve(layout_.header_len + payload.size() + 2);
  frame.insert(frame.end(), prefix.begin(), prefix.end());
  // Low byte first: a 300-byte payload gives 0x2C, then 0x01.
  frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(ModuleId::App));
  frame.push_back(static_cast<std::uint8_t>(destination));
  frame.push_back(header_tail_);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The CRC covers the header and the payload, so it can only be taken once both are in place.
  const std::uint16_t crc = utils::crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

}  // namespace tevo::proto
