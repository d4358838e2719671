// DNS message parser and record cache on untrusted bytes, as anyone on the local network may send.
//
// Input: one mDNS message. It must parse or be refused without reading outside the input; every
// name it yields must map back to the same wire labels; its records, heard again and again by a
// small cache with a browse running, must keep the cache within its limits.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "utils/dns_message.hpp"
#include "utils/mdns_cache.hpp"

namespace {

namespace dns = tevo::dns;

void check_name(const std::string& name) {
  std::vector<std::uint8_t> wire;
  if (!dns::append_name(wire, name) || wire.size() > dns::max_name_wire_length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = dns::parse_message(std::span(data, size));
  if (!msg) return 0;

  for (const auto& q : msg->questions) check_name(q.name);
  if (!msg->questions.empty()) {
    std::vector<std::uint8_t> query;
    if (!dns::build_query(msg->questions, query)) std::abort();
    auto again = dns::parse_message(query);
    if (!again || again->questions.size() != msg->questions.size()) std::abort();
    for (std::size_t i = 0; i < msg->questions.size(); ++i)
      if (again->questions[i].name != msg->questions[i].name) std::abort();
  }

  const tevo::mdns::record_cache::limits limits{64, 8192, 16};
  tevo::mdns::record_cache cache(limits);
  tevo::mdns::service_tracker tracker("_korvane-eeg._tcp.local.");
  auto now = tevo::mdns::clock::time_point{};
  for (int round = 0; round < 3; ++round) {
    for (const auto& r : msg->records) {
      check_name(r.name);
      cache.insert(r, now);
      if (cache.size() > limits.max_records || cache.bytes() > limits.max_bytes) std::abort();
    }
    (void)tracker.update(cache);
    (void)tracker.missing(cache);
    now += std::chrono::seconds(1);
    cache.expire(now + std::chrono::seconds(round * 60));
  }
  return 0;
}
