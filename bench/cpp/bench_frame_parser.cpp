// Frame parser throughput on a long stream of EEG data frames, side by side with its floor: a plain
// memcpy of the same bytes and the CRC-16 of every frame; and on hostile streams of the same size
// (fake headers that each claim a 64 KB frame, random bytes), whose bytes/s should stay within an
// order of magnitude of the valid stream's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "generated/eeg_cap_proto.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "proto/wire.hpp"
#include "utils/crc.hpp"

namespace {

namespace pb = tevo::eeg_cap_proto;

struct stream_data {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> frame_sizes;
};

// About 4 MB of MCU frames with four 108-byte samples each, as a device streams them.
const stream_data& eeg_stream() {
  static const stream_data s = [] {
    stream_data out;
    tevo::proto::MessageBuilder builder;  // App to module frames have the same layout and CRC
    std::uint32_t seed = 1;
    while (out.bytes.size() < (4u << 20)) {
      pb::MainApp m;
      m.msg_id = static_cast<std::uint32_t>(out.frame_sizes.size());
      auto& data = m.eeg.emplace().data.emplace();
      for (auto* sample : {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4}) {
        auto& smp = sample->emplace();
        smp.timestamp = m.msg_id * 4;
        for (int i = 0; i < 108; ++i) {
          seed = seed * 1103515245 + 12345;
          smp.data.push_back(static_cast<std::uint8_t>(seed >> 16));
        }
      }
      data.freq = pb::EegSr::EegSr250hz;
      data.gain = pb::EegGain::EegGain24;
      auto frame = builder.build(tevo::proto::encode(m), tevo::proto::ModuleId::Mcu).value();
      frame[8] = 0;  // from the main board
      frame[9] = 2;  // to the App
      const std::uint16_t crc = tevo::utils::crc16(std::span(frame).first(frame.size() - 2));
      frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
      frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
      out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
      out.frame_sizes.push_back(frame.size());
    }
    return out;
  }();
  return s;
}

void set_counters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * eeg_stream().bytes.size()));
}

// The 8 bytes "KRVN", 2, 11, 0xFF, 0xFF over and over: each claims a frame of 65548 bytes.
const std::vector<std::uint8_t>& fake_header_stream() {
  static const std::vector<std::uint8_t> s = [] {
    const std::uint8_t fake[] = {'K', 'R', 'V', 'N', 2, 11, 0xFF, 0xFF};
    std::vector<std::uint8_t> out;
    while (out.size() < eeg_stream().bytes.size()) out.insert(out.end(), std::begin(fake), std::end(fake));
    return out;
  }();
  return s;
}

const std::vector<std::uint8_t>& random_stream() {
  static const std::vector<std::uint8_t> s = [] {
    std::vector<std::uint8_t> out(eeg_stream().bytes.size());
    std::uint32_t seed = 5;
    for (auto& b : out) {
      seed = seed * 1103515245 + 12345;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    return out;
  }();
  return s;
}

void parse_hostile(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  tevo::proto::MessageParser parser("bench", tevo::proto::MsgType::Halvard);
  for (auto _ : state)
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      parser.receive_data(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ParserFakeHeaders(benchmark::State& state) { parse_hostile(state, fake_header_stream()); }
void BM_ParserRandomBytes(benchmark::State& state) { parse_hostile(state, random_stream()); }

void BM_Memcpy(benchmark::State& state) {
  const auto& s = eeg_stream();
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> dst(tevo::proto::BUFFER_MAX_SIZE);
  for (auto _ : state) {
    for (std::size_t at = 0; at < s.bytes.size(); at += piece) {
      const std::size_t n = std::min(piece, s.bytes.size() - at);
      std::memcpy(dst.data(), s.bytes.data() + at, n);
      benchmark::ClobberMemory();
    }
  }
  set_counters(state);
}

void BM_Crc16(benchmark::State& state) {
  const auto& s = eeg_stream();
  for (auto _ : state) {
    std::size_t at = 0;
    for (std::size_t size : s.frame_sizes) {
      benchmark::DoNotOptimize(tevo::utils::crc16(std::span(s.bytes).subspan(at, size - 2)));
      at += size;
    }
  }
  set_counters(state);
}

void BM_Parser(benchmark::State& state) {
  const auto& s = eeg_stream();
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  tevo::proto::MessageParser parser("bench", tevo::proto::MsgType::Halvard);
  auto reader = parser.subscribe();
  std::size_t published = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < s.bytes.size(); at += piece)
      parser.receive_data(std::span(s.bytes).subspan(at, std::min(piece, s.bytes.size() - at)));
    while (reader.try_recv().status != tevo::rt::recv_status::empty) ++published;
  }
  if (published == 0) state.SkipWithError("nothing published");
  set_counters(state);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * s.frame_sizes.size()),
                                                  benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Memcpy)->Arg(40960)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parser)->Arg(40960)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParserFakeHeaders)->Arg(40960)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParserRandomBytes)->Arg(40960)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
