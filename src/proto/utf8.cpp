/*
 * Checks and decodes UTF-8, one code point at a time. Both public functions rely on sequence_len,
 * which accepts only well-formed sequences: no overlong forms, no surrogates and nothing above
 * U+10FFFF. valid_utf8 fails on the first sequence sequence_len rejects. next_code_point turns
 * each rejected byte into U+FFFD and always moves forward by at least one byte.
 */
#include "proto/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tevo::proto {
namespace {

constexpr char32_t replacement = 0xfffd;

// Length of the well-formed sequence at s[i] (1 to 4), or 0 when there is none.
std::size_t sequence_len(const unsigned char* s, std::size_t n, std::size_t i) noexcept {
  const unsigned char b0 = s[i];
  if (b0 < 0x80) return 1;
  // Checks that the byte k places on lies inside s and within [lo, hi]. Narrowing the second
  // byte's range is what excludes overlongs, surrogates and values past U+10FFFF.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  // 0xc0 and 0xc1 fall through to 0, because they could only start an overlong two-byte form.
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(1) ? 2 : 0;
  if (b0 == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;          // no overlong
  if (b0 == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;    // no surrogates
  if (b0 >= 0xe1 && b0 <= 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;  // no overlong
  if (b0 >= 0xf1 && b0 <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;  // <= U+10FFFF
  return 0;
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most device texts are plain ASCII.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A byte of 0x80 or above has its top bit set. If none of the eight do, all eight are ASCII.
      // The memcpy avoids an unaligned load.
      if ((w & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t len = sequence_len(p, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // The caller keeps i below s.size(), because p[i] is read whatever the length.
  std::size_t len = sequence_len(p, s.size(), i);
  const unsigned char b0 = p[i];
  char32_t c;
  switch (len) {
    case 1:
      c = b0;
      break;
    case 2:
      // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      c = (char32_t{b0} & 0x1f) << 6 | (p[i + 1] & 0x3f);
      break;
    case 3:
      c = (char32_t{b0} & 0x0f) << 12 | (char32_t{p[i + 1]} & 0x3f) << 6 | (p[i + 2] & 0x3f);
      break;
    case 4:
      c = (char32_t{b0} & 0x07) << 18 | (char32_t{p[i + 1]} & 0x3f) << 12 |
          (char32_t{p[i + 2]} & 0x3f) << 6 | (p[i + 3] & 0x3f);
      break;
    default:
      // A truncated or bad sequence such as a trailing E2 82 yields one U+FFFD per byte, since
      // each step advances by a single byte.
      c = replacement;
      len = 1;
  }
  i += len;
  return c;
}

}  // namespace tevo::proto
