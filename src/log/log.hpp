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

#include <atomic>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// Byte sequences as "[75, 82, 86]" and "[4b, 52, 56]". Past `shown` bytes (64 unless told) only
// the first ones are shown, then "... (N bytes)" with the whole count: "[75, 82, ... (9 bytes)]",
// or "[... (9 bytes)]" when none is shown.
inline constexpr std::size_t shown_bytes = 64;
struct dec_list {
  std::span<const std::uint8_t> bytes;
  std::size_t shown = shown_bytes;
};
struct hex_list {
  std::span<const std::uint8_t> bytes;
  std::size_t shown = shown_bytes;
};

// Lists a peer controls are cut the same way: at most this many items, then ", ... (N unit)"
// ("... (N unit)" when none was shown).
inline constexpr std::size_t shown_items = 64;
void append_elided(std::string& out, std::size_t shown, std::size_t total, std::string_view unit);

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

// A budget of error and warning records for one emitter that a peer can make log at will (a frame
// parser fed damaged bytes): at most `per_period` records a second go on, whatever their target;
// the rest are counted and summarised in one warning record on the budget's own target,
// "Suppressed N ...", once their period is over. Used only after the level check, so a suppressed
// record is never formatted. Not thread-safe: its owner serialises its records.
class record_budget {
 public:
  static constexpr unsigned per_period = 100;
  static constexpr std::chrono::steady_clock::duration period = std::chrono::seconds(1);

  // The summaries go to `target`, naming `file` and `line` (string literals: they are kept).
  record_budget(std::string_view target, std::string_view file, std::uint32_t line) noexcept
      : target_(target), file_(file), line_(line) {}
  // The records held back move with the budget: only one owner reports them.
  record_budget(record_budget&& o) noexcept
      : target_(o.target_), file_(o.file_), line_(o.line_), period_start_(o.period_start_), used_(o.used_),
        held_(std::exchange(o.held_, 0)) {}
  record_budget& operator=(record_budget&&) = delete;

  // Whether one more record may go on now.
  bool take();
  // Reports what was held back once its period is over; for the end of a burst of input.
  void settle();
  // Reports what was held back now, whether or not its period is over; for the owner's end.
  void report_held();
  // Records held back and not reported yet.
  std::uint64_t held() const noexcept { return held_; }

 private:
  void start_period(std::chrono::steady_clock::time_point now);
  void summarise();

  std::string_view target_;
  std::string_view file_;
  std::uint32_t line_;
  std::chrono::steady_clock::time_point period_start_{};
  unsigned used_ = 0;
  std::uint64_t held_ = 0;
};

// The same bound for a source whose records come from several threads at once (the process-wide
// EEG buffer, read by any Python thread): take() may be called concurrently. The bound is kept
// without a lock (a record or two more in the second a period turns over); the summary goes out
// from the thread that starts the next period. A forked child starts with a fresh budget: the
// parent's held records are the parent's to report.
class shared_record_budget {
 public:
  shared_record_budget(std::string_view target, std::string_view file, std::uint32_t line) noexcept;
  shared_record_budget(const shared_record_budget&) = delete;
  shared_record_budget& operator=(const shared_record_budget&) = delete;

  bool take();
  // Reports what was held back once its period is over; for the end of a burst.
  void settle();
  std::uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  void turn(std::chrono::steady_clock::rep now);

  std::string_view target_;
  std::string_view file_;
  std::uint32_t line_;
  std::atomic<unsigned> epoch_;
  std::atomic<std::chrono::steady_clock::rep> period_start_;  // the first period starts with the budget
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace tevo::log

#define TEVO_LOG(lvl, ...)                                                                    \
  do {                                                                                        \
    if (::tevo::log::enabled((lvl), log_target))                                              \
      ::tevo::log::emit((lvl), log_target, __FILE__, __LINE__, ::tevo::log::concat(__VA_ARGS__)); \
  } while (0)

// A record that also needs a place in `budget` (a log::record_budget or log::shared_record_budget).
#define TEVO_LOG_BUDGETED(budget, lvl, ...)                                                   \
  do {                                                                                        \
    if (::tevo::log::enabled((lvl), log_target) && (budget).take())                           \
      ::tevo::log::emit((lvl), log_target, __FILE__, __LINE__, ::tevo::log::concat(__VA_ARGS__)); \
  } while (0)

#define TEVO_LOG_ERROR(...) TEVO_LOG(::tevo::log::level::error, __VA_ARGS__)
#define TEVO_LOG_WARN(...) TEVO_LOG(::tevo::log::level::warning, __VA_ARGS__)
#define TEVO_LOG_INFO(...) TEVO_LOG(::tevo::log::level::info, __VA_ARGS__)
#define TEVO_LOG_DEBUG(...) TEVO_LOG(::tevo::log::level::debug, __VA_ARGS__)
#define TEVO_LOG_TRACE(...) TEVO_LOG(::tevo::log::level::trace, __VA_ARGS__)
