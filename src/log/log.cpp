#include "log/log.hpp"

#include <atomic>

namespace tevo::log {
namespace {

std::atomic<level> g_max_level{level::off};
std::atomic<backend*> g_backend{nullptr};

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

level max_level() noexcept { return g_max_level.load(std::memory_order_relaxed); }

void set_max_level(level lvl) noexcept { g_max_level.store(lvl, std::memory_order_relaxed); }

bool install_backend(backend* b) noexcept {
  backend* expected = nullptr;
  return g_backend.compare_exchange_strong(expected, b, std::memory_order_acq_rel);
}

backend* installed_backend() noexcept { return g_backend.load(std::memory_order_acquire); }

bool enabled(level lvl, std::string_view target) noexcept {
  if (lvl == level::off || lvl > max_level()) return false;
  backend* b = installed_backend();
  return b != nullptr && b->accepts(lvl, target);
}

void emit(level lvl, std::string_view target, std::string_view file, std::uint32_t line,
          std::string_view message) noexcept {
  if (backend* b = installed_backend()) b->deliver(record{lvl, target, file, line, message});
}

void append(std::string& out, std::string_view s) { out.append(s); }

void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }

void append(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append(std::string& out, dec_list l) {
  out.push_back('[');
  bool first = true;
  for (std::uint8_t b : l.bytes) {
    if (!first) out.append(", ");
    first = false;
    append(out, static_cast<unsigned>(b));
  }
  out.push_back(']');
}

void append(std::string& out, dec_dump d) {
  if (d.bytes.size() <= dump_limit) return append(out, dec_list{d.bytes});
  append(out, dec_list{d.bytes.first(dump_limit)});
  out.append("... (");
  append(out, d.bytes.size());
  out.append(" bytes)");
}

void append(std::string& out, hex_list l) {
  out.reserve(out.size() + 2 + l.bytes.size() * 4);
  out.push_back('[');
  bool first = true;
  for (std::uint8_t b : l.bytes) {
    if (!first) out.append(", ");
    first = false;
    out.push_back(hex_digits[b >> 4]);
    out.push_back(hex_digits[b & 0xF]);
  }
  out.push_back(']');
}

void append(std::string& out, hex_number h) {
  if (h.upper_digits <= 0) {
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, h.value, 16);
    out.append(buf, r.ptr);
    return;
  }
  static constexpr char upper[] = "0123456789ABCDEF";
  for (int i = h.upper_digits - 1; i >= 0; --i) out.push_back(upper[(h.value >> (4 * i)) & 0xF]);
}

}  // namespace tevo::log
