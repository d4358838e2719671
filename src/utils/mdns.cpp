#include "utils/mdns.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "utils/utf8.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/per_epoch.hpp"
#include "utils/mdns_browser.hpp"

namespace tevo::mdns {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::utils::mdns";
constexpr std::string_view scan_failed = "Failed to scan for mDNS service: ";

// The process-wide discovery service behind its lock.
struct discovery_service {
  rt::async_mutex lock;  // held by a scan or a stop for its whole body
  std::mutex mutex;      // guards `current`; never held across a suspension or a log record
  std::shared_ptr<browser> current;  // none before the first scan and after a stop
  std::atomic<std::uint64_t> stops{0};
  // Records any host on the network can repeat with every announcement; used by the scan that
  // holds `lock`, one at a time.
  log::record_budget records{log_target, __FILE__, __LINE__};
};

// A forked child has no browser thread and may have inherited a held lock: it starts afresh with
// a service of its own (the parent's is left untouched). Never destroyed: a body may run at exit.
discovery_service& mdns_daemon() {
  static auto* services = new rt::per_epoch<discovery_service>;
  return services->get();
}

struct elapsed {
  clock::duration d;
};
void append(std::string& out, elapsed e) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, std::chrono::duration<double>(e.d).count(),
                         std::chars_format::fixed, 6);
  out.append(buf, r.ptr);
  out.push_back('s');
}

// A property value as text: bytes that are no UTF-8, or no value at all, read as "".
std::string property_text(const txt_property& p) {
  if (!p.value || !utils::valid_utf8(*p.value)) return {};
  return *p.value;
}

