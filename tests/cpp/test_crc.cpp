/*
 * Checks crc16 and crc32 against known check values, the CRCs that close two frames, and bitwise
 * reference versions over random data. crc16 is the reflected form: start at 0xFFFF, polynomial
 * 0xA001, no final XOR. crc32 reads little-endian 32-bit words and shifts each one through
 * polynomial 0x04C11DB7, most significant bit first, starting from all ones. A trailing partial
 * word is treated as if zero-padded.
 */
#include "utils/crc.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "proto_fixtures.hpp"

namespace {

using tevo::utils::crc16;
using tevo::utils::crc32;

std::span<const std::uint8_t> bytes(std::string_view s) {
  // Views the characters in place; a string_view from a literal excludes the terminating zero, so
  // "123456789" is 9 bytes.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bit by bit, straight from the definitions: the references the table code must match.
std::uint16_t crc16_bitwise(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::uint32_t crc32_bitwise(std::span<const std::uint8_t> data) {
  std::uint32_t reg = 0xFFFFFFFF;
  // Only whole words are processed and 1 to 3 trailing bytes are ignored, which is why the
  // comparison below is limited to multiples of 4.
  for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
    // The first byte becomes the lowest byte of the word, yet the loop shifts out the top bit
    // first.
    reg ^= static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
           static_cast<std::uint32_t>(data[i + 2]) << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24;
    for (int bit = 0; bit < 32; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return reg;
}

TEST(Crc, CheckValues) {
  EXPECT_EQ(crc16(bytes("123456789")), 0x4B37);
  // With no input the start value comes back unchanged, because there is no final XOR.
  EXPECT_EQ(crc16({}), 0xFFFF);
  EXPECT_EQ(crc32(bytes("12345678")), 0xFEFC54F9u);
  EXPECT_EQ(crc32(bytes("1234")), 0xC2091428u);
  EXPECT_EQ(crc32({}), 0xFFFFFFFFu);
}

TEST(Crc, FrameExamples) {
  // The CRCs that close the two family 11 example frames.
  EXPECT_EQ(crc16(tevo::test::hex("4B 52 56 4E 02 0B 02 00 02 00 00 08 01")), 0xDC66);
  EXPECT_EQ(crc16(tevo::test::hex("4B 52 56 4E 02 0B 00 00 01 02 00")), 0x8EF4);
}

TEST(Crc, MatchesBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(300);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // Offsets 0 to 7 move the start relative to the buffer, covering every alignment a
  // word-at-a-time table implementation might rely on.
  for (std::size_t offset = 0; offset < 8; ++offset)
    for (std::size_t n = 0; n + offset <= 200; ++n) {
      auto piece = std::span(data).subspan(offset, n);
      ASSERT_EQ(crc16(piece), crc16_bitwise(piece)) << "offset " << offset << " length " << n;
      if (n % 4 == 0) {
        ASSERT_EQ(crc32(piece), crc32_bitwise(piece)) << "offset " << offset << " length " << n;
      }
    }
}

TEST(Crc, Crc32IsMpeg2OverByteSwappedWords) {
  // The documented equivalence: CRC-32/MPEG-2 over each 4-byte group reversed.
  auto mpeg2 = [](std::span<const std::uint8_t> d) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t b : d) {
      crc ^= static_cast<std::uint32_t>(b) << 24;
      for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
  };
  std::vector<std::uint8_t> data = tevo::test::hex("01 02 03 04 a5 5a ff 00 10 20 30 40");
  std::vector<std::uint8_t> swapped;
  for (std::size_t i = 0; i < data.size(); i += 4)
    for (int k = 3; k >= 0; --k) swapped.push_back(data[i + static_cast<std::size_t>(k)]);
  EXPECT_EQ(crc32(data), mpeg2(swapped));
}

TEST(Crc, Crc32TrailingPartialWordCountsAsZeroPadded) {
  // Six bytes give the same CRC as those bytes plus two zero bytes, whereas crc32_bitwise would
  // simply drop the two extra bytes.
  EXPECT_EQ(crc32(bytes("123456")), crc32(tevo::test::cat({tevo::test::hex("31 32 33 34 35 36 00 00")})));
}

}  // namespace
