#include "utils/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace tevo::utils {
namespace {

constexpr char32_t replacement = 0xfffd;

// The sequence at s[i]: its length when it is well formed, otherwise the length of its maximal
// ill-formed prefix (at least 1), the bytes that one U+FFFD replaces.
struct sequence {
  std::size_t len;
  bool well_formed;
};

sequence read_sequence(const unsigned char* s, std::size_t n, std::size_t i) noexcept {
  const unsigned char b0 = s[i];
  if (b0 < 0x80) return {1, true};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;  // no overlong
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;  // no overlong
    if (b0 == 0xf4) hi = 0x8f;  // <= U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= n || s[i + k] < lo || s[i + k] > hi) return {k, false};
    lo = 0x80;
    hi = 0xbf;
  }
  return {len, true};
}

// Length of the well-formed sequence at s[i] (1 to 4), or 0 when there is none.
std::size_t sequence_len(const unsigned char* s, std::size_t n, std::size_t i) noexcept {
  const sequence q = read_sequence(s, n, i);
  return q.well_formed ? q.len : 0;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  return sequence_len(reinterpret_cast<const unsigned char*>(s.data()), s.size(), i);
}

bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most device texts are plain ASCII.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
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
  std::size_t len = sequence_len(p, s.size(), i);
  const unsigned char b0 = p[i];
  char32_t c;
  switch (len) {
    case 1:
      c = b0;
      break;
    case 2:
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
      c = replacement;
      len = 1;
  }
  i += len;
  return c;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view replacement_text = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const sequence q = read_sequence(bytes.data(), bytes.size(), i);
    if (q.well_formed)
      out.append(reinterpret_cast<const char*>(bytes.data() + i), q.len);
    else
      out += replacement_text;
    i += q.len;
  }
  return out;
}

}  // namespace tevo::utils
