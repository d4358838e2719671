/*
 * Turns schema records into protobuf wire bytes and back by walking their MessageDesc field
 * tables, and renders DecodeError as debug text. Encoding sizes each sub-message with encoded_len
 * before writing it, so its length prefix can come first. Decoding runs a reader over one payload,
 * recursing into sub-messages, with a nesting budget and a byte limit for each. On failure the
 * reader adds one (message, field) pair to the error's stack at each level it leaves.
 */
#include "proto/wire.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "proto/debug_text.hpp"
#include "utils/utf8.hpp"

namespace tevo::proto {

// These names appear in the "invalid wire type: X (expected Y)" decode error.
std::string_view wire_type_name(WireType wt) noexcept {
  switch (wt) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached only for a value outside the six enumerators.
  return "?";
}

void append(std::string& out, const DecodeError& e) {
  out += "DecodeError { description: ";
  append_debug_quoted(out, e.description);
  out += ", stack: [";
  for (std::size_t i = 0; i < e.stack.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    append_debug_quoted(out, e.stack[i].first);
    out += ", ";
    append_debug_quoted(out, e.stack[i].second);
    out += ')';
  }
  out += "] }";
}

std::string debug_text(const DecodeError& e) {
  std::string out;
  append(out, e);
  return out;
}

namespace {

// ---- encoding ----------------------------------------------------------------------------------

std::size_t varint_len(std::uint64_t v) noexcept {
  // bit_width(v | 1) counts significant bits, and is at least 1 so that zero still takes a byte.
  // Each byte carries 7 bits: 0 gives 1, 300 gives (9+6)/7 = 2, and 2^64-1 gives 10.
  return static_cast<std::size_t>(std::bit_width(v | 1) + 6) / 7;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Low seven bits first, with the top bit set on every byte but the last. 300 is written as AC
  // 02.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t key_of(const FieldDesc& f) noexcept {
  // For example, field 2 with LengthDelimited (2) gives key 0x12.
  return (f.number << 3) | static_cast<std::uint32_t>(wire_type_of(f.kind));
}

// Enums travel as 64-bit two's complement: a negative value takes ten bytes.
std::uint64_t enum_wire_value(std::int32_t v) noexcept {
  // -1 becomes 0xFFFFFFFFFFFFFFFF, a ten-byte varint.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

std::size_t len_of_field(const FieldDesc& f, const void* record) noexcept {
  // Must count exactly the bytes encode_field writes, since a sub-message's length prefix comes
  // from this sum. A field that is not set costs nothing.
  if (!is_set(f, record)) return 0;
  const std::size_t key = varint_len(key_of(f));
  switch (f.kind) {
    case FieldKind::UInt32:
      return key + varint_len(field_ref<std::uint32_t>(record, f));
    case FieldKind::Enum:
      return key + varint_len(enum_wire_value(enum_number(record, f)));
    case FieldKind::Bool:
      return key + 1;
    case FieldKind::Float:
      return key + 4;
    case FieldKind::String: {
      std::size_t n = field_ref<std::string>(record, f).size();
      return key + varint_len(n) + n;
    }
    case FieldKind::Bytes: {
      std::size_t n = field_ref<std::vector<std::uint8_t>>(record, f).size();
      return key + varint_len(n) + n;
    }
    case FieldKind::Message: {
      // A sub-message's size is computed again at every enclosing level, here and again in
      // encode_field.
      std::size_t n = detail::encoded_len(*f.message_type, f.message_type->get(static_cast<const char*>(record) + f.offset));
      return key + varint_len(n) + n;
    }
  }
  return 0;
}

void encode_field(const FieldDesc& f, const void* record, std::vector<std::uint8_t>& out) {
  if (!is_set(f, record)) return;
  put_varint(out, key_of(f));
  switch (f.kind) {
    case FieldKind::UInt32:
      put_varint(out, field_ref<std::uint32_t>(record, f));
      return;
    case FieldKind::Enum:
      put_varint(out, enum_wire_value(enum_number(record, f)));
      return;
    case FieldKind::Bool:
      out.push_back(1);
      return;
    case FieldKind::Float: {
      auto bits = std::bit_cast<std::uint32_t>(field_ref<float>(record, f));
      // Little-endian, whatever the host's byte order.
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
      return;
    }
    case FieldKind::String: {
      const std::string& s = field_ref<std::string>(record, f);
      put_varint(out, s.size());
      out.insert(out.end(), s.begin(), s.end());
      return;
    }
    case FieldKind::Bytes: {
      const auto& b = field_ref<std::vector<std::uint8_t>>(record, f);
      put_varint(out, b.size());
      out.insert(out.end(), b.begin(), b.end());
      return;
    }
    case FieldKind::Message: {
      const void* sub = f.message_type->get(static_cast<const char*>(record) + f.offset);
      // The prefix is this sum, so it only holds if len_of_field agrees with what detail::encode
      // then appends.
      put_varint(out, detail::encoded_len(*f.message_type, sub));
      detail::encode(*f.message_type, sub, out);
      return;
    }
  }
}

// ---- decoding ----------------------------------------------------------------------------------

struct reader {
  const std::uint8_t* p;
  const std::uint8_t* end;  // of the whole payload: a sub-message's end is checked after each field
  DecodeError& err;

  std::size_t left() const noexcept { return static_cast<std::size_t>(end - p); }

  // Fills only the description and returns false, so callers can write `return fail(...)`. The
  // stack is added by message() as the failure unwinds.
  bool fail(std::string_view text) {
    err.description.assign(text);
    return false;
  }
  template <class... Parts>
  bool fail(std::string_view text, const Parts&... parts) {
    err.description.assign(text);
    (append_part(err.description, parts), ...);
    return false;
  }
  static void append_part(std::string& out, std::string_view s) { out += s; }
  // At most 20 decimal digits, so 24 bytes always hold the text.
  static void append_part(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }

  // Up to ten bytes; the tenth may only carry the top bit of a 64-bit value.
  bool varint(std::uint64_t& out) {
    // Single-byte values take the fast path.
    if (p < end && *p < 0x80) {
      out = *p++;
      return true;
    }
    std::uint64_t v = 0;
    // Byte i supplies bits 7i to 7i+6. At i = 9 the shift is 63, so only 0 or 1 is accepted there.
    // Nine FF bytes followed by 01 give 2^64-1. Running out of bytes, or a continuation bit on the
    // tenth byte, ends in "invalid varint".
    for (int i = 0; i < 10; ++i) {
      if (p == end) break;
      std::uint8_t b = *p++;
      if (i == 9 && b > 1) break;
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        out = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(std::uint32_t& tag, WireType& wt) {
    std::uint64_t k;
    if (!varint(k)) return false;
    // Keys above 32 bits, wire types 6 and 7, and tag 0 are each rejected, checked in that order.
    if (k > 0xffffffffu) return fail("invalid key value: ", k);
    std::uint64_t w = k & 7;
    if (w > 5) return fail("invalid wire type value: ", w);
    tag = static_cast<std::uint32_t>(k >> 3);
    if (tag == 0) return fail("invalid tag value: 0");
    wt = static_cast<WireType>(w);
    return true;
  }

  // A length prefix whose body lies within the payload.
  bool length(std::size_t& n) {
    std::uint64_t v;
    if (!varint(v)) return false;
    // Checked against the whole payload, not the current sub-message. A body that runs past its
    // sub-message is caught later as "delimited length exceeded".
    if (v > left()) return fail("buffer underflow");
    n = static_cast<std::size_t>(v);
    return true;
  }

  bool skip(WireType wt, std::uint32_t tag, int budget) {
    // Only nested groups use up the budget. A length-delimited body is passed over without being
    // looked at.
    if (budget == 0) return fail("recursion limit reached");
    switch (wt) {
      case WireType::Varint: {
        std::uint64_t v;
        return varint(v);
      }
      case WireType::SixtyFourBit:
        return advance(8);
      case WireType::ThirtyTwoBit:
        return advance(4);
      case WireType::LengthDelimited: {
        std::size_t n;
        if (!length(n)) return false;
        p += n;
        return true;
      }
      case WireType::StartGroup:
        for (;;) {
          std::uint32_t inner_tag;
          WireType inner_wt;
          if (!key(inner_tag, inner_wt)) return false;
          if (inner_wt == WireType::EndGroup) {
            // A group opened with tag 5 must close with key (5 << 3) | 4 = 44.
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_wt, inner_tag, budget - 1)) return false;
        }
      case WireType::EndGroup:
        // An end-group key with no matching start is an error.
        return fail("unexpected end group tag");
    }
    return fail("invalid wire type value: ", static_cast<std::uint64_t>(wt));
  }

  bool advance(std::size_t n) {
    if (n > left()) return fail("buffer underflow");
    p += n;
    return true;
  }

  bool field(const FieldDesc& f, void* record, WireType wt, int budget) {
    const WireType expected = wire_type_of(f.kind);
    // A known field with the wrong wire type fails; it is not skipped as unknown.
    if (wt != expected)
      return fail("invalid wire type: ", wire_type_name(wt), " (expected ", wire_type_name(expected), ")");
    switch (f.kind) {
      case FieldKind::UInt32: {
        std::uint64_t v;
        if (!varint(v)) return false;
        // Truncated with no range check: 2^32 + 5 is stored as 5.
        field_ref<std::uint32_t>(record, f) = static_cast<std::uint32_t>(v);
        return true;
      }
      case FieldKind::Enum: {
        std::uint64_t v;
        if (!varint(v)) return false;
        // The low 32 bits, whatever number they give: unlisted values are kept.
        auto e = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        std::memcpy(static_cast<char*>(record) + f.offset, &e, sizeof e);
        return true;
      }
      case FieldKind::Bool: {
        std::uint64_t v;
        if (!varint(v)) return false;
        field_ref<bool>(record, f) = v != 0;
        return true;
      }
      case FieldKind::Float: {
        if (left() < 4) return fail("buffer underflow");
        // Assembled little-endian, independent of the host.
        std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                             std::uint32_t{p[3]} << 24;
        p += 4;
        field_ref<float>(record, f) = std::bit_cast<float>(bits);
        return true;
      }
      case FieldKind::String: {
        std::size_t n;
        if (!length(n)) return false;
        // Validated before assigning, so on failure the field keeps its earlier value.
        if (!utils::valid_utf8({reinterpret_cast<const char*>(p), n}))
          return fail("invalid string value: data is not UTF-8 encoded");
        field_ref<std::string>(record, f).assign(reinterpret_cast<const char*>(p), n);
        p += n;
        return true;
      }
      case FieldKind::Bytes: {
        std::size_t n;
        if (!length(n)) return false;
        field_ref<std::vector<std::uint8_t>>(record, f).assign(p, p + n);
        p += n;
        return true;
      }
      case FieldKind::Message: {
        std::size_t n;
        if (!length(n)) return false;
        // The length is checked before the budget. With decode_nesting_budget at 100, the 101st
        // level of sub-messages fails.
        if (budget == 0) return fail("recursion limit reached");
        // A repeated occurrence merges into what the earlier ones gave.
        void* sub = f.message_type->emplace(static_cast<char*>(record) + f.offset);
        // The sub-message ends at p + n. Its own loop and final check make sure it consumes
        // exactly n bytes.
        return message(*f.message_type, sub, p + n, budget - 1);
      }
    }
    return false;
  }

  // Unknown tags are skipped with the current budget. A failed known field adds (message name,
  // field name) as the recursion unwinds, so the innermost pair comes first. Failures in key or
  // skip add no pair at this level.
  bool message(const MessageDesc& desc, void* record, const std::uint8_t* limit, int budget) {
    while (p < limit) {
      std::uint32_t tag;
      WireType wt;
      if (!key(tag, wt)) return false;
      const FieldDesc* f = desc.find(tag);
      if (!f) {
        if (!skip(wt, tag, budget)) return false;
        continue;
      }
      if (!field(*f, record, wt, budget)) {
        err.stack.emplace_back(desc.name, f->name);
        return false;
      }
    }
    // p passes limit when the last field's body ran beyond the sub-message's declared length.
    if (p != limit) return fail("delimited length exceeded");
    return true;
  }
};

}  // namespace

namespace detail {

void encode(const MessageDesc& desc, const void* record, std::vector<std::uint8_t>& out) {
  for (const FieldDesc& f : desc.fields) encode_field(f, record, out);
}

std::size_t encoded_len(const MessageDesc& desc, const void* record) noexcept {
  std::size_t n = 0;
  for (const FieldDesc& f : desc.fields) n += len_of_field(f, record);
  return n;
}

// At the top level the limit is the payload's end and the budget is decode_nesting_budget. A
// failed decode may leave the record partly filled.
bool decode(const MessageDesc& desc, void* record, std::span<const std::uint8_t> data, DecodeError& err) {
  const std::uint8_t* begin = data.data();
  const std::uint8_t* end = begin + data.size();
  reader r{begin, end, err};
  return r.message(desc, record, end, decode_nesting_budget);
}

}  // namespace detail
}  // namespace tevo::proto
