#include "utils/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, Validity) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"caf\xc3\xa9", true},
      {"\xe4\xb8\xad\xe6\x96\x87", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},               // U+10FFFF
      {"\xef\xbf\xbf", true},                   // U+FFFF (a noncharacter, but well formed)
      {std::string_view("a\0b", 3), true},      // NUL is valid UTF-8
      {"\xff", false},
      {"\x80", false},                          // lone continuation
      {"\xc3", false},                          // cut off
      {"abcdefgh\xc3", false},                  // cut off after an ASCII run
      {"\xc0\xaf", false},                      // overlong '/'
      {"\xc1\xbf", false},                      // overlong
      {"\xe0\x80\xaf", false},                  // overlong
      {"\xf0\x80\x80\xaf", false},              // overlong
      {"\xed\xa0\x80", false},                  // surrogate U+D800
      {"\xed\xbf\xbf", false},                  // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},              // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe4\xb8", false},
      {"\xe4\xb8\x41", false},                  // bad continuation
  };
  for (auto [s, ok] : cases) EXPECT_EQ(tevo::utils::valid_utf8(s), ok) << testing::PrintToString(std::string(s));
}

TEST(Utf8, WalkReadsCodePointsAndReplacesStrayBytes) {
  std::string_view s = "a\xc3\xa9\xff\xe4\xb8\xad\xf0\x9f\x98\x80\xe4";
  std::vector<char32_t> got;
  for (std::size_t i = 0; i < s.size();) got.push_back(tevo::utils::next_code_point(s, i));
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xe9, 0xfffd, 0x4e2d, 0x1f600, 0xfffd}));
}

// Each maximal ill-formed subsequence becomes one U+FFFD: a cut-off sequence is one, a byte that
// can start none is one by itself.
TEST(Utf8, LossyReplacesEachMaximalIllFormedSubsequence) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe4\xb8" "A", "\xef\xbf\xbd" "A"},                      // cut off: one replacement
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},                          // cut off at the end
      {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong: no prefix is valid
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (auto [in, want] : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(in.data());
    EXPECT_EQ(tevo::utils::utf8_lossy({p, in.size()}), want) << testing::PrintToString(std::string(in));
  }
}

}  // namespace
