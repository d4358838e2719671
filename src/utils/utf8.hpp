// UTF-8 checks for string fields that arrive from a device, the code point walk of debug text and
// of escaped record text, and the lossy reading of bytes a peer calls text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tevo::utils {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) noexcept;

// The length of the well-formed sequence at s[i] (1 to 4), or 0 when the byte there starts none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept;

// Reads one code point at s[i] and advances i. A byte that starts no well-formed sequence is read
// as U+FFFD and skipped alone, so any byte string can be walked.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace tevo::utils
