// The frame builder: wraps a payload in a family 11 frame from the host (App) to a module of the
// device.
//
//   "KRVN" 02 0B | LEN (u16 LE) | 02 (source App) | destination | 00 | payload | CRC-16 (LE)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/enums.hpp"
#include "utils/result.hpp"

namespace tevo::proto {

// What the 16-bit length field can carry.
inline constexpr std::size_t MAX_PAYLOAD_LEN = 65535;

// A payload the length field cannot describe: refused rather than framed with a wrong length.
struct BuildError {
  std::size_t payload_len;
  bool operator==(const BuildError&) const = default;
};
// "Payload too long: 70000 bytes (the frame's length field holds at most 65535)"
void append(std::string& out, const BuildError& e);
std::string to_string(const BuildError& e);

class MessageBuilder {
 public:
  // The family 11 builder (the only family frames are built for); logs its construction.
  MessageBuilder();

  result<std::vector<std::uint8_t>, BuildError> build(std::span<const std::uint8_t> payload,
                                                      ModuleId destination) const;

  std::span<const std::uint8_t> header_prefix() const noexcept { return layout_.prefix(); }
  MsgType builder_type() const noexcept { return builder_type_; }
  std::uint8_t header_version() const noexcept { return layout_.header_version; }
  std::uint8_t header_tail() const noexcept { return header_tail_; }

 private:
  FrameLayout layout_;
  MsgType builder_type_;
  std::uint8_t header_tail_ = 0;  // the header byte after the destination module
};

}  // namespace tevo::proto
