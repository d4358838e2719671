// DNS messages built byte by byte for the parser and cache tests: well-formed ones through the
// helpers, malformed ones by writing the bytes the helpers would not.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "utils/dns_message.hpp"

namespace tevo::test {

struct dns_bytes {
  std::vector<std::uint8_t> out;

  // A header with the given counts (a response unless `response` is false).
  dns_bytes& header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0,
                    bool response = true) {
    u16(0);
    u16(response ? 0x8400 : 0);
    for (std::uint16_t c : {qd, an, ns, ar}) u16(c);
    return *this;
  }
  dns_bytes& u8(std::uint8_t v) {
    out.push_back(v);
    return *this;
  }
  dns_bytes& u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  dns_bytes& u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    return u16(static_cast<std::uint16_t>(v));
  }
  dns_bytes& raw(std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  dns_bytes& name(std::string_view n) {
    if (!dns::append_name(out, n)) throw std::invalid_argument("bad test name");
    return *this;
  }
  dns_bytes& pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | offset)); }
  std::size_t size() const { return out.size(); }

  // A record: its name, type, class (with the cache-flush bit), TTL and the data written by `data`.
  template <class Data>
  dns_bytes& record(std::string_view n, std::uint16_t type, std::uint32_t ttl, Data data, bool flush = false) {
    name(n);
    u16(type);
    u16(static_cast<std::uint16_t>(dns::class_in | (flush ? 0x8000 : 0)));
    u32(ttl);
    const std::size_t length_at = out.size();
    u16(0);
    const std::size_t start = out.size();
    data(*this);
    const std::size_t length = out.size() - start;
    out[length_at] = static_cast<std::uint8_t>(length >> 8);
    out[length_at + 1] = static_cast<std::uint8_t>(length);
    return *this;
  }
};

}  // namespace tevo::test
