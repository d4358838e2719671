// Protobuf wire coding of the schema's records, driven by their field tables.
//
// Encoding writes fields in field-number order, leaves scalars at their default out, writes every
// present sub-message (also an empty one) and nothing else. Decoding skips unknown fields, keeps
// unlisted enum numbers, merges a repeated sub-message into the one already read, and fails with a
// DecodeError whose context lists the (message, field) pairs from the innermost outwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/message_table.hpp"
#include "utils/result.hpp"

namespace tevo::proto {

// Levels of sub-messages and skipped groups a decode may enter.
inline constexpr int decode_nesting_budget = 100;

struct DecodeError {
  std::string description;
  // (message name, field name), innermost first.
  std::vector<std::pair<std::string, std::string>> stack;

  bool operator==(const DecodeError&) const = default;
};

// DecodeError { description: "...", stack: [("EegConfig", "freq"), ...] }
void append(std::string& out, const DecodeError& e);
std::string debug_text(const DecodeError& e);

namespace detail {
void encode(const MessageDesc& desc, const void* record, std::vector<std::uint8_t>& out);
std::size_t encoded_len(const MessageDesc& desc, const void* record) noexcept;
// Decodes into a default record; false with the error filled in on failure.
bool decode(const MessageDesc& desc, void* record, std::span<const std::uint8_t> data, DecodeError& err);
}  // namespace detail

// Appends the encoding of the message.
template <Message M>
void encode(const M& msg, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + detail::encoded_len(*message_desc<M>, &msg));
  detail::encode(*message_desc<M>, &msg, out);
}

template <Message M>
std::vector<std::uint8_t> encode(const M& msg) {
  std::vector<std::uint8_t> out;
  encode(msg, out);
  return out;
}

// Number of bytes encode() appends.
template <Message M>
std::size_t encoded_len(const M& msg) noexcept {
  return detail::encoded_len(*message_desc<M>, &msg);
}

// One whole message (a frame payload, no length prefix). No partial message on failure.
template <Message M>
result<M, DecodeError> decode(std::span<const std::uint8_t> data) {
  M msg;
  DecodeError err;
  if (!detail::decode(*message_desc<M>, &msg, data, err)) return unexpected{std::move(err)};
  return msg;
}

}  // namespace tevo::proto
