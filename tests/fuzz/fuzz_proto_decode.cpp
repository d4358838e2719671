// Protobuf payloads from a device: any bytes, decoded as one of the schema's messages.
//
// Input: one selector byte (which message: the four top-level messages first, then every other
// message of the schema), then the payload. Checked for every input:
//   - a decode either succeeds or fails with one of the listed descriptions, whose context pairs
//     name real (message, field) pairs;
//   - what decodes re-encodes to bytes that encoded_len predicts, that decode again, and whose
//     second encoding is the same (the encoding is canonical);
//   - JSON either renders as well-formed compact JSON or fails with "Invalid variant ";
//   - debug text is well-formed UTF-8 and framed by the message name and braces.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "generated/eeg_cap_proto.hpp"
#include "proto/debug_text.hpp"
#include "proto/eeg_cap/device_message.hpp"
#include "proto/json.hpp"
#include "utils/utf8.hpp"
#include "proto/wire.hpp"

namespace {

namespace proto = tevo::proto;
using namespace tevo::eeg_cap_proto;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      __builtin_printf("check failed: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

// ---- a strict reader for the compact JSON the writer produces ------------------------------------

struct json_reader {
  std::string_view s;
  std::size_t i = 0;
  int depth = 0;

  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i >= s.size()) return false;
        char e = s[i++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i)
            if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool number() {
    std::size_t start = i;
    eat('-');
    std::size_t digits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == digits) return false;
    if (s[digits] == '0' && i - digits > 1) return false;  // no leading zeros
    if (eat('.')) {
      std::size_t frac = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i == frac) return false;
    }
    if (eat('e')) {
      eat('-');
      std::size_t exp = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i == exp) return false;
    }
    return i > start;
  }
  bool value() {
    if (i >= s.size()) return false;
    switch (s[i]) {
      case '{':
        return object();
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }
  bool object() {
    if (!eat('{') || ++depth > 10) return false;
    if (eat('}')) return --depth, true;
    do {
      if (!string() || !eat(':') || !value()) return false;
    } while (eat(','));
    --depth;
    return eat('}');
  }
  bool whole_object() { return object() && i == s.size(); }
};

bool known_description(std::string_view d) {
  static constexpr std::string_view exact[] = {
      "invalid varint",           "invalid tag value: 0",
      "unexpected end group tag", "invalid string value: data is not UTF-8 encoded",
      "buffer underflow",         "delimited length exceeded",
      "recursion limit reached",
  };
  for (auto e : exact)
    if (d == e) return true;
  return d.starts_with("invalid key value: ") || d.starts_with("invalid wire type value: ") ||
         d.starts_with("invalid wire type: ");
}

bool known_pair(const std::pair<std::string, std::string>& p) {
  static const proto::MessageDesc* const all[] = {
#define X(T) proto::message_desc<T>,
      TEVO_EEG_CAP_PROTO_MESSAGES(X)
#undef X
  };
  for (const proto::MessageDesc* d : all)
    if (d->name == p.first)
      for (const proto::FieldDesc& f : d->fields)
        if (f.name == p.second) return true;
  return false;
}

template <class M>
void check_rendering(const M& msg) {
  auto json = proto::to_json(msg);
  if (json) {
    CHECK(json_reader{*json}.whole_object());
  } else {
    CHECK(json.error().text.starts_with("Invalid variant "));
  }
  std::string text = proto::debug_text(msg);
  CHECK(tevo::utils::valid_utf8(text));
  CHECK(text.starts_with(std::string(proto::message_desc<M>->name) + " { "));
  CHECK(text.ends_with(" }"));
}

template <class M>
void run(std::span<const std::uint8_t> payload) {
  auto r = proto::decode<M>(payload);
  if (!r) {
    const proto::DecodeError& e = r.error();
    CHECK(known_description(e.description));
    for (const auto& p : e.stack) CHECK(known_pair(p));
    CHECK(proto::debug_text(e).starts_with("DecodeError { description: \""));
    return;
  }
  const M& msg = *r;
  auto bytes = proto::encode(msg);
  CHECK(proto::encoded_len(msg) == bytes.size());
  auto again = proto::decode<M>(bytes);
  CHECK(again.has_value());
  CHECK(proto::encode(*again) == bytes);
  check_rendering(msg);
  if constexpr (std::is_same_v<M, AppBle> || std::is_same_v<M, BleApp> || std::is_same_v<M, AppMain> ||
                std::is_same_v<M, MainApp>) {
    proto::DeviceMessage dm{msg};
    auto json = proto::to_json(dm);
    if (json) CHECK(json_reader{*json}.whole_object());
    CHECK(tevo::utils::valid_utf8(proto::debug_text(dm)));
  }
}

using runner = void (*)(std::span<const std::uint8_t>);
constexpr runner runners[] = {
    run<MainApp>, run<AppMain>, run<BleApp>, run<AppBle>,
#define X(T) run<T>,
    TEVO_EEG_CAP_PROTO_MESSAGES(X)
#undef X
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  runners[data[0] % std::size(runners)]({data + 1, size - 1});
  return 0;
}
