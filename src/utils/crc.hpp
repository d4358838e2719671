// The two frame checksums.
//
// crc16: CRC-16/MODBUS (polynomial 0x8005 reflected, initial 0xFFFF, no final XOR); closes frames
// of header versions 1 and 2. "123456789" gives 0x4B37.
//
// crc32: the word-wise CRC of header version 0: the bytes are taken as 32-bit little-endian words,
// each XORed into the register, which is then shifted left 32 bits through the polynomial
// 0x04C11DB7; initial 0xFFFFFFFF, no final XOR. "12345678" gives 0xFEFC54F9.
#pragma once

#include <cstdint>
#include <span>

namespace tevo::utils {

std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept;
// The register after `data`, starting from `crc` instead of 0xFFFF.
std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> data) noexcept;
// The register after each 8-byte step of `data`, starting from `crc`: out[k] after data[0, 8k + 8).
// `data` holds at least 8 * out.size() bytes.
void crc16_steps(std::uint16_t crc, const std::uint8_t* data, std::span<std::uint16_t> out) noexcept;

// Meant for whole words; a trailing partial word is taken as if padded with zero bytes.
std::uint32_t crc32(std::span<const std::uint8_t> data) noexcept;
// The register after `data` (whole words), starting from `reg` instead of 0xFFFFFFFF.
std::uint32_t crc32_update(std::uint32_t reg, std::span<const std::uint8_t> data) noexcept;

}  // namespace tevo::utils
