// Frames as devices of each family send them, and a reader of a parser's queue, for the frame
// parser, builder, fuzz and benchmark code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/enums.hpp"
#include "proto/msg_parser.hpp"
#include "utils/crc.hpp"

namespace tevo::test {

// A frame of `family` around `payload`. Version 2 headers carry `source` and `destination`;
// version 0 headers (families 0 and 10) carry them at bytes 5 and 4 for family 10.
inline std::vector<std::uint8_t> frame_of(proto::MsgType family, std::span<const std::uint8_t> payload,
                                          std::uint8_t source = 0, std::uint8_t destination = 2) {
  const proto::FrameLayout l = proto::frame_layout(family);
  const auto prefix = l.prefix();
  std::vector<std::uint8_t> f(prefix.begin(), prefix.end());
  const auto len = static_cast<std::uint16_t>(payload.size());
  if (l.header_version == 0) {
    if (family == proto::MsgType::Fenrow) {
      f.push_back(destination);
      f.push_back(source);
    }
    f.push_back(static_cast<std::uint8_t>(len >> 8));
    f.push_back(static_cast<std::uint8_t>(len & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    while (f.size() % 4 != 0) f.push_back(0xEE);  // padding: not examined
    const std::uint32_t crc = utils::crc32(f);
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(crc >> shift));
    return f;
  }
  f.push_back(static_cast<std::uint8_t>(len & 0xFF));
  f.push_back(static_cast<std::uint8_t>(len >> 8));
  if (l.header_version == 2) {
    f.push_back(source);
    f.push_back(destination);
    f.push_back(0);
  }
  f.insert(f.end(), payload.begin(), payload.end());
  const std::uint16_t crc = utils::crc16(f);
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

inline std::vector<std::uint8_t> frame_of(proto::MsgType family, std::initializer_list<std::uint8_t> payload,
                                          std::uint8_t source = 0, std::uint8_t destination = 2) {
  return frame_of(family, std::span<const std::uint8_t>(payload.begin(), payload.size()), source, destination);
}

// Everything published on a parser's queue since the reader subscribed.
class queue_reader {
 public:
  explicit queue_reader(const proto::MessageParser& p) : sub_(p.subscribe()) {}
  std::vector<proto::ParsedMessage> take() {
    std::vector<proto::ParsedMessage> out;
    for (;;) {
      auto r = sub_.try_recv();
      if (r.status != rt::recv_status::item) break;
      out.push_back(*r.item);
    }
    return out;
  }

 private:
  rt::subscription<proto::ParsedMessage> sub_;
};

}  // namespace tevo::test
