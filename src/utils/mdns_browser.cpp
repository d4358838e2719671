#include "utils/mdns_browser.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace tevo::mdns {
namespace {

// Part of the discovery: its records go where the scan's go.
constexpr std::string_view log_target = "tevo_proto_sdk::utils::mdns";

constexpr unsigned short mdns_port = 5353;
const asio::ip::address_v4 group_v4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 group_v6 = asio::ip::make_address_v6("ff02::fb");

// RFC 6762 17: the largest message a responder sends.
constexpr std::size_t max_message = 9000;
constexpr auto tick_period = std::chrono::milliseconds(250);
constexpr auto first_query_gap = std::chrono::seconds(1);
constexpr auto longest_query_gap = std::chrono::seconds(60);
constexpr auto longest_resolve_gap = std::chrono::seconds(30);
// Questions per message, and per round: a flood of names cannot turn into a flood of queries.
constexpr std::size_t questions_per_message = 16;
constexpr std::size_t questions_per_round = 64;

using clock_duration = clock::duration;

const char* kind_name(browse_event::kind k) {
  switch (k) {
    case browse_event::kind::search_started: return "SearchStarted";
    case browse_event::kind::service_found: return "ServiceFound";
    case browse_event::kind::service_resolved: return "ServiceResolved";
    case browse_event::kind::service_removed: return "ServiceRemoved";
    case browse_event::kind::search_stopped: return "SearchStopped";
  }
  return "Unknown";
}

struct interfaces {
  std::map<std::string, asio::ip::address_v4> v4;  // interface name -> its first IPv4 address
  std::set<unsigned> v6;                          // interface indexes with IPv6
};

// The interfaces to use: up, and multicast-capable or loopback.
interfaces usable_interfaces() {
  interfaces out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & (IFF_MULTICAST | IFF_LOOPBACK))) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.v4.try_emplace(i->ifa_name, asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      if (unsigned index = if_nametoindex(i->ifa_name)) out.v6.insert(index);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::string debug_text(const browse_event& e) {
  std::string out = kind_name(e.what);
  out += "(\"" + e.service_type + "\"";
  if (!e.name.empty()) out += ", \"" + log::concat(log::escaped{e.name}) + "\"";  // a peer's text
  out += ")";
  return out;
}

struct browser::impl : std::enable_shared_from_this<impl> {
  struct browse_state {
    explicit browse_state(std::string type) : tracker(std::move(type)) {}
    service_tracker tracker;
    rt::publisher<browse_event> events{event_queue_capacity};
    clock::time_point next_query{};
    clock_duration query_gap = first_query_gap;
    bool ask_direct = false;  // the next query also goes out from our own port
    clock::time_point next_resolve{};
    clock_duration resolve_gap = first_query_gap;
  };

  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
  // A socket with what its receive needs (browser thread only, after set-up).
  struct receiver {
    explicit receiver(asio::io_context& c) : sock(c) {}
    asio::ip::udp::socket sock;
    std::array<std::uint8_t, max_message> buf{};
    asio::ip::udp::endpoint from;
    bool receiving = false;
  };
  receiver r4{context};      // 0.0.0.0:5353, the group joined on every interface
  receiver r6{context};      // [::]:5353, likewise (when the host has IPv6)
  receiver direct4{context};  // a port of our own, for answers sent straight to us
  asio::ip::udp::socket& sock4 = r4.sock;
  asio::ip::udp::socket& sock6 = r6.sock;
  asio::steady_timer timer{context};
  std::set<std::string> failing;                 // interfaces whose last send failed (logged once)
  interfaces joined;                             // browser thread only

  std::mutex mutex;  // guards what follows
  bool shut_down = false;
  record_cache cache;
  std::map<std::string, browse_state> browses;  // by name key of the type

  // ---- set-up (before the thread starts) -----------------------------------------------------

  result<void, std::string> open() {
    std::error_code ec;
    auto fail = [&](const char* what) { return unexpected{std::string(what) + ": " + ec.message()}; };
    sock4.open(asio::ip::udp::v4(), ec);
    if (ec) return fail("open IPv4 socket");
    sock4.set_option(asio::ip::udp::socket::reuse_address(true), ec);
    int one = 1;
    setsockopt(sock4.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sock4.set_option(asio::ip::multicast::enable_loopback(true), ec);
    sock4.set_option(asio::ip::multicast::hops(255), ec);
    sock4.bind({asio::ip::address_v4::any(), mdns_port}, ec);
    if (ec) return fail("bind 0.0.0.0:5353");

    // IPv6 is used where the host has it; without it the browser works on IPv4 alone.
    sock6.open(asio::ip::udp::v6(), ec);
    if (!ec) sock6.set_option(asio::ip::v6_only(true), ec);
    if (!ec) sock6.set_option(asio::ip::udp::socket::reuse_address(true), ec);
    if (!ec) setsockopt(sock6.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (!ec) sock6.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) sock6.set_option(asio::ip::multicast::hops(255), ec);
    if (!ec) sock6.bind({asio::ip::address_v6::any(), mdns_port}, ec);
    if (ec) {
      TEVO_LOG_DEBUG("IPv6 is not used: ", ec.message());
      std::error_code ignored;
      sock6.close(ignored);
    }

    // Without it, only the first answers come later.
    auto& d = direct4.sock;
    d.open(asio::ip::udp::v4(), ec);
    if (!ec) d.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) d.set_option(asio::ip::multicast::hops(255), ec);
    if (!ec) d.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) {
      TEVO_LOG_DEBUG("Queries are not sent from a port of our own: ", ec.message());
      std::error_code ignored;
      d.close(ignored);
    }
    return {};
  }

  // ---- the browser's thread ------------------------------------------------------------------

  void receive(receiver& r) {
    r.receiving = true;
    r.sock.async_receive_from(asio::buffer(r.buf), r.from, [self = shared_from_this(), &r](std::error_code ec, std::size_t n) {
      r.receiving = false;
      if (ec == asio::error::operation_aborted || !r.sock.is_open()) return;
      if (!ec) {
        self->on_packet(std::span(r.buf.data(), n), r.from);
        self->receive(r);
      }  // otherwise the next tick starts receiving again: a persistent error cannot spin
    });
  }

  void on_packet(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& from) {
    // Only responses sent from port 5353 are answers for us (RFC 6762 6, 11).
    if (from.port() != mdns_port) return;
    auto msg = dns::parse_message(bytes);
    if (!msg) {
      TEVO_LOG_DEBUG("Dropped a malformed mDNS message from ", from.address().to_string(), ": ", msg.error());
      return;
    }
    if (!msg->is_response()) return;
    std::lock_guard lock(mutex);
    if (shut_down) return;
    const auto now = clock::now();
    for (const dns::record& r : msg->records) cache.insert(r, now);
    publish_changes();
  }

  // Under the mutex.
  void publish_changes() {
    for (auto& [key, b] : browses) {
      for (service_change& c : b.tracker.update(cache)) {
        browse_event e;
        e.service_type = b.tracker.type();
        e.name = std::move(c.name);
        switch (c.what) {
          case service_change::kind::found: e.what = browse_event::kind::service_found; break;
          case service_change::kind::removed: e.what = browse_event::kind::service_removed; break;
          case service_change::kind::resolved:
            e.what = browse_event::kind::service_resolved;
            e.service = std::move(c.service);
            e.seq = c.seq;
            break;
        }
        b.events.publish(std::move(e));
      }
    }
  }

  void tick() {
    run_once();
    timer.expires_after(tick_period);
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      self->tick();
    });
  }

  // Expires records, reports changes and sends the queries that are due.
  void run_once() {
    std::vector<dns::question> questions;
    std::vector<dns::question> direct;
    {
      std::lock_guard lock(mutex);
      if (shut_down) return;
      const auto now = clock::now();
      cache.expire(now);
      publish_changes();
      for (auto& [key, b] : browses) {
        if (now >= b.next_query) {
          // The first query of a reader is also sent from a port of our own (RFC 6762 6.7):
          // responders answer that one at once, by unicast to that port, where a multicast
          // question about a shared record waits 20-120 ms for its answer. (The QU bit would
          // ask for the same, but its unicast answer goes to port 5353, where another program
          // on this host may receive it instead of us.) The answers' short TTLs are renewed by
          // the answers to the QM query sent with it.
          if (std::exchange(b.ask_direct, false)) direct.push_back({b.tracker.type(), dns::type_ptr});
          questions.push_back({b.tracker.type(), dns::type_ptr});
          b.next_query = now + b.query_gap;
          b.query_gap = std::min<clock_duration>(b.query_gap * 2, longest_query_gap);
        }
        auto missing = b.tracker.missing(cache);
        if (missing.empty()) {
          b.resolve_gap = first_query_gap;
        } else if (now >= b.next_resolve) {
          questions.insert(questions.end(), missing.begin(), missing.end());
          b.next_resolve = now + b.resolve_gap;
          b.resolve_gap = std::min<clock_duration>(b.resolve_gap * 2, longest_resolve_gap);
        }
      }
    }
    for (receiver* r : {&r4, &r6, &direct4})
      if (!r->receiving && r->sock.is_open()) receive(*r);
    if (questions.size() > questions_per_round) questions.resize(questions_per_round);
    if (!direct.empty()) send(direct, true);
    if (!questions.empty()) send(questions, false);
  }

  void join_interfaces() {
    interfaces now = usable_interfaces();
    std::error_code ec;
    for (const auto& [name, addr] : now.v4) {
      if (joined.v4.count(name)) continue;
      sock4.set_option(asio::ip::multicast::join_group(group_v4, addr), ec);
      if (ec && ec != asio::error::address_in_use)
        TEVO_LOG_DEBUG("Could not join the mDNS group on ", name, ": ", ec.message());
      joined.v4.emplace(name, addr);
    }
    if (sock6.is_open()) {
      for (unsigned index : now.v6) {
        if (joined.v6.count(index)) continue;
        sock6.set_option(asio::ip::multicast::join_group(group_v6, index), ec);
        if (ec && ec != asio::error::address_in_use)
          TEVO_LOG_DEBUG("Could not join the IPv6 mDNS group on interface ", index, ": ", ec.message());
        joined.v6.insert(index);
      }
    }
    // Interfaces that went away are forgotten, so they are joined again when they come back.
    std::erase_if(joined.v4, [&](const auto& kv) { return !now.v4.count(kv.first); });
    std::erase_if(joined.v6, [&](unsigned i) { return !now.v6.count(i); });
  }

  // Sends the questions on every joined interface, from port 5353 or (`direct`) from our own
  // port over IPv4.
  void send(const std::vector<dns::question>& questions, bool direct) {
    join_interfaces();
    if (direct && !direct4.sock.is_open()) return;
    auto& out4 = direct ? direct4.sock : sock4;
    for (std::size_t first = 0; first < questions.size(); first += questions_per_message) {
      const std::size_t n = std::min(questions_per_message, questions.size() - first);
      std::vector<std::uint8_t> query;
      if (!dns::build_query(std::span(questions).subspan(first, n), query)) continue;
      std::error_code ec;
      for (const auto& [name, addr] : joined.v4) {
        out4.set_option(asio::ip::multicast::outbound_interface(addr), ec);
        if (!ec) out4.send_to(asio::buffer(query), {group_v4, mdns_port}, 0, ec);
        report_send(name, ec);
      }
      if (direct || !sock6.is_open()) continue;
      for (unsigned index : joined.v6) {
        asio::ip::address_v6 to = group_v6;
        to.scope_id(index);
        sock6.set_option(asio::ip::multicast::outbound_interface(index), ec);
        if (!ec) sock6.send_to(asio::buffer(query), {to, mdns_port}, 0, ec);
        report_send("interface " + std::to_string(index) + " (IPv6)", ec);
      }
    }
  }

  void report_send(const std::string& where, std::error_code ec) {
    if (!ec) {
      failing.erase(where);
    } else if (failing.insert(where).second) {
      TEVO_LOG_DEBUG("Could not send an mDNS query on ", where, ": ", ec.message());
    }
  }

  // Posted when a request wants queries sent now.
  void wake() {
    asio::post(context, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->run_once();
    });
  }

  void close_all() {
    std::error_code ignored;
    timer.cancel();
    for (receiver* r : {&r4, &r6, &direct4}) r->sock.close(ignored);
    guard.reset();  // run() returns once the cancelled handlers are done
  }
};

