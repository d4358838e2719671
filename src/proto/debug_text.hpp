// One-line debug text of the schema's messages, as the log shows them:
//
//   EegConfig { freq: EegSr250hz, gain: EegGainNone, source: SignalNone }
//
// Every field is shown, also at its default, under its schema name; sub-messages as None or
// Some(...); enums by their debug names (an unlisted number as signed decimal); bytes as a decimal
// list (past 64 bytes the first 64, then "... (N bytes)"); strings quoted with escapes (past 64
// characters the first 64, then "... (N characters)" behind the closing quote).
#pragma once

#include <string>
#include <string_view>

#include "proto/message_table.hpp"

namespace tevo::proto {

// "text" with \\, \", \t, \r, \n, \0 and \u{hex} for characters that are not printable or that
// are combining marks.
// Past 64 characters: "the first 64"... (N characters).
void append_debug_quoted(std::string& out, std::string_view s);

// Shortest text that reads back as the same float: 1.0, 0.5, 1e16, 1.5e-5, -0.0, NaN, inf.
void append_debug_float(std::string& out, float v);

namespace detail {
void append_debug(std::string& out, const MessageDesc& desc, const void* record);
}

template <Message M>
void append_debug(std::string& out, const M& msg) {
  detail::append_debug(out, *message_desc<M>, &msg);
}

template <Message M>
std::string debug_text(const M& msg) {
  std::string out;
  append_debug(out, msg);
  return out;
}

}  // namespace tevo::proto
