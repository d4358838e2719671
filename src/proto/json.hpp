// Compact JSON text of the schema's messages: members in field-number order under their
// lowerCamelCase names, fields at their default left out, enums by schema name, bytes in Base64,
// floats in their shortest form (null when not finite). An enum number the schema does not list
// fails the whole rendering; the caller never sees partial text.
#pragma once

#include <string>
#include <string_view>

#include "proto/message_table.hpp"
#include "utils/result.hpp"

namespace tevo::proto {

struct RenderError {
  std::string text;  // "Invalid variant " and the number
  bool operator==(const RenderError&) const = default;
};

// A JSON string: \" \\ \b \t \n \f \r, \u00xx for other controls, the rest copied.
void append_json_string(std::string& out, std::string_view s);

// Shortest digits; plain from 1e-6 to below 1e13 (1.0, 0.5, 1000000.0), else 1e-7, 1.5e13;
// null when not finite.
void append_json_float(std::string& out, float v);

namespace detail {
// Enough for the text of most messages, so rendering seldom grows the string.
std::size_t json_size_hint(const MessageDesc& desc, const void* record) noexcept;
bool append_json(std::string& out, const MessageDesc& desc, const void* record, RenderError& err,
                 bool for_record = false);
}

// Appends the object; on failure leaves out as it was.
template <Message M>
result<void, RenderError> append_json(std::string& out, const M& msg) {
  const std::size_t mark = out.size();
  RenderError err;
  if (!detail::append_json(out, *message_desc<M>, &msg, err)) {
    out.resize(mark);
    return unexpected{std::move(err)};
  }
  return {};
}

template <Message M>
result<std::string, RenderError> to_json(const M& msg) {
  std::string out;
  out.reserve(detail::json_size_hint(*message_desc<M>, &msg));
  if (auto r = append_json(out, msg); !r) return unexpected{std::move(r.error())};
  return out;
}

// The same for a log record: strings past 64 characters and bytes past 64 show those, then the
// whole count behind the closing quote ("0123..."... (61440 characters)), so no record grows with
// what a message carries. Not JSON any more where something was cut.
template <Message M>
result<std::string, RenderError> to_json_for_record(const M& msg) {
  std::string out;
  RenderError err;
  if (!detail::append_json(out, *message_desc<M>, &msg, err, true)) return unexpected{std::move(err)};
  return out;
}

}  // namespace tevo::proto
