#include "proto/msg_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>

#include "log/log.hpp"
#include "proto/eeg_cap/msg_builder.hpp"

namespace tevo::proto {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::proto::msg_parser";

// Damaged input can make every few bytes an error record: those records share the parser's budget.
#define PARSER_LOG_ERROR(...) TEVO_LOG_BUDGETED(log_budget_, ::tevo::log::level::error, __VA_ARGS__)
#define PARSER_LOG_WARN(...) TEVO_LOG_BUDGETED(log_budget_, ::tevo::log::level::warning, __VA_ARGS__)

std::optional<std::size_t> find_prefix(std::span<const std::uint8_t> hay, std::span<const std::uint8_t> prefix) {
  const std::size_t p = prefix.size();
  if (hay.size() < p) return std::nullopt;
  const std::uint8_t* base = hay.data();
  const std::uint8_t* const last = base + (hay.size() - p);  // the last start that fits
  for (const std::uint8_t* at = base; at <= last; ++at) {
    at = static_cast<const std::uint8_t*>(std::memchr(at, prefix[0], static_cast<std::size_t>(last - at) + 1));
    if (!at) return std::nullopt;
    if (std::memcmp(at + 1, prefix.data() + 1, p - 1) == 0) return static_cast<std::size_t>(at - base);
  }
  return std::nullopt;
}

std::uint16_t load_le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint16_t load_be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// The space a drained parser keeps for the next piece: a few frames of an EEG stream. Anything
// larger (a burst, one big frame) is given back.
constexpr std::size_t kept_when_drained = 4096;

std::size_t message_bytes(const ParsedMessage& m) { return sizeof(ParsedMessage) + m.frame_size; }

std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

}  // namespace

MessageParser::MessageParser(std::string device_id, MsgType msg_type)
    : device_id_(std::move(device_id)),
      layout_(frame_layout(msg_type)),
      sender_(rt::queue_capacity, rt::queue_byte_capacity, &message_bytes),
      log_budget_(log_target, __FILE__, __LINE__),
      msg_type_(msg_type) {
  TEVO_LOG_DEBUG("ParserType: ", msg_type_, ", Project ID: 0x", log::hex_number{static_cast<unsigned>(msg_type_)},
                 ", Header version: ", static_cast<unsigned>(layout_.header_version),
                 ", header_prefix: ", log::dec_list{layout_.prefix()});
  first_subscription_ = std::make_shared<rt::subscription<ParsedMessage>>(sender_.subscribe_passive());
}

MessageParser::MessageParser(const MessageParser& other)
    : device_id_(other.device_id_),
      layout_(other.layout_),
      sender_(other.sender_),
      first_subscription_(other.first_subscription_),
      log_budget_(log_target, __FILE__, __LINE__),
      expected_length_(other.expected_length_),
      pad_len_(other.pad_len_),
      msg_type_(other.msg_type_) {
  const auto held = other.buffer();
  if (!held.empty()) {
    make_room(held.size());
    buf_.assign(held.begin(), held.end());
  }
}

MessageParser::~MessageParser() {
  try {
    log_budget_.report_held();
  } catch (const std::bad_alloc&) {  // the summary is lost, nothing else
  }
}

// Space for `more` bytes behind the held ones (their sum is at most BUFFER_MAX_SIZE). Consumed bytes
// are dropped from the front first when they are at least half of what is there (so each byte
// moves a bounded number of times); the buffer grows by doubling: a stream allocates a few times,
// then never while it keeps coming.
void MessageParser::make_room(std::size_t more) {
  if (start_ >= len()) compact();
  const std::size_t need = buf_.size() + more;
  if (need <= buf_.capacity()) return;
  const std::size_t grown = std::min(std::max({need, 2 * buf_.capacity(), std::size_t{256}}), BUFFER_MAX_SIZE);
  buf_.reserve(grown);
  // The checksums of a frame anywhere in the buffer are then taken without allocating.
  if (layout_.header_version == 0)
    crc32_.reserve(grown);
  else
    crc16_.reserve(grown);
}

void MessageParser::release_storage() noexcept {
  std::vector<std::uint8_t>().swap(buf_);
  start_ = 0;
  crc16_.release();
  crc32_.release();
}

