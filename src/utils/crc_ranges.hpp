// Checksums of many overlapping ranges of one buffer in time linear in the buffer.
//
// A device that sends fake headers, each claiming a frame of 64 KB, makes the frame parser check one
// long candidate frame per header; checked one by one, every few input bytes would cost a checksum
// over 64 KB. The CRC register is linear in its state and its input, so these keep the register at
// fixed steps along the buffer (`states`), and the checksum of any range comes from the two kept
// states around it, the register shifted by the range's length (tables of zero-input steps by powers
// of two) and a few bytes at each end.
//
// The bytes of the buffer from 0 to the end of the last checked range must not change until reset();
// bytes may be appended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tevo::utils {

// CRC-16/MODBUS of buffer[begin, end), as utils::crc16 gives it.
class crc16_ranges {
 public:
  // Space for the states of a buffer of up to `max_bytes`, so that checking allocates nothing.
  void reserve(std::size_t max_bytes);
  // The buffer moved or was emptied: forget the kept states.
  void reset() noexcept { states_.clear(); }
  // The same, giving their space back.
  void release() noexcept { std::vector<std::uint16_t>().swap(states_); }
  std::uint16_t crc(std::span<const std::uint8_t> buffer, std::size_t begin, std::size_t end);

 private:
  std::vector<std::uint16_t> states_;  // [k]: the register after bytes [0, 8k), starting from 0
};

// The word-wise CRC-32 of buffer[begin, end), as utils::crc32 gives it; end - begin is a multiple of 4.
// Words are counted from `begin`, so each of the four byte phases keeps its own states.
class crc32_ranges {
 public:
  void reserve(std::size_t max_bytes);
  void reset() noexcept {
    for (auto& s : states_) s.clear();
  }
  void release() noexcept {
    for (auto& s : states_) std::vector<std::uint32_t>().swap(s);
  }
  std::uint32_t crc(std::span<const std::uint8_t> buffer, std::size_t begin, std::size_t end);

 private:
  std::array<std::vector<std::uint32_t>, 4> states_;  // [r][k]: the register after bytes [r, r + 16k) from 0
};

}  // namespace tevo::utils
