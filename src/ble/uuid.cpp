/*
 * Converts between UUID text and 16 bytes, most significant first: parsing strips an optional urn
 * prefix or braces, then takes 32 hex digits. Text goes out hyphenated in lower case, and 16-bit
 * numbers are placed on the base UUID.
 */
#include "ble/uuid.hpp"

namespace tevo::ble {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    // Only `s` is lowered, so `prefix` must be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<uuid128> uuid128::parse(std::string_view text) {
  if (starts_with_ignoring_case(text, "urn:uuid:")) {
    // 9 is the length of "urn:uuid:".
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  bool hyphenated;
  // 36 is 32 digits plus 4 hyphens; any other length is rejected.
  if (text.size() == 36) {
    hyphenated = true;
  } else if (text.size() == 32) {
    hyphenated = false;
  } else {
    return std::nullopt;
  }
  uuid128 out;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens must sit at 8, 13, 18 and 23, the 8-4-4-4-12 grouping.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // Two digits fill each byte, the first in the high half: "4f" gives 0x04, then 0x4f.
    out.bytes[digit / 2] = static_cast<std::uint8_t>(out.bytes[digit / 2] << 4 | v);
    ++digit;
  }
  return out;
}

uuid128 uuid128::from_short(std::uint16_t value) {
  // The value's high byte goes to byte 2 and its low byte to byte 3: 0x180f gives
  // "0000180f-0000-1000-8000-00805f9b34fb".
  uuid128 u = *parse("00000000-0000-1000-8000-00805f9b34fb");
  u.bytes[2] = static_cast<std::uint8_t>(value >> 8);
  u.bytes[3] = static_cast<std::uint8_t>(value & 0xFF);
  return u;
}

std::string uuid128::text() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

void append(std::string& out, const uuid128& u) { out += u.text(); }

}  // namespace tevo::ble
