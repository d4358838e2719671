#include "proto/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "log/log.hpp"
#include "proto/base64.hpp"
#include "proto/float_digits.hpp"
#include "proto/wire.hpp"
#include "utils/utf8.hpp"

namespace tevo::proto {
namespace {

// In a record, text and bytes are cut as everywhere in the log: the first 64 characters or bytes,
// then the whole count behind the closing quote. The elision stays outside the string, where no
// sender's text can forge it.
void append_record_string(std::string& out, std::string_view s) {
  std::size_t end = 0, shown = 0;
  while (end < s.size() && shown < log::shown_bytes) {
    utils::next_code_point(s, end);
    ++shown;
  }
  append_json_string(out, s.substr(0, end));
  if (end == s.size()) return;
  std::size_t total = shown;
  for (std::size_t i = end; i < s.size(); ++total) utils::next_code_point(s, i);
  out += "... (";
  log::append(out, total);
  out += " characters)";
}

void append_record_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  const std::size_t shown = std::min(bytes.size(), log::shown_bytes);
  out += '"';
  append_base64(out, std::span(bytes).first(shown));
  out += '"';
  if (shown == bytes.size()) return;
  out += "... (";
  log::append(out, bytes.size());
  out += " bytes)";
}

bool append_value(std::string& out, const FieldDesc& f, const void* record, RenderError& err, bool for_record) {
  switch (f.kind) {
    case FieldKind::UInt32:
      log::append(out, field_ref<std::uint32_t>(record, f));
      return true;
    case FieldKind::Enum: {
      const std::int32_t v = enum_number(record, f);
      const EnumValueNames* n = f.enum_type->find(v);
      if (!n) {
        err.text = "Invalid variant ";
        log::append(err.text, v);
        return false;
      }
      append_json_string(out, n->schema);
      return true;
    }
    case FieldKind::Bool:
      out += "true";  // only true is ever written
      return true;
    case FieldKind::Float:
      append_json_float(out, field_ref<float>(record, f));
      return true;
    case FieldKind::String:
      if (for_record)
        append_record_string(out, field_ref<std::string>(record, f));
      else
        append_json_string(out, field_ref<std::string>(record, f));
      return true;
    case FieldKind::Bytes:
      if (for_record) {
        append_record_bytes(out, field_ref<std::vector<std::uint8_t>>(record, f));
        return true;
      }
      out += '"';
      append_base64(out, field_ref<std::vector<std::uint8_t>>(record, f));
      out += '"';
      return true;
    case FieldKind::Message:
      return detail::append_json(out, *f.message_type,
                                 f.message_type->get(static_cast<const char*>(record) + f.offset), err, for_record);
  }
  return false;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

void append_json_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // At most: sign, "0.00000" and 9 digits, or 9 digits, 4 zeros and ".0", or "d.dddddddde-45".
  char buf[32];
  char* o = buf;
  if (std::signbit(v)) *o++ = '-';
  if (v == 0.0f) {
    *o++ = '0';
    *o++ = '.';
    *o++ = '0';
    out.append(buf, o);
    return;
  }
  const float_digits d = shortest_digits(v);
  const int int_digits = d.exponent + 1;  // 10^(int_digits-1) <= |v| < 10^int_digits
  o = int_digits > 13 || int_digits <= -6 ? write_scientific(o, d) : write_positional(o, d);
  out.append(buf, o);
}

namespace detail {

std::size_t json_size_hint(const MessageDesc& desc, const void* record) noexcept {
  // Base64 takes 4/3 of the bytes; keys, and floats written in decimal, take more than their
  // tags and four bytes on the wire.
  return 3 * encoded_len(desc, record) + 128;
}

bool append_json(std::string& out, const MessageDesc& desc, const void* record, RenderError& err, bool for_record) {
  out += '{';
  bool first = true;
  for (const FieldDesc& f : desc.fields) {
    if (!is_set(f, record)) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.json_name;  // plain ASCII identifiers: nothing to escape
    out += "\":";
    if (!append_value(out, f, record, err, for_record)) return false;
  }
  out += '}';
  return true;
}

}  // namespace detail
}  // namespace tevo::proto
