// The shortest decimal digits that read back as the same float, for the text layouts of JSON and
// debug text.
#pragma once

namespace tevo::proto {

struct float_digits {
  char digits[12];  // significant digits, no point, no sign; at most 9 for a float
  int count;
  int exponent;  // decimal exponent of the first digit: value = d.ddd x 10^exponent
};

// For finite, non-zero values; the sign is ignored.
float_digits shortest_digits(float v) noexcept;

// The digits laid out at `o`, returning the end; sign and special values are the caller's. At most
// 24 characters.
//   positional: "0.00125", "1200.0", "12.5" (at least one digit after the point);
//   scientific: "1.25e-7", "3e20" (the first digit, the rest after a point, "e", the exponent).
char* write_positional(char* o, const float_digits& d) noexcept;
char* write_scientific(char* o, const float_digits& d) noexcept;

}  // namespace tevo::proto
