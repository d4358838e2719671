#include "proto/float_digits.hpp"

#include <charconv>
#include <cmath>

namespace tevo::proto {

float_digits shortest_digits(float v) noexcept {
  // Scientific form without a precision gives the shortest round-trip digits: d[.ddd]e(+|-)xx.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  float_digits out{};
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.digits[out.count++] = *p;
  ++p;  // 'e'
  const bool negative = *p++ == '-';
  int exp = 0;
  for (; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
  out.exponent = negative ? -exp : exp;
  return out;
}

}  // namespace tevo::proto
