/*
 * Keeps the mDNS records the browser hears and turns them into service reports. The record cache
 * files the PTR, SRV, TXT, A and AAAA records of class IN under their case-folded name and type,
 * and it also files each record in an expiry index and in an index of when it was last heard.
 * erase_at keeps both indexes, the count and the byte total in step with the lists. The service
 * tracker follows the PTR targets of its type to their SRV and TXT records and to the addresses of
 * the SRV target. From these it reports services found, removed and resolved, and it lists the
 * questions still needed.
 */
#include "utils/mdns_cache.hpp"

#include <algorithm>
#include <variant>

namespace tevo::mdns {
namespace {

// RFC 6762 10.2: records of a cache-flush answer's name and type that are older than this stay
// only until they are replaced.
constexpr auto flush_grace = std::chrono::seconds(1);
// Book-keeping per entry, on top of its name and data.
constexpr std::size_t entry_overhead = 96;

bool stored_type(std::uint16_t type) {
  return type == dns::type_ptr || type == dns::type_srv || type == dns::type_txt || type == dns::type_a ||
         type == dns::type_aaaa;
}

// Estimates a record's size for the byte budget. For example, a TXT record with "sn=1" and "v"
// costs (1+4)+(1+1) = 7. For SRV, the 6 counts priority, weight and port at two bytes each.
std::size_t data_size(const dns::rdata& d) {
  struct sizer {
    std::size_t operator()(const dns::other_data&) const { return 0; }
    std::size_t operator()(const dns::ptr_data& p) const { return p.target.size(); }
    std::size_t operator()(const dns::srv_data& s) const { return 6 + s.target.size(); }
    std::size_t operator()(const dns::txt_data& t) const {
      std::size_t n = 0;
      for (const auto& s : t.strings) n += 1 + s.size();
      return n;
    }
    std::size_t operator()(const dns::a_data&) const { return 4; }
    std::size_t operator()(const dns::aaaa_data&) const { return 16; }
  };
  return std::visit(sizer{}, d);
}

// Only A-Z are folded, so "Sn" matches "sN". Any other bytes must be identical.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Record data compare as DNS compares it: names in it without regard to ASCII case.
bool same_data(const dns::rdata& x, const dns::rdata& y) {
  // Records of different types are never the same. TXT, A, AAAA and other data are compared
  // exactly, so TXT text is case-sensitive.
  if (x.index() != y.index()) return false;
  if (const auto* p = std::get_if<dns::ptr_data>(&x)) return same_key(p->target, std::get<dns::ptr_data>(y).target);
  if (const auto* s = std::get_if<dns::srv_data>(&x)) {
    const auto& t = std::get<dns::srv_data>(y);
    return s->priority == t.priority && s->weight == t.weight && s->port == t.port && same_key(s->target, t.target);
  }
  return x == y;
}

}  // namespace

// Splits each string at its first '='. "sn=A1" gives key "sn" and value "A1", while "flag" keeps
// the default value. "=x" is skipped because its key is empty. For a repeated key, compared
// without case, the first one wins.
std::vector<txt_property> txt_properties(const dns::txt_data& txt) {
  std::vector<txt_property> out;
  for (const std::string& s : txt.strings) {
    const std::size_t eq = s.find('=');
    txt_property p;
    p.key = s.substr(0, eq);
    if (p.key.empty()) continue;
    if (eq != std::string::npos) p.value = s.substr(eq + 1);
    if (find_property(out, p.key)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

const txt_property* find_property(const std::vector<txt_property>& txt, std::string_view key) {
  for (const txt_property& p : txt)
    if (same_key(p.key, key)) return &p;
  return nullptr;
}

// ---- record_cache ------------------------------------------------------------------------------

void record_cache::insert(const dns::record& rec, clock::time_point now) {
  // Records of any other class or type are dropped here, so the accessors below only ever see the
  // five stored types.
  if (rec.klass != dns::class_in || !stored_type(rec.type)) return;
  // RFC 2181 8: a TTL with the top bit set is read as 0.
  const std::uint32_t ttl = (rec.ttl & 0x80000000u) ? 0 : rec.ttl;
  const clock::time_point expires = now + std::chrono::seconds(ttl);
  auto it = entries_.find(key{dns::name_key(rec.name), rec.type});

  if (it != entries_.end()) {
    auto& list = it->second;
    // `same` is the index of the record with equal data; list.size() means there is none.
    std::size_t same = list.size();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (same_data(list[i].data, rec.data)) same = i;
    // A goodbye with no stored match falls through and is not stored either.
    if (same < list.size() && ttl == 0) {  // goodbye
      erase_at(it, same);
      return;
    }
    // Keeps records heard within the last second. With records received at t=0 and t=5, a flush
    // answer with new data at t=5.5 erases the first (0+1 < 5.5) and keeps the second.
    if (ttl != 0 && rec.cache_flush) {
      // The older records of this name and type are replaced; only the same answer survives.
      for (std::size_t j = list.size(); j-- > 0;) {
        if (j == same || list[j].received + flush_grace >= now) continue;
        // Erasing below `same` shifts the matching record down one place, so the index follows it.
        if (j < same && same < list.size()) --same;
        // Erasing the last record removes the map node and leaves `it` dangling. So the walk stops
        // here, and the record is stored anew below.
        if (list.size() == 1) {
          erase_at(it, j);
          it = entries_.end();
          break;
        }
        erase_at(it, j);
      }
    }
    // A repeated answer keeps its place in the list but gets a new time and expiry, and it moves
    // to the newest end of the heard order.
    if (it != entries_.end() && same < it->second.size()) {
      entry& e = it->second[same];
      e.received = now;
      by_expiry_.erase(e.expiry);
      e.expiry = by_expiry_.emplace(expires, std::pair{&it->first, e.id});
      by_heard_.erase(e.heard);
      e.heard = note_heard(&it->first, e.id);
      return;
    }
  }
  if (ttl == 0) return;

  const std::size_t cost = entry_overhead + rec.name.size() + data_size(rec.data);
  // Making room may evict records of this very name, even its whole list. The entry is therefore
  // looked up again instead of reusing `it`.
  if (!make_room(cost)) return;
  it = entries_.try_emplace(key{dns::name_key(rec.name), rec.type}).first;
  auto& list = it->second;
  // Entries per name and type are capped, so one name cannot take the whole cache.
  if (list.size() >= limits_.max_per_name) {
    // One name cannot take the whole cache: its record heard longest ago goes.
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < list.size(); ++i)
      if (list[i].heard->first < list[oldest].heard->first) oldest = i;
    erase_at(it, oldest);
    // erase_at may have removed the node, so it is found or made again.
    it = entries_.try_emplace(key{dns::name_key(rec.name), rec.type}).first;
  }
  // The id ties the entry to its index entries, because positions in the list shift on erase.
  const std::uint64_t id = next_id_++;
  it->second.push_back(entry{rec.data, rec.name, now, by_expiry_.emplace(expires, std::pair{&it->first, id}),
                             note_heard(&it->first, id), id, cost});
  ++count_;
  bytes_ += cost;
}

// Records are removed earliest expiry first, including those expiring exactly at `now`.
void record_cache::expire(clock::time_point now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) erase_indexed(by_expiry_.begin()->second);
}

record_cache::heard_index::iterator record_cache::note_heard(const key* k, std::uint64_t id) {
  // The counter only grows, so each new entry belongs at the end, and the hint makes that insert
  // cheap.
  return by_heard_.emplace_hint(by_heard_.end(), next_heard_++, std::pair{k, id});
}

// The victim is found by id, not by position. If no entry has the id, nothing happens.
void record_cache::erase_indexed(std::pair<const key*, std::uint64_t> victim) {
  auto it = entries_.find(*victim.first);
  const auto& list = it->second;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id == victim.second) return erase_at(it, i);
}

// Removes the map node when the list empties, which invalidates `it` for the caller.
void record_cache::erase_at(entry_map::iterator it, std::size_t index) {
  auto& list = it->second;
  --count_;
  bytes_ -= list[index].cost;
  by_expiry_.erase(list[index].expiry);
  by_heard_.erase(list[index].heard);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  if (list.empty()) entries_.erase(it);
}

// Evicts the records heard longest ago until `cost` more fits. A flood of answers, whatever TTLs
// it claims, thus cannot push out what a device has just announced (its records all come in one
// message, and a service resolves from them at once); a device pushed out is heard again when it
// answers the next query.
bool record_cache::make_room(std::size_t cost) {
  // A record bigger than the whole budget is refused rather than emptying the cache for it.
  if (cost > limits_.max_bytes || limits_.max_records == 0) return false;
  // For example, with max_records 100 and 100 stored, exactly one record is evicted: the one heard
  // longest ago.
  while (count_ + 1 > limits_.max_records || bytes_ + cost > limits_.max_bytes) {
    if (by_heard_.empty()) return false;
    erase_indexed(by_heard_.begin()->second);
  }
  return true;
}

const std::vector<record_cache::entry>* record_cache::find(std::string_view name, std::uint16_t type) const {
  auto it = entries_.find(key{dns::name_key(name), type});
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> record_cache::ptr_targets(std::string_view name) const {
  std::vector<std::string> out;
  if (const auto* list = find(name, dns::type_ptr))
    for (const entry& e : *list) out.push_back(std::get<dns::ptr_data>(e.data).target);
  return out;
}

std::optional<dns::srv_data> record_cache::srv(std::string_view name) const {
  const auto* list = find(name, dns::type_srv);
  if (!list || list->empty()) return std::nullopt;
  return std::get<dns::srv_data>(list->back().data);  // the newest
}

std::optional<dns::txt_data> record_cache::txt(std::string_view name) const {
  const auto* list = find(name, dns::type_txt);
  if (!list || list->empty()) return std::nullopt;
  return std::get<dns::txt_data>(list->back().data);
}

// IPv4 addresses come first, then IPv6, each in stored order.
std::vector<asio::ip::address> record_cache::addresses(std::string_view host) const {
  std::vector<asio::ip::address> out;
  if (const auto* list = find(host, dns::type_a))
    for (const entry& e : *list) out.emplace_back(asio::ip::address_v4(std::get<dns::a_data>(e.data).bytes));
  if (const auto* list = find(host, dns::type_aaaa))
    for (const entry& e : *list) out.emplace_back(asio::ip::address_v6(std::get<dns::aaaa_data>(e.data).bytes));
  return out;
}

// ---- service_tracker ---------------------------------------------------------------------------

std::vector<service_change> service_tracker::update(const record_cache& cache) {
  std::vector<service_change> changes;
  std::map<std::string, std::string> present;  // key -> name
  for (std::string& name : cache.ptr_targets(type_)) present.emplace(dns::name_key(name), std::move(name));

  // A service whose PTR record has expired or said goodbye is reported removed and forgotten.
  for (auto it = services_.begin(); it != services_.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    changes.push_back({service_change::kind::removed, it->second.name, {}});
    it = services_.erase(it);
  }
  for (auto& [key, name] : present) {
    // Found is reported once per key. The name from the first sighting is kept.
    auto [it, added] = services_.try_emplace(key, known{name, std::nullopt});
    if (added) changes.push_back({service_change::kind::found, name, {}});

    known& k = it->second;
    auto srv = cache.srv(k.name);
    auto txt = cache.txt(k.name);
    std::vector<asio::ip::address> addrs;
    if (srv) addrs = cache.addresses(srv->target);
    // A service is complete only with an SRV record, a TXT record and at least one address of the
    // SRV target.
    if (!srv || !txt || addrs.empty()) {
      k.reported.reset();  // reported again once complete
      continue;
    }
    resolved_service s{k.name, srv->target, srv->port, std::move(addrs), txt_properties(*txt)};
    // An unchanged result is not reported again. Any change gets the next number, so a service
    // reported as 3 whose port changes becomes 4.
    if (k.reported == s) continue;
    k.reported = s;
    k.seq = ++last_seq_;
    changes.push_back({service_change::kind::resolved, k.name, std::move(s), k.seq});
  }
  return changes;
}

// For example, with seq 5 and services numbered 3, 7 and 6, this returns 6 then 7.
std::vector<service_change> service_tracker::resolved(std::uint64_t seq) const {
  std::vector<service_change> out;
  for (const auto& [key, k] : services_)
    if (k.reported && k.seq > seq) out.push_back({service_change::kind::resolved, k.name, *k.reported, k.seq});
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.seq < y.seq; });
  return out;
}

// Addresses are only asked for once the SRV record names the target host.
std::vector<dns::question> service_tracker::missing(const record_cache& cache) const {
  std::vector<dns::question> out;
  for (const auto& [key, k] : services_) {
    auto srv = cache.srv(k.name);
    if (!srv) out.push_back({k.name, dns::type_srv});
    if (!cache.txt(k.name)) out.push_back({k.name, dns::type_txt});
    if (srv && cache.addresses(srv->target).empty()) {
      out.push_back({srv->target, dns::type_a});
      out.push_back({srv->target, dns::type_aaaa});
    }
  }
  return out;
}

}  // namespace tevo::mdns
