/*
 * Turns a float into the shortest decimal digits that read back as the same value, with the
 * exponent of its first digit, and lays those digits out in positional or scientific text.
 * shortest_digits takes apart the scientific output of std::to_chars. The two writers take its
 * result, write at a caller's buffer and return the end.
 */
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
  // For "1.25e-07" this reads "07" as 7, and the next line negates it to -7.
  for (; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
  out.exponent = negative ? -exp : exp;
  return out;
}

char* write_positional(char* o, const float_digits& d) noexcept {
  const char* digits = d.digits;
  const int n = d.count;
  const int int_digits = d.exponent + 1;  // digits before the point
  if (int_digits <= 0) {
    *o++ = '0';
    *o++ = '.';
    // With digits "125" and exponent -3, int_digits is -2: this writes "0.", then two zeros, then
    // "125", giving "0.00125".
    for (int k = int_digits; k < 0; ++k) *o++ = '0';
    for (int k = 0; k < n; ++k) *o++ = digits[k];
  } else if (int_digits >= n) {
    for (int k = 0; k < n; ++k) *o++ = digits[k];
    // With digits "12" and exponent 3, int_digits is 4: this writes "12", then two zeros, then
    // ".0", giving "1200.0".
    for (int k = n; k < int_digits; ++k) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else {
    for (int k = 0; k < int_digits; ++k) *o++ = digits[k];
    *o++ = '.';
    for (int k = int_digits; k < n; ++k) *o++ = digits[k];
  }
  return o;
}

char* write_scientific(char* o, const float_digits& d) noexcept {
  *o++ = d.digits[0];
  if (d.count > 1) {
    *o++ = '.';
    for (int k = 1; k < d.count; ++k) *o++ = d.digits[k];
  }
  *o++ = 'e';
  return std::to_chars(o, o + 8, d.exponent).ptr;
}

}  // namespace tevo::proto