result<std::shared_ptr<browser>, std::string> browser::create() {
  auto i = std::make_shared<impl>();
  if (auto opened = i->open(); !opened) return unexpected{std::move(opened.error())};
  try {
    std::thread([i]() mutable {
      rt::mark_native_thread();
      asio::post(i->context, [&i] { i->tick(); });
      i->context.run();
      i.reset();
    }).detach();
  } catch (const std::system_error& e) {
    return unexpected{std::string("start the browser thread: ") + e.what()};
  }
  return std::shared_ptr<browser>(new browser(std::move(i)));
}

browser::~browser() { (void)shutdown(); }

result<rt::subscription<browse_event>, std::string> browser::browse(std::string_view type) {
  std::vector<std::uint8_t> check;
  if (!dns::append_name(check, type)) return unexpected{"Not a service type: " + std::string(type)};
  std::lock_guard lock(impl_->mutex);
  if (impl_->shut_down) return unexpected{std::string("The mDNS browser has shut down")};
  auto [it, added] = impl_->browses.try_emplace(dns::name_key(type), std::string(type));
  impl::browse_state& b = it->second;
  auto sub = b.events.subscribe();
  b.events.publish(browse_event{browse_event::kind::search_started, b.tracker.type(), {}, {}});
  if (!added)
    for (service_change& c : b.tracker.resolved())
      b.events.publish(browse_event{browse_event::kind::service_resolved, b.tracker.type(), std::move(c.name),
                                    std::move(c.service), c.seq});
  // A new reader wants fresh answers: ask now, and again at growing gaps.
  b.next_query = clock::now();
  b.query_gap = first_query_gap;
  b.ask_direct = true;
  impl_->wake();
  return sub;
}

