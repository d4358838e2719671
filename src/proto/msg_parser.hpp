// One device's frame parser: takes bytes in pieces of any size, cuts them into frames of its
// family, checks length and checksum, decodes family 11 payloads and publishes each decoded
// message with the device id. Bad bytes are logged and dropped; nothing is raised.
//
// Not thread-safe: the holder serialises calls. Copies share the message queue and buffer on their
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "proto/eeg_cap/device_message.hpp"
#include "proto/enums.hpp"
#include "runtime/broadcast.hpp"
#include "utils/crc_ranges.hpp"

namespace tevo::proto {

// The most bytes a parser holds; the largest frame (65550 bytes) fits.
inline constexpr std::size_t BUFFER_MAX_SIZE = 81920;

// An item of the decoded-message queue.
struct ParsedMessage {
  std::string device_id;
  DeviceMessage message;
  std::size_t frame_size = 0;  // the frame it was decoded from: what it costs a queue, about
};

class MessageParser {
 public:
  MessageParser(std::string device_id, MsgType msg_type);
  // Same device, family, buffered bytes and header state; the same queue.
  MessageParser(const MessageParser& other);
  MessageParser& operator=(const MessageParser&) = delete;
  MessageParser(MessageParser&&) noexcept = default;
  // Reports the records its budget still holds back.
  ~MessageParser();

  // Appends and parses; every complete frame is delivered or dropped before it returns.
  void receive_data(std::span<const std::uint8_t> data);

  // A new reader of the queue: sees what is published from now on.
  rt::subscription<ParsedMessage> subscribe() const { return sender_.subscribe(); }
  // One that holds no message for itself (see rt::publisher::subscribe_passive).
  rt::subscription<ParsedMessage> subscribe_passive() const { return sender_.subscribe_passive(); }
  // The same for every copy of this parser: identifies its decoded-message queue.
  const void* queue_id() const noexcept { return sender_.queue_id(); }
  // Messages published that a routing loop (any reader holding messages) has not taken yet.
  std::uint64_t unread() const { return sender_.unread(); }

  const std::string& device_id() const noexcept { return device_id_; }
  MsgType msg_type() const noexcept { return msg_type_; }
  std::span<const std::uint8_t> header_prefix() const noexcept { return layout_.prefix(); }
  std::size_t header_len() const noexcept { return layout_.header_len; }
  std::uint8_t header_version() const noexcept { return layout_.header_version; }
  // Bytes not yet consumed, and the header state of the frame they start with.
  std::span<const std::uint8_t> buffer() const noexcept { return {buf_.data() + start_, buf_.size() - start_}; }
  std::size_t expected_length() const noexcept { return expected_length_; }
  std::size_t pad_len() const noexcept { return pad_len_; }
  std::size_t buffer_capacity() const noexcept { return buf_.capacity(); }
  // Error and warning records held back and not yet summarised.
  std::uint64_t records_held() const noexcept { return log_budget_.held(); }

 private:
  enum class step { again, wait };

  void parse();
  step parse_once();
  step check_and_deliver();
  step resynchronise();
  step mismatch();
  step next_frame();

  std::size_t len() const noexcept { return buf_.size() - start_; }
  // The most bytes a record shows of a frame whose header was found: its header. Past it comes a
  // payload, which may hold the Wi-Fi password.
  std::size_t shown_bytes() const noexcept { return layout_.header_len; }
  void consume(std::size_t n) noexcept;
  void keep_prefix_tail() noexcept;
  void compact() noexcept;
  void clear() noexcept;
  void make_room(std::size_t more);
  void release_storage() noexcept;

  std::string device_id_;
  FrameLayout layout_;
  // buf_[start_, size) holds the unconsumed bytes. Consumed bytes are dropped from the front only
  // when new data would not fit behind the rest, so each byte moves a bounded number of times.
  // Its space (and the checksums') is taken as data arrives and given back once all is consumed:
  // an idle parser holds none.
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  // Checksums of candidate frames, over buf_ positions: a run of fake headers costs linear time.
  utils::crc16_ranges crc16_;
  utils::crc32_ranges crc32_;
  rt::publisher<ParsedMessage> sender_;
  // Decoded in the current call and published together when the bytes at hand are parsed: the
  // readers are woken once per piece of input, not once per frame.
  std::vector<std::shared_ptr<const ParsedMessage>> decoded_;
  // Never read: the queue always has a subscriber while a parser exists. Passive, so that it keeps
  // no message alive once the readers have read it.
  std::shared_ptr<rt::subscription<ParsedMessage>> first_subscription_;
  // Error and warning records of this parser and of its payload decoding (not shared by copies).
  log::record_budget log_budget_;
  std::size_t expected_length_ = 0;  // 0: the header of the frame at the front is not read yet
  std::size_t pad_len_ = 0;
  MsgType msg_type_;
};

}  // namespace tevo::proto
