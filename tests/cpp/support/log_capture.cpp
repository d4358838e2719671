/*
 * Captures log records through one backend that is created on first use and stays installed for
 * the process. Each log_capture instance raises an active count, and records are stored only while
 * that count is above zero. Construction and destruction both clear the store. Every access to the
 * count and the records goes through one mutex, because records can arrive from other threads.
 */
#include "support/log_capture.hpp"

#include <mutex>

namespace tevo::test {
namespace {

class capture_backend final : public log::backend {
 public:
  // Accepts every level and target, so which records arrive depends only on the maximum level set
  // below.
  bool accepts(log::level, std::string_view) const noexcept override { return true; }
  void deliver(const log::record& rec) noexcept override {
    std::lock_guard lock(mutex);
    if (active > 0)
      records.push_back({rec.lvl, std::string(rec.target), std::string(rec.file), rec.line,
                         std::string(rec.message)});
  }

  mutable std::mutex mutex;
  int active = 0;
  std::vector<captured_record> records;
};

capture_backend& backend() {
  // The function-local static runs its initialiser once, even if the first calls are concurrent.
  // So the backend is installed and the level raised before any capture starts.
  static capture_backend* b = [] {
    auto* created = new capture_backend;  // lives for the process, like a real backend
    log::install_backend(created);
    log::set_max_level(log::level::trace);
    return created;
  }();
  return *b;
}

}  // namespace

log_capture::log_capture() {
  std::lock_guard lock(backend().mutex);
  backend().records.clear();
  ++backend().active;
}

log_capture::~log_capture() {
  std::lock_guard lock(backend().mutex);
  --backend().active;
  // Clearing here keeps one test's records out of the next test's capture.
  backend().records.clear();
}

// Returns a copy taken under the lock, so callers can iterate it while logging continues.
std::vector<captured_record> log_capture::records() const {
  std::lock_guard lock(backend().mutex);
  return backend().records;
}

std::vector<std::string> log_capture::messages() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.message);
  return out;
}

std::vector<std::string> log_capture::messages(log::level lvl) const {
  std::vector<std::string> out;
  for (auto& r : records())
    if (r.lvl == lvl) out.push_back(r.message);
  return out;
}

std::vector<std::string> log_capture::matching(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& r : records())
    if (std::string_view(r.message).starts_with(prefix)) out.push_back(r.message);
  return out;
}

void log_capture::clear() {
  std::lock_guard lock(backend().mutex);
  backend().records.clear();
}

}  // namespace tevo::test