result<void, std::string> browser::stop_browse(std::string_view type) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->shut_down) return unexpected{std::string("The mDNS browser has shut down")};
  auto it = impl_->browses.find(dns::name_key(type));
  if (it == impl_->browses.end()) return {};
  it->second.events.publish(browse_event{browse_event::kind::search_stopped, it->second.tracker.type(), {}, {}});
  impl_->browses.erase(it);  // its publisher goes: the queues close
  return {};
}

std::vector<browse_event> browser::resolved_since(std::string_view type, std::uint64_t seq) {
  std::vector<browse_event> out;
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->browses.find(dns::name_key(type));
  if (it == impl_->browses.end()) return out;
  for (service_change& c : it->second.tracker.resolved(seq))
    out.push_back(browse_event{browse_event::kind::service_resolved, it->second.tracker.type(), std::move(c.name),
                               std::move(c.service), c.seq});
  return out;
}

result<void, std::string> browser::shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->shut_down) return unexpected{std::string("The mDNS browser has already shut down")};
    impl_->shut_down = true;
    for (auto& [key, b] : impl_->browses)
      b.events.publish(browse_event{browse_event::kind::search_stopped, b.tracker.type(), {}, {}});
    impl_->browses.clear();
  }
  asio::post(impl_->context, [i = impl_] { i->close_all(); });
  return {};
}

}  // namespace tevo::mdns
