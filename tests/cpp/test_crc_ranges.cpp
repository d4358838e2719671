#include "utils/crc_ranges.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "utils/crc.hpp"

namespace {

// Every range agrees with the checksum computed over its bytes, whatever its start, length and
// the order in which ranges are asked for, across resets and a growing buffer.
TEST(CrcRanges, AgreeWithTheDirectChecksumOnAnyRange) {
  std::vector<std::uint8_t> buf;
  std::uint32_t state = 99;
  auto rnd = [&](std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  tevo::utils::crc16_ranges r16;
  tevo::utils::crc32_ranges r32;
  r16.reserve(1 << 17);
  r32.reserve(1 << 17);
  for (int round = 0; round < 1500; ++round) {
    if (buf.size() < (1u << 17) - 2000)
      for (std::uint32_t n = rnd(1000); n > 0; --n) buf.push_back(static_cast<std::uint8_t>(rnd(256)));
    if (rnd(500) == 0) {  // the buffer is replaced
      for (auto& b : buf) b = static_cast<std::uint8_t>(rnd(256));
      r16.reset();
      r32.reset();
    }
    const std::size_t begin = rnd(static_cast<std::uint32_t>(buf.size()));
    const std::size_t len = rnd(static_cast<std::uint32_t>(buf.size() - begin) + 1);
    const std::span<const std::uint8_t> range(buf.data() + begin, len);
    ASSERT_EQ(r16.crc(buf, begin, begin + len), tevo::utils::crc16(range)) << begin << "+" << len;
    const std::size_t words = len / 4 * 4;
    ASSERT_EQ(r32.crc(buf, begin, begin + words), tevo::utils::crc32(range.first(words))) << begin << "+" << words;
  }
}

TEST(CrcRanges, CheckValues) {
  const std::vector<std::uint8_t> digits{'x', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  tevo::utils::crc16_ranges r16;
  tevo::utils::crc32_ranges r32;
  EXPECT_EQ(r16.crc(digits, 1, 10), 0x4B37);
  EXPECT_EQ(r16.crc(digits, 3, 3), 0xFFFF);
  EXPECT_EQ(r32.crc(digits, 1, 9), 0xFEFC54F9u);
  EXPECT_EQ(r32.crc(digits, 1, 5), 0xC2091428u);
}

// The process ends while a thread still checks frames (a receive loop at interpreter exit): the
// tables it reads stay, so it computes on and the exit is clean (under ThreadSanitizer, a table
// freed by exit's destructors is a reported race and a failed exit).
TEST(CrcRanges, TablesOutliveTheExitOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> started{false};
        std::thread([&started] {
          std::vector<std::uint8_t> buf(4096, 0x5A);
          tevo::utils::crc16_ranges r16;
          tevo::utils::crc32_ranges r32;
          for (unsigned round = 0;; ++round) {
            buf[round % buf.size()] = static_cast<std::uint8_t>(round);
            r16.reset();
            r32.reset();
            const std::uint16_t a = r16.crc(buf, 3, buf.size());
            const std::uint32_t b = r32.crc(buf, 4, buf.size());
            if (a != tevo::utils::crc16(std::span(buf).subspan(3)) || b != tevo::utils::crc32(std::span(buf).subspan(4)))
              std::_Exit(3);
            started.store(true);
          }
        }).detach();
        while (!started.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
