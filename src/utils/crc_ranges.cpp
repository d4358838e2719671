#include "utils/crc_ranges.hpp"

#include "utils/crc.hpp"

namespace tevo::utils {
namespace {

constexpr std::size_t crc16_step = 8;   // bytes between kept CRC-16 states
constexpr std::size_t crc32_step = 16;  // bytes between kept CRC-32 states of one phase
constexpr std::uint8_t zeros[16] = {};

// Shifting a register over 2^k steps of zero input, k = 0..powers-1, as one byte-indexed table per
// register byte: the shift is linear, so shift(v) is the XOR of the entries of v's bytes.
template <class Reg, int powers>
struct shift_tables {
  std::array<std::array<std::array<Reg, 256>, sizeof(Reg)>, powers> t;

  Reg apply(int k, Reg v) const noexcept {
    Reg out = 0;
    for (std::size_t byte = 0; byte < sizeof(Reg); ++byte) out ^= t[k][byte][(v >> (8 * byte)) & 0xFF];
    return out;
  }
  // v shifted over `steps` steps.
  Reg shift(Reg v, std::size_t steps) const noexcept {
    for (int k = 0; steps != 0; ++k, steps >>= 1)
      if (steps & 1) v = apply(k, v);
    return v;
  }

  template <class OneStep>
  explicit shift_tables(OneStep one_step) {
    for (int k = 0; k < powers; ++k)
      for (std::size_t byte = 0; byte < sizeof(Reg); ++byte)
        for (unsigned b = 0; b < 256; ++b) {
          const Reg v = static_cast<Reg>(static_cast<Reg>(b) << (8 * byte));
          t[k][byte][b] = k == 0 ? one_step(v) : apply(k - 1, apply(k - 1, v));
        }
  }
};

// Enough powers for any range of a buffer of 2^17 bytes.
using crc16_shifts = shift_tables<std::uint16_t, 15>;
using crc32_shifts = shift_tables<std::uint32_t, 14>;

// Never destroyed: receive loops may still check frames while the process ends.
const crc16_shifts& crc16_shift() {
  static const auto* tables =
      new crc16_shifts([](std::uint16_t v) { return crc16_update(v, std::span(zeros, crc16_step)); });
  return *tables;
}

const crc32_shifts& crc32_shift() {
  static const auto* tables =
      new crc32_shifts([](std::uint32_t v) { return crc32_update(v, std::span(zeros, crc32_step)); });
  return *tables;
}

}  // namespace

void crc16_ranges::reserve(std::size_t max_bytes) {
  states_.reserve(max_bytes / crc16_step + 1);
  (void)crc16_shift();
}

std::uint16_t crc16_ranges::crc(std::span<const std::uint8_t> buffer, std::size_t begin, std::size_t end) {
  if (end - begin < 2 * crc16_step) return crc16(buffer.subspan(begin, end - begin));
  const std::size_t first = (begin + crc16_step - 1) / crc16_step;  // kept states inside the range
  const std::size_t last = end / crc16_step;
  if (states_.empty()) states_.push_back(0);
  if (const std::size_t have = states_.size(); have <= last) {
    states_.resize(last + 1);  // within the reserved space
    crc16_steps(states_[have - 1], buffer.data() + (have - 1) * crc16_step,
                std::span(states_).subspan(have, last + 1 - have));
  }
  const std::uint16_t head = crc16_update(0xFFFF, buffer.subspan(begin, first * crc16_step - begin));
  // The register at `last` had it started from `head` at `first` instead of from the kept state.
  const std::uint16_t body = states_[last] ^ crc16_shift().shift(head ^ states_[first], last - first);
  return crc16_update(body, buffer.subspan(last * crc16_step, end - last * crc16_step));
}

void crc32_ranges::reserve(std::size_t max_bytes) {
  for (auto& s : states_) s.reserve(max_bytes / crc32_step + 1);
  (void)crc32_shift();
}

std::uint32_t crc32_ranges::crc(std::span<const std::uint8_t> buffer, std::size_t begin, std::size_t end) {
  if (end - begin < 2 * crc32_step) return crc32(buffer.subspan(begin, end - begin));
  const std::size_t phase = begin % 4;
  auto& states = states_[phase];
  const std::size_t first = (begin - phase + crc32_step - 1) / crc32_step;
  const std::size_t last = (end - phase) / crc32_step;
  if (states.empty()) states.push_back(0);
  while (states.size() <= last) {
    const std::size_t at = phase + (states.size() - 1) * crc32_step;
    states.push_back(crc32_update(states.back(), buffer.subspan(at, crc32_step)));
  }
  const std::size_t first_at = phase + first * crc32_step, last_at = phase + last * crc32_step;
  const std::uint32_t head = crc32_update(0xFFFFFFFFu, buffer.subspan(begin, first_at - begin));
  const std::uint32_t body = states[last] ^ crc32_shift().shift(head ^ states[first], last - first);
  return crc32_update(body, buffer.subspan(last_at, end - last_at));
}

}  // namespace tevo::utils
