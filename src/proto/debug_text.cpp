/*
 * Renders a message's one-line debug text by walking its descriptor's fields and switching on each
 * kind. Sub-messages recurse through detail::append_debug; strings and floats go through the
 * quoting and float writers here; bytes use the log's cut decimal list.
 */
#include "proto/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "log/log.hpp"
#include "proto/float_digits.hpp"
#include "proto/unicode_escape.hpp"
#include "utils/utf8.hpp"

namespace tevo::proto {
namespace {

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

void append_field_value(std::string& out, const FieldDesc& f, const void* record) {
  switch (f.kind) {
    case FieldKind::UInt32:
      log::append(out, field_ref<std::uint32_t>(record, f));
      return;
    case FieldKind::Enum: {
      const std::int32_t v = enum_number(record, f);
      // A number with no listed name is printed as signed decimal.
      if (const EnumValueNames* n = f.enum_type->find(v))
        out += n->debug;
      else
        log::append(out, v);
      return;
    }
    case FieldKind::Bool:
      out += field_ref<bool>(record, f) ? "true" : "false";
      return;
    case FieldKind::Float:
      append_debug_float(out, field_ref<float>(record, f));
      return;
    case FieldKind::String:
      append_debug_quoted(out, field_ref<std::string>(record, f));
      return;
    case FieldKind::Bytes: {
      // Device bytes in a record: the first 64 and the count, as every byte list of the log.
      log::append(out, log::dec_list{field_ref<std::vector<std::uint8_t>>(record, f)});
      return;
    }
    case FieldKind::Message: {
      const void* sub = f.message_type->get(static_cast<const char*>(record) + f.offset);
      // A null from get means the sub-message is absent.
      if (!sub) {
        out += "None";
        return;
      }
      out += "Some(";
      detail::append_debug(out, *f.message_type, sub);
      out += ')';
      return;
    }
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  std::size_t shown = 0;
  while (i < s.size()) {
    // Text in a record is cut as device bytes are: a peer's 65,000-character model would
    // otherwise make a record of hundreds of kilobytes.
    if (shown == log::shown_bytes) {
      std::size_t total = shown;
      // total starts at the 64 shown and counts each further code point: a 70-character string
      // ends with "... (70 characters)".
      for (std::size_t j = i; j < s.size(); ++total) utils::next_code_point(s, j);
      out += "\"... (";
      log::append(out, total);
      out += " characters)";
      return;
    }
    ++shown;
    const std::size_t start = i;
    const char32_t c = utils::next_code_point(s, i);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    // Printable ASCII is copied as is.
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (escaped_in_debug_text(c)) {
      append_hex_escape(out, c);
    } else if (i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80) {
      // A stray byte that starts no UTF-8 sequence: shown as the replacement character.
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

void append_debug_float(std::string& out, float v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // The sign is written before the inf and zero cases, giving "-inf" and "-0.0".
  if (std::signbit(v)) out += '-';
  if (std::isinf(v)) {
    out += "inf";
    return;
  }
  if (v == 0.0f) {
    out += "0.0";
    return;
  }
  const float_digits d = shortest_digits(v);
  const float mag = std::fabs(v);
  char buf[32];
  // Compared as floats: the float nearest 1e-4 lies just below it and still reads 0.0001.
  char* end = mag >= 1e16f || mag < 1e-4f ? write_scientific(buf, d) : write_positional(buf, d);
  out.append(buf, end);
}

namespace detail {

void append_debug(std::string& out, const MessageDesc& desc, const void* record) {
  out += desc.name;
  out += " { ";
  bool first = true;
  for (const FieldDesc& f : desc.fields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    append_field_value(out, f, record);
  }
  out += " }";
}

}  // namespace detail
}  // namespace tevo::proto
