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
#include "proto_fixtures.hpp"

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

// The shared test fixtures; bench/python/bench_proto.py builds the same two messages.
MainApp eeg_message() { return tevo::test::eeg_data_message(); }
MainApp imu_message() { return tevo::test::imu_data_message(); }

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