void MessageParser::receive_data(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    PARSER_LOG_ERROR("Data should not be empty");
    return;
  }
  // Data that does not fit goes in slices that do, each parsed before the next: parsing a full
  // buffer always consumes bytes, so nothing is lost to the limit.
  while (!data.empty()) {
    const std::size_t room = BUFFER_MAX_SIZE - len();
    if (room == 0) {  // not reached: kept so that the buffer stays bounded whatever happens
      PARSER_LOG_ERROR("Buffer is out of space. (BUFFER_MAX_SIZE = ", BUFFER_MAX_SIZE,
                       "), buffer length: ", len(), ", data len: ", data.size());
      clear();
      expected_length_ = pad_len_ = 0;
      return;
    }
    const auto piece = data.first(std::min(room, data.size()));
    data = data.subspan(piece.size());
    if (buf_.size() + piece.size() > BUFFER_MAX_SIZE) compact();
    if (buf_.size() + piece.size() > buf_.capacity()) make_room(piece.size());
    buf_.insert(buf_.end(), piece.begin(), piece.end());  // within the room made: no allocation
    parse();
    sender_.publish_all(decoded_);
    decoded_.clear();
  }
  if (len() == 0 && buf_.capacity() > kept_when_drained) release_storage();
  if (decoded_.capacity() > kept_when_drained / sizeof(decoded_[0]))
    std::vector<std::shared_ptr<const ParsedMessage>>().swap(decoded_);
  log_budget_.settle();
}

void MessageParser::parse() {
  // One frame per round, in a loop: a buffer of thousands of small frames must not deepen the stack.
  while (parse_once() == step::again) {
  }
}

MessageParser::step MessageParser::parse_once() {
  const std::size_t H = layout_.header_len;
  if (len() <= H) {
    TEVO_LOG_TRACE("Buffer length: ", len());
    return step::wait;
  }
  if (expected_length_ != 0) {
    if (expected_length_ > len()) {
      TEVO_LOG_TRACE("Expected length: ", expected_length_, ", buffer length: ", len());
      return step::wait;
    }
    return check_and_deliver();
  }

  const auto found = find_prefix(buffer(), layout_.prefix());
  if (!found) return mismatch();
  if (const std::size_t i = *found; i > 0) {
    // By their count only: junk before a header may be the rest of a frame met from its middle
    // (a lost notification), a Wi-Fi reply's password among it.
    PARSER_LOG_WARN("Found header at index: ", i, ", unexpected_data: ", log::dec_list{buffer().first(i), 0});
    consume(i);
    // A header cut short: keep the bytes from the prefix on and wait for the rest.
    if (len() < H) {
      TEVO_LOG_TRACE("Buffer length: ", len());
      return step::wait;
    }
  }

  const std::uint8_t* b = buffer().data();
  if (layout_.header_version == 0) {
    const std::size_t n = H + load_be16(b + 6);
    pad_len_ = (4 - n % 4) % 4;
    expected_length_ = n + pad_len_ + 4;
  } else {
    expected_length_ = H + load_le16(b + layout_.prefix_len) + 2;
    pad_len_ = 0;
  }
  if (expected_length_ > len()) {
    TEVO_LOG_TRACE("Expected length: ", expected_length_, ", buffer length: ", len());
    return step::wait;
  }
  return check_and_deliver();
}

