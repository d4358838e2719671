// What the mDNS browser knows: the records heard on the network, kept by the rules of DNS-SD
// (each for its TTL; a TTL of 0 says goodbye; a cache-flush answer replaces older records of its
// name and type), within a fixed memory budget so that a flood of answers cannot grow it; and the
// services of the browsed types assembled from them.
//
// Not thread safe: the browser uses it from its own thread, under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include "utils/dns_message.hpp"

namespace tevo::mdns {

using clock = std::chrono::steady_clock;

struct txt_property {
  std::string key;
  std::optional<std::string> value;  // raw bytes; none for a key without '='
  bool operator==(const txt_property&) const = default;
};

struct resolved_service {
  std::string name;  // full service name
  std::string host;
  std::uint16_t port = 0;
  std::vector<asio::ip::address> addresses;  // in the order they were heard
  std::vector<txt_property> txt;
  bool operator==(const resolved_service&) const = default;
};

// The properties of a TXT record: the first occurrence of a key wins and strings without a key
// are ignored (DNS-SD's rules).
std::vector<txt_property> txt_properties(const dns::txt_data& txt);

// The value of a property by key, matched without regard to ASCII case; nullptr when absent.
const txt_property* find_property(const std::vector<txt_property>& txt, std::string_view key);

class record_cache {
 public:
  struct limits {
    std::size_t max_records = 4096;
    std::size_t max_bytes = 2 * 1024 * 1024;  // names and data, roughly
    std::size_t max_per_name = 256;           // records of one name and type
  };
  record_cache() : record_cache(limits{}) {}
  explicit record_cache(limits l) : limits_(l) {}

  // One answer heard at `now`.
  void insert(const dns::record& rec, clock::time_point now);
  // Drops what has expired.
  void expire(clock::time_point now);

  std::vector<std::string> ptr_targets(std::string_view name) const;
  std::optional<dns::srv_data> srv(std::string_view name) const;
  std::optional<dns::txt_data> txt(std::string_view name) const;
  std::vector<asio::ip::address> addresses(std::string_view host) const;

  std::size_t size() const noexcept { return count_; }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  using key = std::pair<std::string, std::uint16_t>;  // name key, type
  struct entry;
  using entry_map = std::map<key, std::vector<entry>>;
  // Every record by its expiry, and by when it was last heard: expiring and evicting cost a
  // logarithm, not a scan.
  using expiry_index = std::multimap<clock::time_point, std::pair<const key*, std::uint64_t>>;
  using heard_index = std::map<std::uint64_t, std::pair<const key*, std::uint64_t>>;
  struct entry {
    dns::rdata data;
    std::string name;  // as heard (the key is its lower-case form)
    clock::time_point received;
    expiry_index::iterator expiry;
    heard_index::iterator heard;
    std::uint64_t id = 0;
    std::size_t cost = 0;
  };

  const std::vector<entry>* find(std::string_view name, std::uint16_t type) const;
  void erase_at(entry_map::iterator it, std::size_t index);
  void erase_indexed(std::pair<const key*, std::uint64_t> victim);
  heard_index::iterator note_heard(const key* k, std::uint64_t id);
  bool make_room(std::size_t cost);

  limits limits_;
  entry_map entries_;
  expiry_index by_expiry_;
  heard_index by_heard_;
  std::uint64_t next_heard_ = 0;
  std::uint64_t next_id_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// A change in the services of a browsed type.
struct service_change {
  enum class kind { found, resolved, removed } what;
  std::string name;
  resolved_service service;  // for `resolved`
  std::uint64_t seq = 0;     // for `resolved`: numbers the tracker's reports, the newest highest
};

// The services of one browsed type as the cache shows them, compared with what was reported
// before. A service is resolved once its SRV and TXT records and at least one address are known;
// it is reported again whenever what it resolves to changes.
class service_tracker {
 public:
  explicit service_tracker(std::string type) : type_(std::move(type)) {}
  const std::string& type() const noexcept { return type_; }

  std::vector<service_change> update(const record_cache& cache);
  // The resolved services as last reported, those reported after report `seq` only, oldest report
  // first.
  std::vector<service_change> resolved(std::uint64_t seq = 0) const;

  // What to ask for next: instances without SRV or TXT, hosts without addresses.
  std::vector<dns::question> missing(const record_cache& cache) const;

 private:
  std::string type_;
  struct known {
    std::string name;
    std::optional<resolved_service> reported;
    std::uint64_t seq = 0;  // of the report
  };
  std::map<std::string, known> services_;  // by name key
  std::uint64_t last_seq_ = 0;
};

}  // namespace tevo::mdns