// Whether an address can name a device. A link-local IPv6 address needs a zone to be reached, and
// the address text carries none; the unspecified, multicast and broadcast ones name no single host
// (connecting to 0.0.0.0 or :: reaches this host). An IPv4-mapped IPv6 address reaches its IPv4
// address, so that one is judged (::ffff:0.0.0.0 reaches this host too).
bool usable(const asio::ip::address& a) {
  if (a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return usable(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  if (a.is_v4()) return a.to_v4() != asio::ip::address_v4::broadcast();
  return !a.to_v6().is_link_local();
}

// IPv4 first, then IPv6.
const asio::ip::address& preferred(const std::vector<asio::ip::address>& addrs) {
  for (const auto& a : addrs)
    if (a.is_v4()) return a;
  return addrs.front();
}

// Looks at one resolved service: the device it names when it is the one wanted.
std::optional<scan_found> examine(const resolved_service& s, elapsed waited, const std::optional<std::string>& with_sn,
                                  log::record_budget& records) {
  // Names and texts come from any host on the network: escaped, so no peer can forge a record.
  TEVO_LOG_DEBUG("At ", waited, ": Resolved a new service: ", "\n", log::escaped{s.name}, "\n", " host: ",
                 log::escaped{s.host}, "\n", " port: ", s.port);
  // Every address is logged, those that cannot be used included.
  for (const auto& a : s.addresses) TEVO_LOG_INFO("Resolved Address: ", a.to_string());
  std::vector<asio::ip::address> addrs;
  for (const auto& a : s.addresses)
    if (usable(a)) addrs.push_back(a);
  if (addrs.empty()) {
    TEVO_LOG_BUDGETED(records, log::level::warning, "No address found for service: ", log::escaped{s.name});
    return std::nullopt;
  }

  bool accept = !with_sn;
  if (!accept) {
    if (const txt_property* model = find_property(s.txt, "model"))
      TEVO_LOG_INFO("Model: ", log::escaped{property_text(*model)});
    const txt_property* sn = find_property(s.txt, "sn");
    if (!sn) {
      accept = true;  // a device that gives no serial number is taken as it is
    } else {
      const std::string text = property_text(*sn);
      TEVO_LOG_INFO("SN: ", log::escaped{text});
      accept = text == *with_sn;
    }
  }
  if (!accept) return std::nullopt;
  return scan_found{preferred(addrs).to_string(), s.port};
}

// Lets the body's strand run what waits for it (a cancellation among them) when events keep
// coming without a wait; a cancelled scan then ends at its next co_await.
asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Events handled in a row without suspending before the scan lets others run.
constexpr unsigned events_per_turn = 32;

unexpected<scan_error> failure(std::string_view reason) {
  return unexpected{scan_error{scan_error::kind::failed, std::string(scan_failed) + std::string(reason)}};
}

}  // namespace

std::uint64_t scan_ticket() noexcept { return mdns_daemon().stops.load(std::memory_order_acquire); }

void note_stop_request() noexcept { mdns_daemon().stops.fetch_add(1, std::memory_order_acq_rel); }

asio::awaitable<result<scan_found, scan_error>> start_scan(std::optional<std::string> with_sn,
                                                           std::uint64_t ticket) {
  TEVO_LOG_INFO("Starting mdns scan");
  discovery_service& d = mdns_daemon();
  auto held = co_await d.lock.lock();

  std::shared_ptr<browser> b;
  result<rt::subscription<browse_event>, std::string> events = unexpected{std::string()};
  std::string create_error;
  {
    std::lock_guard lock(d.mutex);
    // Checked under the mutex that stop_scan stops the browse under: either this browse started
    // before the stop (which then ends it) or the stop is seen here.
    if (d.stops.load(std::memory_order_acquire) != ticket) {
      events = unexpected{std::string("No service found")};
    } else {
      if (!d.current) {
        auto made = browser::create();
        if (made)
          d.current = std::move(*made);
        else
          create_error = "Failed to create the mDNS browser: " + made.error();
      }
      if (d.current) {
        b = d.current;
        events = b->browse(MDNS_SERVICE_TYPE);
      }
    }
  }
  if (!create_error.empty()) co_return unexpected{scan_error{scan_error::kind::internal, create_error}};
  if (!events) co_return failure(events.error());

  // The newest resolved report looked at: a reader that fell behind catches up with the services
  // resolved since, each once, rather than with every event it missed (which, under a flood of
  // services, would keep it behind for ever).
  std::uint64_t seen = 0;
  unsigned in_a_row = 0;
  auto take_turn = [&]() -> bool { return ++in_a_row % events_per_turn == 0; };
  for (;;) {
    const auto start = clock::now();
    auto r = events->try_recv();
    if (r.status == rt::recv_status::empty) {
      in_a_row = 0;
      d.records.settle();  // the end of a burst of events
      r = co_await events->recv();
    } else if (take_turn()) {
      co_await yield_now();
    }
    const elapsed waited{clock::now() - start};
    if (r.status == rt::recv_status::closed) co_return failure("No service found");
    if (r.status == rt::recv_status::lagged) {
      TEVO_LOG_DEBUG("At ", waited, ": missed ", r.missed, " events");
      for (const browse_event& e : b->resolved_since(MDNS_SERVICE_TYPE, seen)) {
        seen = e.seq;
        if (auto found = examine(e.service, elapsed{}, with_sn, d.records)) co_return std::move(*found);
        if (take_turn()) co_await yield_now();
      }
      continue;
    }
    if (r.status != rt::recv_status::item) continue;
    const browse_event& e = *r.item;
    if (e.what == browse_event::kind::search_stopped) {
      TEVO_LOG_INFO("SearchStopped");
      continue;
    }
    if (e.what != browse_event::kind::service_resolved) {
      TEVO_LOG_DEBUG("At ", waited, ": ", debug_text(e));
      continue;
    }
    if (e.seq <= seen) continue;  // looked at while catching up
    seen = e.seq;
    if (auto found = examine(e.service, waited, with_sn, d.records)) co_return std::move(*found);
  }
}

asio::awaitable<void> stop_scan() {
  TEVO_LOG_INFO("Stopping mdns scan");
  discovery_service& d = mdns_daemon();
  std::shared_ptr<browser> b;
  result<void, std::string> stopped;
  {
    // Before the lock: stopping the browse ends a scan that holds it. The browser is taken out,
    // so a scan after this one starts a fresh one.
    std::lock_guard lock(d.mutex);
    b = std::move(d.current);
    if (b) stopped = b->stop_browse(MDNS_SERVICE_TYPE);
  }
  auto held = co_await d.lock.lock();
  if (!b) co_return;
  if (!stopped) TEVO_LOG_WARN("Failed to stop browsing: ", stopped.error());
  if (auto shut = b->shutdown(); !shut) TEVO_LOG_WARN("Failed to shutdown mdns: ", shut.error());
}

}  // namespace tevo::mdns
