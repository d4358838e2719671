// The process-wide EEG and IMU sample buffers and the EEG configuration the device reported last.
//
// The routing loops append; Python drains. Each item has its own lock. The configuration lock is
// taken before the EEG buffer's when both are needed (a configuration change empties the buffer;
// a read takes the gain and the blocks together, so blocks are never converted with another
// configuration's gain). Nothing here calls into Python or logs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "generated/eeg_cap_proto.hpp"
#include "proto/eeg_cap/msg_builder.hpp"

namespace tevo::eeg_cap {

using eeg_block = eeg_cap_proto::EegSample;  // sequence number and raw sample bytes

// A row of the EEG buffer: what its row needs of a block. A block of another length than a sample
// block's keeps only that length (a device chooses it): its row is its sequence number alone, and
// no part of it is decoded.
struct buffered_eeg_block {
  std::uint32_t timestamp = 0;
  std::uint32_t length = 0;  // the block's length as received
  std::array<std::uint8_t, proto::eeg_cap::EEG_BLOCK_LEN> data{};  // for a sample block only
  bool has_samples() const noexcept { return length == data.size(); }
};
using imu_record = eeg_cap_proto::ImuData;

inline constexpr std::uint64_t default_buffer_len = 1000;

// The EEG configuration the cap reported last (current_eeg_config()): raw enum numbers as
// received, 0 until the first report.
struct eeg_config_values {
  std::int32_t freq = 0;
  std::int32_t gain = 0;
  std::int32_t source = 0;
  bool operator==(const eeg_config_values&) const = default;
};

eeg_config_values current_eeg_config();

// Stores the configuration; when it differs from the stored one the EEG buffer is emptied under
// the same hold. True when it changed.
bool update_eeg_config(const eeg_config_values& received);

// The buffers' row limits: a new limit applies at the next append.
void set_eeg_buffer_len(std::uint64_t len);
void set_imu_buffer_len(std::uint64_t len);

void clear_eeg_buffer();
void clear_imu_buffer();

// What the sequence check found while appending EEG blocks.
struct sequence_check {
  enum kind { none, continuous_milestone, gap } result = none;
  std::uint32_t last = 0;
  std::uint32_t received = 0;
};

// Appends the present blocks in order and trims to the limit, as one step. The sequence check
// compares the first block with the newest one already buffered.
sequence_check append_eeg_blocks(const eeg_cap_proto::EegData& data);
void append_imu_record(const imu_record& record);

// The newest `take` blocks (oldest of them first) and the gain they are to be converted with;
// `clean` empties the buffer, otherwise only the taken blocks leave it.
struct eeg_take {
  std::int32_t gain = 0;
  std::vector<buffered_eeg_block> blocks;
};
eeg_take take_eeg_blocks(std::uint64_t take, bool clean);
std::vector<imu_record> take_imu_records(std::uint64_t take, bool clean);

// Rows as Python receives them: the sequence number then the 32 microvolt values (or nothing for
// a block of another length, with its error record); the IMU timestamp then the x, y, z of accel,
// gyro, mag when present.
std::vector<double> eeg_row(const buffered_eeg_block& block, std::int32_t gain);
std::vector<double> imu_row(const imu_record& record);

}  // namespace tevo::eeg_cap
