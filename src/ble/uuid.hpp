// 128-bit Bluetooth UUIDs: parsed from the RFC 4122 text forms, shown hyphenated in lower case.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevo::ble {

struct uuid128 {
  std::array<std::uint8_t, 16> bytes{};  // most significant first

  // 32 hex digits, hyphenated 8-4-4-4-12 or plain, optionally in braces or after "urn:uuid:",
  // digits of either case.
  static std::optional<uuid128> parse(std::string_view text);
  // A 16-bit number on the Bluetooth base UUID (0000xxxx-0000-1000-8000-00805f9b34fb).
  static uuid128 from_short(std::uint16_t value);

  std::string text() const;  // "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"

  auto operator<=>(const uuid128&) const = default;
};

// Log pieces: a UUID by its text.
void append(std::string& out, const uuid128& u);

}  // namespace tevo::ble
