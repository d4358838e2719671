// The cost of a log record that goes nowhere: dropped by the maximum level (trace, above debug)
// before its text is built, or dropped by the backend's per-target level before the interpreter
// lock, beside a record that is built and handed to a backend that does nothing with it.
#include <benchmark/benchmark.h>

#include <string>

#include "log/log.hpp"

namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::bench::log";

// Accepts only up to warning for this target, like a Python logger cached at WARNING.
class quiet_backend final : public tevo::log::backend {
 public:
  bool accepts(tevo::log::level lvl, std::string_view) const noexcept override {
    return lvl <= tevo::log::level::warning;
  }
  void deliver(const tevo::log::record& rec) noexcept override { benchmark::DoNotOptimize(rec.message.size()); }
};

quiet_backend g_backend;
const bool g_installed = [] {
  tevo::log::install_backend(&g_backend);
  tevo::log::set_max_level(tevo::log::level::debug);
  return true;
}();

void BM_dropped_by_max_level(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) TEVO_LOG_TRACE("Buffer length: ", ++n);
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_dropped_by_max_level);

void BM_dropped_by_target_level(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) TEVO_LOG_INFO("data len: ", ++n);
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_dropped_by_target_level);

void BM_built_and_handed_over(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    ++n;
    TEVO_LOG_WARN("EEG SeqNum not continuous: ", n, " -> ", n + 2);
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_built_and_handed_over);

}  // namespace
