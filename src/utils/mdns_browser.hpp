// The mDNS service browser: multicast sockets on the host's interfaces, driven by a thread of its
// own, that ask for the browsed service types and report what it hears as browse events.
//
// It joins 224.0.0.251 and ff02::fb on every interface that is up and multicast-capable (or
// loopback) and sends its queries on each of them, from port 5353 so that answers come back by
// multicast (QM queries). Queries for a browsed type repeat, the gap doubling from one second up
// to a minute; services it learns of are asked for their SRV, TXT, A and AAAA records until known.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/broadcast.hpp"
#include "utils/mdns_cache.hpp"
#include "utils/result.hpp"

namespace tevo::mdns {

struct browse_event {
  enum class kind { search_started, service_found, service_resolved, service_removed, search_stopped };
  kind what;
  std::string service_type;
  std::string name;          // the service's full name; empty for search started and stopped
  resolved_service service;  // for service_resolved
  std::uint64_t seq = 0;     // for service_resolved: numbers the browse's reports, the newest highest
};

// One-line debug form, e.g. ServiceFound("_x._tcp.local.", "Cap._x._tcp.local.").
std::string debug_text(const browse_event& e);

// Events are kept for slow readers up to this many; a reader further behind is told how many it
// missed (and may ask for the services resolved meanwhile).
inline constexpr std::size_t event_queue_capacity = 256;

class browser {
 public:
  // Opens the sockets and starts the browser's thread.
  static result<std::shared_ptr<browser>, std::string> create();
  ~browser();
  browser(const browser&) = delete;
  browser& operator=(const browser&) = delete;

  // Starts browsing `type` (or goes on with a browse already running) and returns a queue of its
  // events: search started, then a resolved event for every service already known, then whatever
  // happens. The queue closes when the browse stops or the browser shuts down.
  result<rt::subscription<browse_event>, std::string> browse(std::string_view type);
  // Stops browsing `type`: a search stopped event, then its queues close. Not browsing it is fine.
  result<void, std::string> stop_browse(std::string_view type);
  // The services of `type` whose latest resolved report is newer than report `seq`, as resolved
  // events, oldest first: what a reader that fell behind has not seen (each service once, however
  // often it changed).
  std::vector<browse_event> resolved_since(std::string_view type, std::uint64_t seq);
  // Stops everything; the thread ends on its own (not waited for). Later requests are refused.
  result<void, std::string> shutdown();

  struct impl;

 private:
  explicit browser(std::shared_ptr<impl> i) : impl_(std::move(i)) {}
  std::shared_ptr<impl> impl_;
};

}  // namespace tevo::mdns
