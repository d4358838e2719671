/*
 * Computes the two frame checksums. The reflected CRC-16 takes eight bytes per step through
 * compile-time slicing tables and finishes any tail byte by byte. The word-wise CRC-32 takes one
 * little-endian 32-bit word at a time through a most-significant-bit-first byte table. The update
 * functions carry a register across calls, so a buffer can be checked in pieces. crc16_steps
 * exposes the register after each eight-byte step, so callers can keep states along a buffer.
 */
#include "utils/crc.hpp"

#include <array>
#include <cstring>

namespace tevo::utils {
namespace {

// Slicing-by-8 tables for the reflected CRC-16: t[0] is the classic byte table, t[k][b] the CRC of
// byte b followed by k zero bytes. Eight bytes per step keep the checksum well ahead of parsing.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc16_tables() {
  std::array<std::array<std::uint16_t, 256>, 8> t{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint16_t c = static_cast<std::uint16_t>(b);
    // Eight rounds of shift-right, XORing in 0xA001 when a one bit falls out, give the register
    // after one byte from a zero state.
    for (int i = 0; i < 8; ++i) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : (c >> 1);
    t[0][b] = c;
  }
  for (unsigned b = 0; b < 256; ++b)
    for (int k = 1; k < 8; ++k)
      t[k][b] = static_cast<std::uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
  return t;
}

constexpr auto crc16_tables = make_crc16_tables();

// Most-significant-bit-first byte table of 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b << 24;
    for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    t[b] = c;
  }
  return t;
}

constexpr auto crc32_table = make_crc32_table();

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t crc32_word(std::uint32_t reg, std::uint32_t w) noexcept {
  reg ^= w;
  // Four byte steps push the whole XORed word through the polynomial, top byte first.
  for (int i = 0; i < 4; ++i) reg = (reg << 8) ^ crc32_table[reg >> 24];
  return reg;
}

// The register after eight bytes at `p`.
inline std::uint32_t crc16_step8(std::uint32_t crc, const std::uint8_t* p) noexcept {
  const auto& t = crc16_tables;
  // The 16-bit register overlaps only the first two data bytes, since the reflected CRC consumes
  // the lowest byte first.
  const std::uint32_t lo = load_le32(p) ^ crc;
  const std::uint32_t hi = load_le32(p + 4);
  // The first byte is still followed by seven bytes, so it uses t[7]; the eighth byte uses t[0].
  return t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
         t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
}

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept { return crc16_update(0xFFFF, data); }

std::uint16_t crc16_update(std::uint16_t start, std::span<const std::uint8_t> data) noexcept {
  const auto& t = crc16_tables;
  std::uint32_t crc = start;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) crc = crc16_step8(crc, p);
  // Fewer than eight bytes remain here; 13 bytes, for example, take one eight-byte step and then
  // five single bytes.
  for (; n > 0; --n, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return static_cast<std::uint16_t>(crc);
}

void crc16_steps(std::uint16_t start, const std::uint8_t* data, std::span<std::uint16_t> out) noexcept {
  std::uint32_t crc = start;
  for (std::uint16_t& o : out) {
    // Nothing is bounds-checked: `data` must hold 8 * out.size() bytes.
    crc = crc16_step8(crc, data);
    data += 8;
    o = static_cast<std::uint16_t>(crc);
  }
}

std::uint32_t crc32(std::span<const std::uint8_t> data) noexcept { return crc32_update(0xFFFFFFFFu, data); }

std::uint32_t crc32_update(std::uint32_t reg, std::span<const std::uint8_t> data) noexcept {
  // The length rounded down to whole words, so 10 bytes give 8.
  const std::size_t whole = data.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) reg = crc32_word(reg, load_le32(data.data() + i));
  if (whole < data.size()) {
    // A zeroed word that takes the leftover bytes low first, so 2 leftover bytes fill its low
    // half.
    std::uint8_t last[4] = {};
    std::memcpy(last, data.data() + whole, data.size() - whole);
    reg = crc32_word(reg, load_le32(last));
  }
  return reg;
}

}  // namespace tevo::utils
