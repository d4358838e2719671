/*
 * Keeps the process-wide maximum level and backend pointer in atomics, filters records through
 * enabled() before any text is built, and passes finished records to the backend through emit().
 * The append overloads render message pieces (escaped text, cut byte lists, hex numbers) into a
 * std::string for concat. record_budget and shared_record_budget cap error and warning records per
 * period. take() either grants a place or counts the record as held. When a period turns over
 * (start_period or turn), one warning summarising the held count goes out through enabled and
 * emit.
 */
#include "log/log.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "runtime/fork_epoch.hpp"
#include "utils/utf8.hpp"

namespace tevo::log {
namespace {

// Starts at off, so enabled() is false for every level until set_max_level raises it.
std::atomic<level> g_max_level{level::off};
std::atomic<backend*> g_backend{nullptr};

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

level max_level() noexcept { return g_max_level.load(std::memory_order_relaxed); }

void set_max_level(level lvl) noexcept { g_max_level.store(lvl, std::memory_order_relaxed); }

bool install_backend(backend* b) noexcept {
  backend* expected = nullptr;
  // The exchange only succeeds from null, so the first backend stays for good and later calls
  // return false. The acq_rel pairs with the acquire load in installed_backend, so a thread that
  // sees the pointer also sees the backend's construction.
  return g_backend.compare_exchange_strong(expected, b, std::memory_order_acq_rel);
}

backend* installed_backend() noexcept { return g_backend.load(std::memory_order_acquire); }

bool enabled(level lvl, std::string_view target) noexcept {
  // Levels compare by their numbers: with the maximum at warning (2), error (1) and warning pass
  // and info (3) fails. The backend's virtual pre-check only runs after this comparison.
  if (lvl == level::off || lvl > max_level()) return false;
  backend* b = installed_backend();
  return b != nullptr && b->accepts(lvl, target);
}

void emit(level lvl, std::string_view target, std::string_view file, std::uint32_t line,
          std::string_view message) noexcept {
  // Without a backend the message is dropped; the record only holds views, valid for the deliver
  // call.
  if (backend* b = installed_backend()) b->deliver(record{lvl, target, file, line, message});
}

void append(std::string& out, std::string_view s) { out.append(s); }

void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }

void append(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

// Byte lists come from devices: a record shows at most the first bytes and the count, so a hostile
// stream cannot turn each input byte into kilobytes of log.
template <class AppendByte>
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes, std::size_t limit, AppendByte append_byte) {
  // A limit of 0 leaves shown empty and gives "[... (N bytes)]".
  const auto shown = bytes.first(std::min(bytes.size(), limit));
  // Estimate: two brackets, up to five characters per shown byte ("255, "), plus room for the
  // elided suffix.
  out.reserve(out.size() + 2 + shown.size() * 5 + 24);
  out.push_back('[');
  bool first = true;
  for (std::uint8_t b : shown) {
    if (!first) out.append(", ");
    first = false;
    append_byte(b);
  }
  // Example: 9 bytes with a limit of 2 give "[75, 82" then ", ... (9 bytes)" then "]".
  if (shown.size() < bytes.size()) append_elided(out, shown.size(), bytes.size(), "bytes");
  out.push_back(']');
}

bool needs_escape(char32_t cp) {
  // Covers C0 controls, DEL, C1 controls and U+2028/U+2029 so a peer's text cannot break the
  // record's line.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

void append_elided(std::string& out, std::size_t shown, std::size_t total, std::string_view unit) {
  // The comma is only written when items precede it.
  out.append(shown > 0 ? ", ... (" : "... (");
  append(out, total);
  out.push_back(' ');
  out.append(unit);
  out.push_back(')');
}

void append(std::string& out, escaped e) {
  std::string_view s = e.text;
  out.reserve(out.size() + s.size());
  while (!s.empty()) {
    // A length of 0 means s[0] starts no valid UTF-8 sequence; only that byte is consumed, so the
    // loop goes on with the next one.
    if (utils::utf8_sequence_length(s, 0) == 0) {
      out.append("\\x{");
      append(out, hex_number{static_cast<unsigned char>(s[0])});
      out.push_back('}');
      s.remove_prefix(1);
      continue;
    }
    std::size_t len = 0;
    // next_code_point sets len to the bytes it read; the prefix is removed after the branch.
    const char32_t cp = utils::next_code_point(s, len);
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (needs_escape(cp)) {
      out.append("\\u{");
      append(out, hex_number{cp});
      out.push_back('}');
    } else {
      // A printable code point keeps its original bytes.
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
}

void append(std::string& out, dec_list l) {
  append_bytes(out, l.bytes, l.shown, [&](std::uint8_t b) { append(out, static_cast<unsigned>(b)); });
}

void append(std::string& out, hex_list l) {
  append_bytes(out, l.bytes, l.shown, [&](std::uint8_t b) {
    // High nibble first: 0x4b gives '4' then 'b'.
    out.push_back(hex_digits[b >> 4]);
    out.push_back(hex_digits[b & 0xF]);
  });
}

void append(std::string& out, hex_number h) {
  if (h.upper_digits <= 0) {
    char buf[20];
    // Base 16 without padding, so 0xb gives "b"; 16 digits at most for 64 bits.
    auto r = std::to_chars(buf, buf + sizeof buf, h.value, 16);
    out.append(buf, r.ptr);
    return;
  }
  static constexpr char upper[] = "0123456789ABCDEF";
  // Most significant digit first: 0xdc66 with 4 digits gives D, C, 6, 6; digits above upper_digits
  // are not written, so 0x1dc66 also gives DC66.
  for (int i = h.upper_digits - 1; i >= 0; --i) out.push_back(upper[(h.value >> (4 * i)) & 0xF]);
}

namespace {

void summarise_held(std::string_view target, std::string_view file, std::uint32_t line, std::uint64_t n) {
  // The held count was already taken out by the caller, so when warnings are off for the target
  // the count is lost rather than kept.
  if (enabled(level::warning, target))
    emit(level::warning, target, file, line,
         concat("Suppressed ", n, " error and warning records (at most ", record_budget::per_period,
                " a second are logged)"));
}

}  // namespace

bool record_budget::take() {
  const auto now = std::chrono::steady_clock::now();
  // Checked lazily on each call; the default period_start_ is the clock's epoch, so the first take
  // starts a period. A period that is over reports its held records before counting restarts.
  if (now - period_start_ >= period) start_period(now);
  if (used_ < per_period) {
    ++used_;
    return true;
  }
  // Example: the 101st record in a period returns false and held_ becomes 1.
  ++held_;
  return false;
}

void record_budget::settle() {
  // An idle budget does not read the clock.
  if (held_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - period_start_ >= period) start_period(now);
}

void record_budget::report_held() {
  if (held_ > 0) summarise();
}

void record_budget::start_period(std::chrono::steady_clock::time_point now) {
  // Summary first, so held records are reported against the period that held them.
  if (held_ > 0) summarise();
  used_ = 0;
  period_start_ = now;
}

void record_budget::summarise() { summarise_held(target_, file_, line_, std::exchange(held_, 0)); }

shared_record_budget::shared_record_budget(std::string_view target, std::string_view file, std::uint32_t line) noexcept
    : target_(target), file_(file), line_(line), epoch_(rt::fork_epoch()),
      period_start_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

bool shared_record_budget::take() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // In a forked child: one thread starts the budget afresh, the parent's count is left unreported.
  if (unsigned seen = epoch_.load(std::memory_order_acquire);
      seen != rt::fork_epoch() && epoch_.compare_exchange_strong(seen, rt::fork_epoch(), std::memory_order_acq_rel)) {
    held_.store(0, std::memory_order_relaxed);
    used_.store(0, std::memory_order_relaxed);
    period_start_.store(now, std::memory_order_release);
  }
  turn(now);
  // fetch_add returns the old count: the first 100 callers see 0 to 99 and pass. used_ keeps
  // counting past the limit until a turn resets it.
  if (used_.fetch_add(1, std::memory_order_relaxed) < record_budget::per_period) return true;
  held_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void shared_record_budget::settle() {
  // In a child that has not yet taken, the epoch still differs, so the parent's held count is not
  // reported from the child.
  if (held() == 0 || epoch_.load(std::memory_order_acquire) != rt::fork_epoch()) return;
  turn(std::chrono::steady_clock::now().time_since_epoch().count());
}

// One thread wins the turn of a period: it starts the next one and reports what was held back.
void shared_record_budget::turn(std::chrono::steady_clock::rep now) {
  auto start = period_start_.load(std::memory_order_acquire);
  // Both values are raw steady_clock ticks, and period is a steady_clock duration, so the units
  // match. Of threads that saw the same start, only the one whose exchange succeeds goes on.
  if (now - start < record_budget::period.count() ||
      !period_start_.compare_exchange_strong(start, now, std::memory_order_acq_rel))
    return;
  used_.store(0, std::memory_order_relaxed);
  // The exchange gives the held count to this thread alone; records held after it count towards
  // the new period.
  if (const std::uint64_t n = held_.exchange(0, std::memory_order_acq_rel)) summarise_held(target_, file_, line_, n);
}

}  // namespace tevo::log
