// Base64 with the standard alphabet and "=" padding, as JSON writes bytes fields.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tevo::proto {

void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace tevo::proto
