#include "eeg_cap/buffers.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "runtime/epoch_mutex.hpp"

namespace tevo::eeg_cap {
namespace {

// Each lock is taken through locked(): a forked child starts with empty buffers and the default
// configuration instead of waiting for a lock the parent's threads held, or reading their half
// changed data.
struct config_state {
  rt::epoch_mutex mutex;
  eeg_config_values values;
  void start_afresh() { values = {}; }
};

template <class T>
struct buffer_state {
  rt::epoch_mutex mutex;
  std::deque<T> entries;
  void start_afresh() { new (&entries) std::deque<T>; }  // the parent's is left, never freed
  std::atomic<std::uint64_t> limit{default_buffer_len};

  // Under the mutex, right after appending.
  void trim() {
    std::uint64_t max = limit.load(std::memory_order_relaxed);
    while (entries.size() > max) entries.pop_front();
  }

  // Under the mutex.
  std::vector<T> take(std::uint64_t take, bool clean) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(take, entries.size()));
    auto first = entries.end() - static_cast<std::ptrdiff_t>(n);
    std::vector<T> out(std::make_move_iterator(first), std::make_move_iterator(entries.end()));
    if (clean)
      entries.clear();
    else
      entries.erase(first, entries.end());
    return out;
  }
};

template <class State>
std::unique_lock<rt::epoch_mutex> locked(State& s) {
  std::unique_lock lock(s.mutex);
  if (s.mutex.renewed()) s.start_afresh();
  return lock;
}

// Process-wide, created on first use and never destroyed (runtime threads may use them at exit).
config_state& config() {
  static auto* s = new config_state;
  return *s;
}
buffer_state<buffered_eeg_block>& eeg_buffer() {
  static auto* s = new buffer_state<buffered_eeg_block>;
  return *s;
}
buffer_state<imu_record>& imu_buffer() {
  static auto* s = new buffer_state<imu_record>;
  return *s;
}

}  // namespace

eeg_config_values current_eeg_config() {
  auto lock = locked(config());
  return config().values;
}

bool update_eeg_config(const eeg_config_values& received) {
  auto lock = locked(config());
  if (config().values == received) return false;
  config().values = received;
  // Still under the configuration lock: no read can pair the new gain with old blocks.
  auto buffer_lock = locked(eeg_buffer());
  eeg_buffer().entries.clear();
  return true;
}

void set_eeg_buffer_len(std::uint64_t len) { eeg_buffer().limit.store(len, std::memory_order_relaxed); }
void set_imu_buffer_len(std::uint64_t len) { imu_buffer().limit.store(len, std::memory_order_relaxed); }

void clear_eeg_buffer() {
  auto lock = locked(eeg_buffer());
  eeg_buffer().entries.clear();
}

void clear_imu_buffer() {
  auto lock = locked(imu_buffer());
  imu_buffer().entries.clear();
}

sequence_check append_eeg_blocks(const eeg_cap_proto::EegData& data) {
  // The rows are made before the lock is taken.
  std::array<buffered_eeg_block, 4> rows;
  std::size_t n = 0;
  for (auto* sample : {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4}) {
    if (!*sample) continue;
    buffered_eeg_block& row = rows[n++];
    row.timestamp = (*sample)->timestamp;
    const std::size_t size = (*sample)->data.size();
    // Beyond 32 bits still not a sample block's length: the record shows the largest.
    row.length = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    if (row.has_samples()) std::copy_n((*sample)->data.begin(), row.data.size(), row.data.begin());
  }

  sequence_check check;
  auto& buf = eeg_buffer();
  auto lock = locked(buf);
  if (data.sample_1 && !buf.entries.empty()) {
    check.last = buf.entries.back().timestamp;
    check.received = data.sample_1->timestamp;
    std::uint32_t expected = check.last + 1;  // wraps from 4294967295 to 0
    if (check.received != expected)
      check.result = sequence_check::gap;
    else if (check.received % 1000 == 0)
      check.result = sequence_check::continuous_milestone;
  }
  buf.entries.insert(buf.entries.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
  buf.trim();
  return check;
}

void append_imu_record(const imu_record& record) {
  auto& buf = imu_buffer();
  auto lock = locked(buf);
  buf.entries.push_back(record);
  buf.trim();
}

eeg_take take_eeg_blocks(std::uint64_t take, bool clean) {
  auto config_lock = locked(config());
  auto lock = locked(eeg_buffer());
  return eeg_take{config().values.gain, eeg_buffer().take(take, clean)};
}

std::vector<imu_record> take_imu_records(std::uint64_t take, bool clean) {
  auto lock = locked(imu_buffer());
  return imu_buffer().take(take, clean);
}

namespace {
// The buffer's rows are converted on every read, by any thread: a peer's blocks of another length
// would otherwise log once per row per read. One budget for the buffer, lock-free: a reader may log.
log::shared_record_budget& row_records() {
  static auto* budget = new log::shared_record_budget(proto::eeg_cap::eeg_data_log_target, __FILE__, __LINE__);
  return *budget;  // never destroyed: a module thread may read the buffer at exit
}
}  // namespace

std::vector<double> eeg_row(const buffered_eeg_block& block, std::int32_t gain) {
  row_records().settle();
  std::vector<double> row;
  row.reserve(1 + proto::eeg_cap::EEG_CHANNELS);
  row.push_back(static_cast<double>(block.timestamp));
  if (proto::eeg_cap::eeg_data_length_valid(block.length, &row_records()))
    proto::eeg_cap::parse_eeg_data(block.data, gain, row, &row_records());
  return row;
}

std::vector<double> imu_row(const imu_record& record) {
  std::vector<double> row;
  row.reserve(10);
  // The exact timestamp: a 32-bit float would lose the last bits above 2^24.
  row.push_back(static_cast<double>(record.timestamp));
  for (const auto* value : {&record.accel, &record.gyro, &record.mag}) {
    if (!*value) continue;
    row.push_back((*value)->cord_x);
    row.push_back((*value)->cord_y);
    row.push_back((*value)->cord_z);
  }
  return row;
}

}  // namespace tevo::eeg_cap
