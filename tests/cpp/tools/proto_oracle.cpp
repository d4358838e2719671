// Drives the protobuf codec for tests/python/test_proto_oracle.py, which compares it with the
// Python protobuf package compiled from proto/eeg_cap.proto.
//
// Reads commands from stdin, one per line, and answers each with one JSON line:
//
//   decode <Message> <hex>   {"ok":true,"dump":{...},"encoded":"<hex>","json":"..."|null,
//                             "json_error":null|"..."}  or  {"ok":false,"error":"<debug text>"}
//   random <Message> <seed>  a random valid message: {"dump":{...},"encoded":"<hex>","json":...,
//                             "json_error":...}
//   escaped                  the code points debug text escapes: {"ranges":[[first,last],...]}
//   schema                   the codec's tables: {"messages":{"<Message>":[{"number":N,"name":"...",
//                             "json_name":"...","kind":"uint32"|...,"type":"<Enum or Message>"|null},
//                             ...]},"enums":{"<Enum>":["<value name of number 0>",...]}}
//
// A dump shows every field under its schema name: uint32, enum (signed) and bool as JSON values,
// floats as their 32-bit pattern, strings and bytes as hex, sub-messages as objects or null.
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "generated/eeg_cap_proto.hpp"
#include "proto/json.hpp"
#include "proto/unicode_escape.hpp"
#include "proto/wire.hpp"

