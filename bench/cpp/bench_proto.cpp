// Decoding and JSON rendering of the two messages that dominate a device's traffic: an EEG data
// MainApp with four 108-byte samples and an IMU sample MainApp. Reference in the same run: a
// memcpy of the payload. bench/python/bench_proto.py runs this binary and puts the figures beside
// the Python protobuf package's on the same payloads (the payload_crc counter lets it check that
// both sides build the same bytes).
//
// The allocs counter is heap allocations per iteration: decoding should allocate only what the
// message holds (one buffer per sample's bytes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "generated/eeg_cap_proto.hpp"
#include "proto/json.hpp"
#include "proto/wire.hpp"

// ---- allocation counting -----------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}

// Replacements of the global allocation functions, malloc-based so they pair with each other.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace tevo::eeg_cap_proto;
namespace proto = tevo::proto;

// Built the same way by bench/python/bench_proto.py.
MainApp eeg_message() {
  MainApp m;
  m.msg_id = 4242;
  auto& data = m.eeg.emplace().data.emplace();
  std::optional<EegSample>* samples[] = {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4};
  for (int s = 0; s < 4; ++s) {
    auto& sample = samples[s]->emplace();
    sample.timestamp = 1'000'000u + 4u * static_cast<std::uint32_t>(s);
    for (int i = 0; i < 108; ++i) sample.data.push_back(static_cast<std::uint8_t>(s * 31 + i * 7));
  }
  data.freq = EegSr::EegSr250hz;
  data.gain = EegGain::EegGain24;
  return m;
}

MainApp imu_message() {
  MainApp m;
  m.msg_id = 77;
  auto& d = m.imu.emplace().data.emplace();
  d.timestamp = 123456;
  d.accel = ImuValue{0.01f, -0.98f, 9.81f, ImuType::RawData};
  d.gyro = ImuValue{1.5f, -2.25f, 0.125f, ImuType::CalibratedData};
  d.mag = ImuValue{-31.4f, 12.5f, 40.0f, ImuType::RawData};
  d.acc_coefficient = 0.000598f;
  d.gyro_coefficient = 0.0609756f;
  d.mag_coefficient = 0.15f;
  d.freq = ImuSr::ImuSr100hz;
  return m;
}

std::uint32_t crc32(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t c = 0xffffffffu;
  for (std::uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void describe(benchmark::State& state, const std::vector<std::uint8_t>& payload, std::uint64_t allocs_before) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  state.counters["payload_crc"] = static_cast<double>(crc32(payload));
  state.counters["allocs"] = static_cast<double>(g_allocs.load() - allocs_before) /
                             static_cast<double>(state.iterations());
}

void BM_Decode(benchmark::State& state, MainApp (*make)()) {
  const auto payload = proto::encode(make());
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto m = proto::decode<MainApp>(payload);
    benchmark::DoNotOptimize(m);
  }
  describe(state, payload, before);
}

void BM_Json(benchmark::State& state, MainApp (*make)()) {
  const auto payload = proto::encode(make());
  const MainApp m = proto::decode<MainApp>(payload).value();
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto json = proto::to_json(m);
    benchmark::DoNotOptimize(json);
  }
  describe(state, payload, before);
}

void BM_DecodeJson(benchmark::State& state, MainApp (*make)()) {
  const auto payload = proto::encode(make());
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto m = proto::decode<MainApp>(payload);
    auto json = proto::to_json(m.value());
    benchmark::DoNotOptimize(json);
  }
  describe(state, payload, before);
}

void BM_Encode(benchmark::State& state, MainApp (*make)()) {
  const MainApp m = make();
  const auto payload = proto::encode(m);
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto bytes = proto::encode(m);
    benchmark::DoNotOptimize(bytes);
  }
  describe(state, payload, before);
}

// Reference: copying the payload into a fresh buffer.
void BM_CopyPayload(benchmark::State& state, MainApp (*make)()) {
  const auto payload = proto::encode(make());
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(payload.size());
    std::memcpy(copy.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(copy);
  }
  describe(state, payload, before);
}

BENCHMARK_CAPTURE(BM_Decode, eeg, eeg_message);
BENCHMARK_CAPTURE(BM_Decode, imu, imu_message);
BENCHMARK_CAPTURE(BM_Json, eeg, eeg_message);
BENCHMARK_CAPTURE(BM_Json, imu, imu_message);
BENCHMARK_CAPTURE(BM_DecodeJson, eeg, eeg_message);
BENCHMARK_CAPTURE(BM_DecodeJson, imu, imu_message);
BENCHMARK_CAPTURE(BM_Encode, eeg, eeg_message);
BENCHMARK_CAPTURE(BM_Encode, imu, imu_message);
BENCHMARK_CAPTURE(BM_CopyPayload, eeg, eeg_message);
BENCHMARK_CAPTURE(BM_CopyPayload, imu, imu_message);

}  // namespace
