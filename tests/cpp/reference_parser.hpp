// A straightforward frame parser to compare the real one with: the same resynchronising algorithm,
// written the plain way (the buffer is a vector cut from its front, every candidate frame's checksum
// computed over its bytes). Its records go to the same target, so a test can compare the records,
// the frames and their order of both on the same input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "utils/crc.hpp"

namespace tevo::test {

class reference_parser {
 public:
  // The layout is fixed by the family at construction and decides the header length, prefix,
  // length byte order and checksum.
  explicit reference_parser(proto::MsgType family) : family_(family), layout_(proto::frame_layout(family)) {}

  // Empty input is logged as an error and ignored. Other input is appended in slices no larger
  // than the free space below BUFFER_MAX_SIZE. After each slice, parse_step runs until it returns
  // false.
  void receive_data(std::span<const std::uint8_t> data) {
    if (data.empty()) {
      TEVO_LOG_ERROR("Data should not be empty");
      return;
    }
    while (!data.empty()) {  // slices that fit, each parsed before the next
      const std::size_t n = std::min(proto::BUFFER_MAX_SIZE - buf_.size(), data.size());
      buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      while (parse_step()) {
      }
    }
  }

  // Decoded messages, in the order their frames were accepted.
  std::vector<proto::DeviceMessage> published;
  const std::vector<std::uint8_t>& buffer() const { return buf_; }
  // The full length of the frame being assembled, including padding and checksum, or 0 while no
  // header has been located.
  std::size_t expected_length() const { return expected_; }

 private:
  static constexpr std::string_view log_target = "tevo_proto_sdk::proto::msg_parser";

  std::span<const std::uint8_t> prefix() const { return layout_.prefix(); }