namespace {

namespace proto = tevo::proto;
using proto::FieldDesc;
using proto::FieldKind;
using proto::MessageDesc;

// Writes two lowercase hex digits per byte, with no separators, so the output is exactly twice the
// input length.
std::string to_hex(const void* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Appends to out and accepts digits in either case. It returns false on an odd length or a non-hex
// character, and any bytes already appended are left in place.
bool from_hex(std::string_view text, std::vector<std::uint8_t>& out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::string_view plain_name(std::string_view name) {
  // Strips the "r#" prefix so dumps use the schema name; for example, "r#type" is written as
  // "type".
  if (name.starts_with("r#")) name.remove_prefix(2);
  return name;
}

// Walks the field table in its own order and writes every field, set or not, which lets the
// comparison see default values explicitly.
void dump(std::string& out, const MessageDesc& desc, const void* record) {
  out += '{';
  bool first = true;
  for (const FieldDesc& f : desc.fields) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += plain_name(f.name);
    out += "\":";
    switch (f.kind) {
      case FieldKind::UInt32:
        out += std::to_string(proto::field_ref<std::uint32_t>(record, f));
        break;
      case FieldKind::Enum: {
        std::int32_t v;
        // The enum value is read as four raw bytes at the field's offset, so numbers outside the
        // table come out as plain signed integers.
        std::memcpy(&v, static_cast<const char*>(record) + f.offset, sizeof v);
        out += std::to_string(v);
        break;
      }
      case FieldKind::Bool:
        out += proto::field_ref<bool>(record, f) ? "true" : "false";
        break;
      case FieldKind::Float: {
        std::uint32_t bits;
        // The float is written as its bit pattern, so NaN payloads and -0.0 compare exactly where
        // a decimal rendering would lose them.
        std::memcpy(&bits, &proto::field_ref<float>(record, f), sizeof bits);
        out += std::to_string(bits);
        break;
      }
      case FieldKind::String: {
        const auto& s = proto::field_ref<std::string>(record, f);
        out += '"' + to_hex(s.data(), s.size()) + '"';
        break;
      }
      case FieldKind::Bytes: {
        const auto& b = proto::field_ref<std::vector<std::uint8_t>>(record, f);
        out += '"' + to_hex(b.data(), b.size()) + '"';
        break;
      }
      case FieldKind::Message: {
        // get returns null when the optional sub-message is absent, and the dump writes JSON null
        // in that case.
        const void* sub = f.message_type->get(static_cast<const char*>(record) + f.offset);
        if (sub)
          dump(out, *f.message_type, sub);
        else
          out += "null";
        break;
      }
    }
  }
  out += '}';
}

// ---- random valid messages ---------------------------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
  // Standard UTF-8 encoding with one to four bytes; surrogates and values above U+10FFFF are not
  // checked. For example, 0xe9 becomes 0xc0|3 = c3 followed by 0x80|0x29 = a9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// All randomness comes from rng, so the seed given to "random" fully determines the generated
// message.
struct generator {
  std::mt19937_64 rng;

  // Uniform over 0 to n-1 inclusive; callers pass n of at least 1.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

  std::uint32_t u32() {
    // Two cases in five give edge values: 0 and 0xffffffff. A third gives a value below 128, which
    // encodes as a one-byte varint. The rest are full random words.
    switch (below(5)) {
      case 0:
        return 0;
      case 1:
        return static_cast<std::uint32_t>(below(128));
      case 2:
        return 0xffffffffu;
      default:
        return static_cast<std::uint32_t>(rng());
    }
  }

  std::int32_t enum_value(const proto::EnumDesc& e) {
    // About 8% of enum values fall outside the table: either just above it (size to size+999) or
    // negative (-1 down to -0x7fffffff).
    if (chance(8)) {
      // unlisted: above the table or negative
      return chance(50) ? static_cast<std::int32_t>(e.values.size() + below(1000))
                        : -static_cast<std::int32_t>(1 + below(0x7fffffff));
    }
    return static_cast<std::int32_t>(below(e.values.size()));
  }

  float real() {
    std::uint32_t bits;
    switch (below(10)) {
      case 0:
        return 0.0f;
      case 1:
        return -0.0f;
      case 2:
        return std::numeric_limits<float>::quiet_NaN();
      case 3:
        return chance(50) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      case 4:
        // Multiples of 1/8 between -125 and 125, all exactly representable.
        return static_cast<float>(static_cast<int>(below(2001)) - 1000) / 8.0f;
      case 5:
        // Random mantissa with a zero exponent, which gives a subnormal, or ±0 when the mantissa
        // is 0.
        bits = static_cast<std::uint32_t>(below(0x800000)) | (chance(50) ? 0x80000000u : 0u);  // subnormal
        break;
      default:
        bits = static_cast<std::uint32_t>(rng());
        // Clearing bit 30 turns an all-ones exponent into 0x7f, so random patterns never produce
        // infinity or NaN; those come only from cases 2 and 3.
        if ((bits & 0x7f800000u) == 0x7f800000u) bits &= 0xbfffffffu;  // keep it finite
    }
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  std::string text() {
    std::string s;
    // Writes 0 to 12 code points. The ranges are chosen to cover one-, two-, three- and four-byte
    // encodings.
    for (std::uint64_t n = below(13); n > 0; --n) {
      char32_t c;
      switch (below(6)) {
        case 0:
          c = static_cast<char32_t>(below(0x20));  // control characters
          break;
        case 1:
          c = static_cast<char32_t>(0x80 + below(0x780));
          break;
        case 2:
          // Stops below 0xd800, and the next case starts at 0xe000, so surrogates are never
          // produced.
          c = static_cast<char32_t>(0x800 + below(0xd800 - 0x800));
          break;
        case 3:
          c = static_cast<char32_t>(0xe000 + below(0x10000 - 0xe000));
          break;
        case 4:
          // The highest value produced is 0x10000 + 0xfffff = 0x10ffff, the last valid code point.
          c = static_cast<char32_t>(0x10000 + below(0x100000));
          break;
        default:
          c = static_cast<char32_t>(0x20 + below(0x60));  // printable ASCII and DEL
      }
      append_utf8(s, c);
    }
    return s;
  }

  void fill(const MessageDesc& desc, void* record, int depth) {
    for (const FieldDesc& f : desc.fields) {
      switch (f.kind) {
        case FieldKind::UInt32:
          proto::field_ref<std::uint32_t>(record, f) = u32();
          break;
        case FieldKind::Enum: {
          // An extra 30% of enum values are forced to 0, the default, which the encoder leaves
          // out.
          std::int32_t v = chance(30) ? 0 : enum_value(*f.enum_type);
          std::memcpy(static_cast<char*>(record) + f.offset, &v, sizeof v);
          break;
        }
        case FieldKind::Bool:
          proto::field_ref<bool>(record, f) = chance(50);
          break;
        case FieldKind::Float:
          proto::field_ref<float>(record, f) = real();
          break;
        case FieldKind::String:
          proto::field_ref<std::string>(record, f) = chance(25) ? std::string() : text();
          break;
        case FieldKind::Bytes: {
          auto& b = proto::field_ref<std::vector<std::uint8_t>>(record, f);
          // Most byte fields are shorter than 40 bytes. Now and then they reach up to 299 bytes,
          // so length prefixes of two bytes are exercised too.
          b.resize(chance(25) ? 0 : below(chance(10) ? 300 : 40));
          for (auto& x : b) x = static_cast<std::uint8_t>(rng());
          break;
        }
        case FieldKind::Message:
          // Sub-messages are made less likely below the top level: 70% at depth 0 and 55% deeper.
          // emplace makes the optional present before it is filled recursively.
          if (chance(depth == 0 ? 70 : 55)) {
            void* sub = f.message_type->emplace(static_cast<char*>(record) + f.offset);
            fill(*f.message_type, sub, depth + 1);
          }
          break;
      }
    }
  }
};

// ---- commands ----------------------------------------------------------------------------------

std::string_view kind_name(FieldKind k) {
  switch (k) {
    case FieldKind::UInt32:
      return "uint32";
    case FieldKind::Bool:
      return "bool";
    case FieldKind::Float:
      return "float";
    case FieldKind::Enum:
      return "enum";
    case FieldKind::String:
      return "string";
    case FieldKind::Bytes:
      return "bytes";
    case FieldKind::Message:
      return "message";
  }
  // Reached only for a value that matches none of the enumerators.
  return "?";
}

// Uses the codec's own JSON string escaping, so every string in the oracle's output is quoted the
// same way.
void json_string(std::string& out, std::string_view s) { proto::append_json_string(out, s); }

// Every field table and enum name table the codec reads, as they stand.
std::string schema() {
  using namespace tevo::eeg_cap_proto;
  // first controls the commas between entries. The X macros visit each generated message table and
  // enum name table, and the enum list is written in number order starting at 0.
  std::string out = "{\"messages\":{";
  bool first = true;
  auto message = [&](const MessageDesc& m) {
    out += first ? "" : ",";
    first = false;
    json_string(out, m.name);
    out += ":[";
    for (std::size_t i = 0; i < m.fields.size(); ++i) {
      const FieldDesc& f = m.fields[i];
      out += i ? ",{" : "{";
      out += "\"number\":" + std::to_string(f.number) + ",\"name\":";
      json_string(out, f.name);
      out += ",\"json_name\":";
      json_string(out, f.json_name);
      out += ",\"kind\":";
      json_string(out, kind_name(f.kind));
      out += ",\"type\":";
      if (f.enum_type)
        json_string(out, f.enum_type->name);
      else if (f.message_type)
        json_string(out, f.message_type->name);
      else
        out += "null";
      out += '}';
    }
    out += ']';
  };
#define X(T) message(T##_table);
  TEVO_EEG_CAP_PROTO_MESSAGES(X)
#undef X
  out += "},\"enums\":{";
  first = true;
  auto enumeration = [&](const proto::EnumDesc& e) {
    out += first ? "" : ",";
    first = false;
    json_string(out, e.name);
    out += ":[";
    for (std::size_t i = 0; i < e.values.size(); ++i) {
      out += i ? "," : "";
      json_string(out, e.values[i].schema);
    }
    out += ']';
  };
#define X(T) enumeration(T##_names);
  TEVO_EEG_CAP_PROTO_ENUMS(X)
#undef X
  return out + "}}";
}


template <class M>
void describe(std::string& out, const M& msg) {
  out += "\"dump\":";
  // Writes the dump, the encoded hex and the to_json result, or its error text. The caller
  // supplies the enclosing braces.
  dump(out, *proto::message_desc<M>, &msg);
  auto bytes = proto::encode(msg);
  out += ",\"encoded\":\"" + to_hex(bytes.data(), bytes.size()) + "\"";
  auto json = proto::to_json(msg);
  out += ",\"json\":";
  if (json) {
    json_string(out, *json);
    out += ",\"json_error\":null";
  } else {
    out += "null,\"json_error\":";
    json_string(out, json.error().text);
  }
}

template <class M>
std::string run(const std::string& cmd, const std::string& arg) {
  std::string out = "{";
  if (cmd == "decode") {
    std::vector<std::uint8_t> bytes;
    // Bad hex is answered with a usage object instead of a decode result.
    if (!from_hex(arg, bytes)) return "{\"usage\":\"bad hex\"}";
    auto r = proto::decode<M>(bytes);
    if (!r) {
      out += "\"ok\":false,\"error\":";
      json_string(out, proto::debug_text(r.error()));
    } else {
      out += "\"ok\":true,";
      describe(out, *r);
    }
  } else if (cmd == "random") {
    // The argument is parsed as the 64-bit seed.
    generator g{std::mt19937_64(std::stoull(arg))};
    M msg;
    g.fill(*proto::message_desc<M>, &msg, 0);
    describe(out, msg);
  } else {
    return "{\"usage\":\"unknown command\"}";
  }
  return out + "}";
}

}  // namespace

int main() {
  using namespace tevo::eeg_cap_proto;
  // Maps each message name to its run instantiation, so the type word on a command line selects
  // which template runs.
  std::map<std::string, std::function<std::string(const std::string&, const std::string&)>, std::less<>> types;
#define X(T) types[#T] = run<T>;
  TEVO_EEG_CAP_PROTO_MESSAGES(X)
#undef X
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, type, arg;
    in >> cmd >> type >> arg;
    if (cmd == "schema") {
      std::cout << schema() << '\n';
      continue;
    }
    if (cmd == "escaped") {
      std::string out = "{\"ranges\":[";
      bool open = false, first = true;
      // Runs one past the last code point so that a range still open at U+10FFFF is closed. The c
      // < 0x110000 guard makes that extra step count as not escaped, and each range is written as
      // inclusive [first,last].
      for (char32_t c = 0; c <= 0x110000; ++c) {
        bool esc = c < 0x110000 && proto::escaped_in_debug_text(c);
        if (esc && !open) {
          out += std::string(first ? "" : ",") + "[" + std::to_string(static_cast<std::uint32_t>(c)) + ",";
          open = true;
          first = false;
        } else if (!esc && open) {
          out += std::to_string(static_cast<std::uint32_t>(c) - 1) + "]";
          open = false;
        }
      }
      std::cout << out << "]}\n";
      continue;
    }
    // Any other command reaches here. An unknown type gets this reply, while a known type with an
    // unknown command gets its reply from run.
    auto it = types.find(type);
    if (it == types.end()) {
      std::cout << "{\"usage\":\"unknown message\"}\n";
      continue;
    }
    std::cout << it->second(cmd, arg) << '\n';
  }
  return 0;
}
