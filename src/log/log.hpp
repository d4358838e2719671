// The logging facility every component uses.
//
// A component names its target once per file:
//
//     namespace { constexpr std::string_view log_target = "tevo_proto_sdk::proto::msg_parser"; }
//
// and logs with TEVO_LOG_ERROR(...), TEVO_LOG_WARN(...), ... whose arguments are the pieces of the
// message. The pieces are only turned into text when the record passes the maximum level and the
// installed backend's cheap pre-check, so a dropped record costs a comparison.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tevo::log {

enum class level : std::uint8_t { off = 0, error = 1, warning = 2, info = 3, debug = 4, trace = 5 };

struct record {
  level lvl;
  std::string_view target;
  std::string_view file;  // relative to the project root
  std::uint32_t line;
  std::string_view message;
};

// Where records go. Installed once per process and never removed.
class backend {
 public:
  virtual ~backend() = default;
  // Pre-check before the message is built. Must not block and must not need the interpreter lock.
  virtual bool accepts(level lvl, std::string_view target) const noexcept = 0;
  virtual void deliver(const record& rec) noexcept = 0;
};

level max_level() noexcept;
void set_max_level(level lvl) noexcept;

// Registers the process-wide backend; false when one is already installed.
bool install_backend(backend* b) noexcept;
backend* installed_backend() noexcept;

// True when a record of this level and target would go anywhere.
bool enabled(level lvl, std::string_view target) noexcept;

void emit(level lvl, std::string_view target, std::string_view file, std::uint32_t line,
          std::string_view message) noexcept;

// ---- message pieces -------------------------------------------------------------------------

// Byte sequences as "[75, 82, 86]" and "[4b, 52, 56]". Past 64 bytes only the first 64 are shown,
// then ", ... (N bytes)" with the whole count.
struct dec_list {
  std::span<const std::uint8_t> bytes;
};
struct hex_list {
  std::span<const std::uint8_t> bytes;
};

// Lists a peer controls are cut the same way: at most this many items, then ", ... (N unit)".
inline constexpr std::size_t shown_items = 64;
void append_elided(std::string& out, std::size_t total, std::string_view unit);

// Text a peer controls (a device name), as one line no peer can forge: control characters,
// line and paragraph separators, quotes and backslashes are escaped ("\n", "\"", "\u{1b}"), bytes
// that are not UTF-8 shown as "\x{ff}".
struct escaped {
  std::string_view text;
};

// A number in hexadecimal: lower case without leading zeros ("b"), or, with `upper_digits`, upper
// case with that many digits ("DC66").
struct hex_number {
  std::uint64_t value;
  int upper_digits = 0;
};

void append(std::string& out, std::string_view s);
inline void append(std::string& out, const char* s) { append(out, std::string_view(s)); }
inline void append(std::string& out, const std::string& s) { append(out, std::string_view(s)); }
inline void append(std::string& out, char c) { out.push_back(c); }
void append(std::string& out, bool b);
void append(std::string& out, double v);  // shortest round-trip digits
inline void append(std::string& out, float v) { append(out, static_cast<double>(v)); }
void append(std::string& out, dec_list l);
void append(std::string& out, hex_list l);
void append(std::string& out, hex_number h);
void append(std::string& out, escaped e);

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void append(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace detail {
using log::append;
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (append(out, parts), ...);  // unqualified: types of other components add overloads found by ADL
  return out;
}
}  // namespace detail

template <class... Parts>
std::string concat(const Parts&... parts) {
  return detail::concat(parts...);
}

}  // namespace tevo::log

#define TEVO_LOG(lvl, ...)                                                                    \
  do {                                                                                        \
    if (::tevo::log::enabled((lvl), log_target))                                              \
      ::tevo::log::emit((lvl), log_target, __FILE__, __LINE__, ::tevo::log::concat(__VA_ARGS__)); \
  } while (0)

#define TEVO_LOG_ERROR(...) TEVO_LOG(::tevo::log::level::error, __VA_ARGS__)
#define TEVO_LOG_WARN(...) TEVO_LOG(::tevo::log::level::warning, __VA_ARGS__)
#define TEVO_LOG_INFO(...) TEVO_LOG(::tevo::log::level::info, __VA_ARGS__)
#define TEVO_LOG_DEBUG(...) TEVO_LOG(::tevo::log::level::debug, __VA_ARGS__)
#define TEVO_LOG_TRACE(...) TEVO_LOG(::tevo::log::level::trace, __VA_ARGS__)