  // The offset of the first complete prefix in the buffer, or nullopt.
  std::optional<std::size_t> find_prefix() const {
    const auto it = std::search(buf_.begin(), buf_.end(), prefix().begin(), prefix().end());
    if (it == buf_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - buf_.begin());
  }
  void drop(std::size_t n) { buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)); }

  // Empties the buffer but for trailing bytes that begin a prefix.
  void keep_prefix_tail() {
    // Starts with up to prefix length minus one trailing bytes and shrinks until they equal the
    // start of the prefix. With prefix {a,b,c} and a buffer ending b,a, the pair fails and the
    // single a is kept. This keeps a prefix split across two receive_data calls findable.
    std::size_t keep = std::min(buf_.size(), prefix().size() - 1);
    while (keep > 0 && !std::equal(buf_.end() - static_cast<std::ptrdiff_t>(keep), buf_.end(), prefix().begin())) --keep;
    drop(buf_.size() - keep);
  }

  // Returns true when another frame may already be complete in the buffer, and false when more
  // bytes are needed.
  bool parse_step() {
    const std::size_t H = layout_.header_len;
    if (buf_.size() <= H) {
      TEVO_LOG_TRACE("Buffer length: ", buf_.size());
      return false;
    }
    // Zero means no header has been read yet; once the length is known, later calls go straight to
    // the completeness check.
    if (expected_ == 0) {
      const auto found = find_prefix();
      if (!found) {
        TEVO_LOG_WARN("Proto header is mismatch, drop the message, buffer: ", log::hex_list{buf_, 0});
        TEVO_LOG_WARN("header_prefix: ", log::dec_list{prefix()});
        expected_ = pad_ = 0;
        keep_prefix_tail();
        return false;
      }
      if (*found > 0) {
        TEVO_LOG_WARN("Found header at index: ", *found, ", unexpected_data: ",
                      log::dec_list{std::span(buf_).first(*found), 0});
        drop(*found);
        if (buf_.size() < H) {
          TEVO_LOG_TRACE("Buffer length: ", buf_.size());
          return false;
        }
      }
      if (layout_.header_version == 0) {
        // Version 0: a big-endian length at bytes 6 and 7, padding up to a multiple of 4, then a
        // 4-byte CRC32. With a header of 8 and a payload of 5: n is 13, pad is 3, and the expected
        // length is 20.
        const std::size_t n = H + (buf_[6] << 8 | buf_[7]);
        pad_ = (4 - n % 4) % 4;
        expected_ = n + pad_ + 4;
      } else {
        // Other versions: a little-endian length right after the prefix, then a 2-byte CRC16. With
        // a header of 7 and a payload of 3, the expected length is 12.
        expected_ = H + (buf_[layout_.prefix_len] | buf_[layout_.prefix_len + 1] << 8) + 2;
        pad_ = 0;
      }
    }
    // The frame is incomplete. expected_ stays set, so the header is not parsed again when more
    // bytes come.
    if (expected_ > buf_.size()) {
      TEVO_LOG_TRACE("Expected length: ", expected_, ", buffer length: ", buf_.size());
      return false;
    }
    return check_frame();
  }

  bool check_frame() {
    const std::size_t H = layout_.header_len, E = expected_;
    const std::span<const std::uint8_t> frame = std::span(buf_).first(E);
    const std::size_t trailer = layout_.header_version == 0 ? 4 : 2;
    if (layout_.header_version == 0) {
      // Big-endian CRC32 over everything before it, padding included.
      const std::uint32_t stored = static_cast<std::uint32_t>(frame[E - 4]) << 24 | frame[E - 3] << 16 |
                                   frame[E - 2] << 8 | frame[E - 1];
      const std::uint32_t computed = utils::crc32(frame.first(E - 4));
      if (stored != computed) {
        TEVO_LOG_ERROR("CRC32 verification failed, expected: ", log::hex_number{stored, 8}, ", calculated: ",
                       log::hex_number{computed, 8});
        TEVO_LOG_ERROR("CRC verification failed");
        return resynchronise();
      }
    } else {
      // Little-endian CRC16 over the header and the payload.
      const std::uint16_t stored = static_cast<std::uint16_t>(frame[E - 2] | frame[E - 1] << 8);
      const std::uint16_t computed = utils::crc16(frame.first(E - 2));
      if (stored != computed) {
        TEVO_LOG_ERROR("CRC16 verification failed, expected: ", log::hex_number{stored, 4}, ", calculated: ",
                       log::hex_number{computed, 4}, ", expected_length: ", E, ", buffer: ", log::hex_list{frame, H});
        TEVO_LOG_ERROR("CRC verification failed");
        return resynchronise();
      }
    }
    TEVO_LOG_TRACE("CRC verification passed, buffer: ", log::hex_list{frame, H});
    // The payload length is E minus the header, padding and trailer: 20 - 8 - 3 - 4 = 5 in the
    // version 0 example.
    const auto payload = frame.subspan(H, E - pad_ - trailer - H);
    if (layout_.header_version == 2) {
      // The version 2 header ends with the source, the destination and a zero byte, as frame_of
      // writes them.
      TEVO_LOG_TRACE("Source module: ", frame[H - 3], ", Destination module: ", frame[H - 2],
                     ", payload: ", log::dec_list{payload, 0});
    } else if (layout_.header_version == 0) {
      TEVO_LOG_TRACE("Source module: ", frame[H - 3], ", Destination module: ", frame[H - 4],
                     ", payload: ", log::dec_list{payload, 0}, ", payload_len=", payload.size());
    }
    std::optional<proto::ParseError> failure;
    // Only this family is decoded; any other gives UnknownProtoType and a resynchronisation.
    if (family_ == proto::MsgType::Halvard) {
      auto decoded = proto::eeg_cap::parse_message(frame[H - 3], frame[H - 2], payload);
      if (decoded) {
        published.push_back(std::move(*decoded));
        drop(E);
        expected_ = pad_ = 0;
        // After an accepted frame, parsing continues only if another full prefix is already
        // buffered.
        return next_frame();
      }
      failure.emplace(std::move(decoded.error()));
    } else {
      failure.emplace(proto::parse_error::UnknownProtoType{family_});
    }
    TEVO_LOG_ERROR("Failed to parse message, error: ", *failure);
    return resynchronise();
  }

  // Drops the failed frame's prefix bytes so that the search starts past it. It then moves to the
  // next prefix, or keeps only a partial prefix at the tail.
  bool resynchronise() {
    expected_ = pad_ = 0;
    drop(std::min(buf_.size(), prefix().size()));
    if (const auto k = find_prefix()) {
      drop(*k);
      return next_frame();
    }
    keep_prefix_tail();
    return false;
  }

  // Any bytes before the found prefix are dropped by the next parse_step.
  bool next_frame() {
    if (!find_prefix()) return false;
    TEVO_LOG_TRACE("parsing next message");
    return true;
  }

  proto::MsgType family_;
  proto::FrameLayout layout_;
  std::vector<std::uint8_t> buf_;
  // pad_ is the padding of the current version 0 frame and 0 otherwise.
  std::size_t expected_ = 0, pad_ = 0;
};

}  // namespace tevo::test
