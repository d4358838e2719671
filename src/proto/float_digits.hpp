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

}  // namespace tevo::proto