MessageParser::step MessageParser::check_and_deliver() {
  const std::size_t H = layout_.header_len;
  const std::size_t E = expected_length_;
  const auto frame = buffer().first(E);
  const std::size_t trailer = layout_.header_version == 0 ? 4 : 2;

  if (layout_.header_version == 0) {
    const std::uint32_t stored = load_be32(frame.data() + E - 4);
    const std::uint32_t computed = crc32_.crc(buf_, start_, start_ + E - 4);
    if (stored != computed) {
      PARSER_LOG_ERROR("CRC32 verification failed, expected: ", log::hex_number{stored, 8}, ", calculated: ",
                       log::hex_number{computed, 8});
      PARSER_LOG_ERROR("CRC verification failed");
      return resynchronise();
    }
  } else {
    const std::uint16_t stored = load_le16(frame.data() + E - 2);
    const std::uint16_t computed = crc16_.crc(buf_, start_, start_ + E - 2);
    if (stored != computed) {
      PARSER_LOG_ERROR("CRC16 verification failed, expected: ", log::hex_number{stored, 4}, ", calculated: ",
                       log::hex_number{computed, 4}, ", expected_length: ", E,
                       ", buffer: ", log::hex_list{frame, shown_bytes()});
      PARSER_LOG_ERROR("CRC verification failed");
      return resynchronise();
    }
  }
  TEVO_LOG_TRACE("CRC verification passed, buffer: ", log::hex_list{frame, shown_bytes()});

  const auto payload = frame.subspan(H, E - pad_len_ - trailer - H);
  if (layout_.header_version == 2) {
    TEVO_LOG_TRACE("Source module: ", frame[H - 3], ", Destination module: ", frame[H - 2],
                   ", payload: ", log::dec_list{payload, 0});
  } else if (layout_.header_version == 0) {
    TEVO_LOG_TRACE("Source module: ", frame[H - 3], ", Destination module: ", frame[H - 4],
                   ", payload: ", log::dec_list{payload, 0}, ", payload_len=", payload.size());
  }

  std::optional<ParseError> failure;
  if (msg_type_ == MsgType::Halvard) {
    // Decoded where the queue will hold it.
    auto parsed = std::make_shared<ParsedMessage>();
    parsed->device_id = device_id_;
    parsed->frame_size = E;
    failure = eeg_cap::parse_message_into(parsed->message, frame[H - 3], frame[H - 2], payload, &log_budget_);
    if (!failure) {
      decoded_.push_back(std::move(parsed));
      consume(E);
      expected_length_ = pad_len_ = 0;
      return next_frame();
    }
  } else {
    failure.emplace(parse_error::UnknownProtoType{msg_type_});
  }
  PARSER_LOG_ERROR("Failed to parse message, error: ", *failure);
  return resynchronise();
}

// Drops the prefix of a bad frame and looks for the next one; the rest of the bad frame is searched
// like any other bytes.
MessageParser::step MessageParser::resynchronise() {
  expected_length_ = pad_len_ = 0;
  consume(std::min(len(), layout_.prefix().size()));
  if (const auto k = find_prefix(buffer(), layout_.prefix())) {
    consume(*k);
    return next_frame();
  }
  keep_prefix_tail();
  return step::wait;
}

MessageParser::step MessageParser::mismatch() {
  // The count only, as for junk before a header: no header was found in these bytes.
  PARSER_LOG_WARN("Proto header is mismatch, drop the message, buffer: ", log::hex_list{buffer(), 0});
  PARSER_LOG_WARN("header_prefix: ", log::dec_list{layout_.prefix()});
  expected_length_ = pad_len_ = 0;
  keep_prefix_tail();
  return step::wait;
}

MessageParser::step MessageParser::next_frame() {
  if (!find_prefix(buffer(), layout_.prefix())) return step::wait;  // the bytes wait for the next call
  TEVO_LOG_TRACE("parsing next message");
  return step::again;
}

void MessageParser::consume(std::size_t n) noexcept {
  start_ += n;
  if (start_ == buf_.size()) clear();
}

void MessageParser::clear() noexcept {
  buf_.clear();
  start_ = 0;
  crc16_.reset();
  crc32_.reset();
}

// Empties the buffer but for trailing bytes that begin a prefix: the next call may complete it.
void MessageParser::keep_prefix_tail() noexcept {
  const auto held = buffer();
  const auto prefix = layout_.prefix();
  std::size_t keep = std::min(held.size(), prefix.size() - 1);
  while (keep > 0 && std::memcmp(held.data() + held.size() - keep, prefix.data(), keep) != 0) --keep;
  consume(held.size() - keep);
}

void MessageParser::compact() noexcept {
  if (start_ == 0) return;
  const std::size_t n = len();
  std::memmove(buf_.data(), buf_.data() + start_, n);
  buf_.resize(n);
  start_ = 0;
  crc16_.reset();
  crc32_.reset();
}

}  // namespace tevo::proto
