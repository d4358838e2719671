// Frame parser on untrusted bytes, for every family.
//
// Input: [family][split seed] then records [tag][len lo][len hi][bytes...]. A record with an odd
// tag is raw bytes (junk, partial or damaged frames); an even tag wraps its bytes into a valid frame
// of the family, with source and destination taken from the tag. The stream is parsed whole, in
// random pieces and in pieces of at most 20 bytes: the messages must be the same whatever the split,
// the buffer must stay within its limit, and a stream of frames that all decode must give exactly
// those messages. Split the same way, a plain reference parser must give the same messages and the
// same records in the same order.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../cpp/frame_fixtures.hpp"
#include "../cpp/reference_parser.hpp"
#include "log/log.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_parser.hpp"

namespace {

using tevo::proto::MessageParser;
using tevo::proto::MsgType;


// Keeps every record of the run in progress; the limit fallback must never be needed.
class recording_backend final : public tevo::log::backend {
 public:
  bool accepts(tevo::log::level, std::string_view) const noexcept override { return true; }
  void deliver(const tevo::log::record& rec) noexcept override {
    if (rec.message.starts_with("Buffer is out of space")) std::abort();
    records.emplace_back(rec.lvl, std::string(rec.message));
  }
  std::vector<std::pair<tevo::log::level, std::string>> records;
};

recording_backend& recorder() {
  static recording_backend backend;
  return backend;
}


template <class Split>
std::vector<tevo::proto::DeviceMessage> run(MsgType family, std::span<const std::uint8_t> stream, Split next_piece) {
  MessageParser parser("fuzz", family);
  recorder().records.clear();  // the construction record has no counterpart in the reference
  auto sub = parser.subscribe();
  std::vector<tevo::proto::DeviceMessage> out;
  auto drain = [&] {
    for (;;) {
      auto r = sub.try_recv();
      if (r.status != tevo::rt::recv_status::item) break;
      if (r.item->device_id != "fuzz") std::abort();
      out.push_back(r.item->message);
    }
  };
  while (!stream.empty()) {
    const std::size_t n = std::min(stream.size(), next_piece());
    parser.receive_data(stream.first(n));
    stream = stream.subspan(n);
    if (parser.buffer().size() > tevo::proto::BUFFER_MAX_SIZE) std::abort();
    // Storage follows what the parser holds, never past the bound; a drained parser keeps little.
    if (parser.buffer_capacity() > tevo::proto::BUFFER_MAX_SIZE) std::abort();
    if (parser.buffer().empty() && parser.buffer_capacity() > 4096) std::abort();
    if (parser.expected_length() != 0 && parser.expected_length() <= parser.buffer().size()) std::abort();
    drain();  // the queue keeps only the newest 16384 items
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tevo::log::install_backend(&recorder());
  tevo::log::set_max_level(tevo::log::level::trace);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& members = tevo::proto::msg_type_members;
  const auto family = static_cast<MsgType>(members[data[0] % std::size(members)].value);
  std::uint32_t seed = data[1] * 2654435761u + 1;
  std::span<const std::uint8_t> in(data + 2, size - 2);

  std::vector<std::uint8_t> stream;
  std::vector<tevo::proto::DeviceMessage> expected;
  bool all_frames_decode = true;
  while (in.size() >= 3) {
    const std::uint8_t tag = in[0];
    const std::size_t len = std::min<std::size_t>(in[1] | in[2] << 8, in.size() - 3);
    const auto bytes = in.subspan(3, len);
    in = in.subspan(3 + len);
    if (tag & 1) {
      stream.insert(stream.end(), bytes.begin(), bytes.end());
      all_frames_decode = false;
      continue;
    }
    const std::uint8_t source = (tag >> 1) & 3, destination = (tag >> 3) & 3;
    const auto frame = tevo::test::frame_of(family, bytes, source, destination);
    stream.insert(stream.end(), frame.begin(), frame.end());
    if (family != MsgType::Halvard) {
      all_frames_decode = false;
      continue;
    }
    auto decoded = tevo::proto::eeg_cap::parse_message(source, destination, bytes);
    if (decoded) {
      expected.push_back(std::move(*decoded));
    } else {
      all_frames_decode = false;
    }
  }
  stream.insert(stream.end(), in.begin(), in.end());

  const auto whole = run(family, stream, [&] { return stream.size(); });
  auto lcg = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 16;
  };
  const std::uint32_t split_seed = seed;
  recorder().records.clear();
  const auto random_pieces = run(family, stream, [&] { return std::size_t{1} + lcg() % 600; });
  const auto records = std::move(recorder().records);

  // The same split through the reference.
  seed = split_seed;
  recorder().records.clear();
  tevo::test::reference_parser reference(family);
  for (std::span<const std::uint8_t> rest = stream; !rest.empty();) {
    const std::size_t n = std::min(rest.size(), std::size_t{1} + lcg() % 600);
    reference.receive_data(rest.first(n));
    rest = rest.subspan(n);
  }
  if (recorder().records != records || reference.published != random_pieces) std::abort();

  const auto small_pieces = run(family, stream, [&] { return std::size_t{1} + lcg() % 20; });
  if (random_pieces != whole || small_pieces != whole) std::abort();
  if (family != MsgType::Halvard && !whole.empty()) std::abort();
  if (all_frames_decode && whole != expected) std::abort();
  return 0;
}
