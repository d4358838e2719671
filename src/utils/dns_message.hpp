// DNS messages as multicast DNS carries them: a parser for the untrusted bytes anyone on the local
// network may send, and a builder for our own queries.
//
// Names are kept as text: labels joined by '.', with a trailing '.', and a '.' or '\' inside a
// label written as "\." and "\\" so that the text maps back to the same labels. Names compare
// without regard to ASCII case (`name_key` gives the form to compare).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/result.hpp"

namespace tevo::dns {

enum rr_type : std::uint16_t { type_a = 1, type_ptr = 12, type_txt = 16, type_aaaa = 28, type_srv = 33, type_any = 255 };
inline constexpr std::uint16_t class_in = 1;

// Longest name on the wire (RFC 1035 3.1) and longest label.
inline constexpr std::size_t max_name_wire_length = 255;
inline constexpr std::size_t max_label_length = 63;

struct question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = class_in;
  bool unicast_response = false;  // the top bit of the class (the QU bit)
};

struct srv_data {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  bool operator==(const srv_data&) const = default;
};

struct ptr_data {
  std::string target;
  bool operator==(const ptr_data&) const = default;
};

// The character-strings of a TXT record, as raw bytes.
struct txt_data {
  std::vector<std::string> strings;
  bool operator==(const txt_data&) const = default;
};

struct a_data {
  std::array<std::uint8_t, 4> bytes{};
  bool operator==(const a_data&) const = default;
};

struct aaaa_data {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const aaaa_data&) const = default;
};

// A type this browser does not read: its data is skipped.
struct other_data {
  bool operator==(const other_data&) const = default;
};

using rdata = std::variant<other_data, ptr_data, srv_data, txt_data, a_data, aaaa_data>;

struct record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = class_in;
  bool cache_flush = false;  // the top bit of the class in mDNS answers
  std::uint32_t ttl = 0;
  rdata data;
};

struct message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<question> questions;
  // Answer, authority and additional sections in that order: mDNS treats them alike.
  std::vector<record> records;

  bool is_response() const noexcept { return (flags & 0x8000) != 0; }
};

// Reads a whole message. Every length, count and compression pointer is checked against the bytes
// there are; a message that breaks any rule is refused whole with a short reason.
result<message, std::string> parse_message(std::span<const std::uint8_t> bytes);

// Appends `name` in wire form (no compression). False, with nothing appended, when the text is no
// valid name (an empty label, a label above 63 bytes, more than 255 bytes in all, a bad escape).
bool append_name(std::vector<std::uint8_t>& out, std::string_view name);

// A query message (id 0, no flags, as mDNS queries are sent) asking the given questions. False
// when a name is invalid.
bool build_query(std::span<const question> questions, std::vector<std::uint8_t>& out);

// The form in which names compare: ASCII letters in lower case.
std::string name_key(std::string_view name);

}  // namespace tevo::dns
