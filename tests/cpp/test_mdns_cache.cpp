#include "utils/mdns_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace dns = tevo::dns;
using namespace std::chrono_literals;
using tevo::mdns::clock;
using tevo::mdns::find_property;
using tevo::mdns::record_cache;
using tevo::mdns::service_change;
using tevo::mdns::service_tracker;
using tevo::mdns::txt_properties;

const std::string type = "_korvane-eeg._tcp.local.";
const std::string cap = "Cap A._korvane-eeg._tcp.local.";
const clock::time_point t0{};

dns::record rr(std::string name, std::uint16_t t, std::uint32_t ttl, dns::rdata data, bool flush = false) {
  return dns::record{std::move(name), t, dns::class_in, flush, ttl, std::move(data)};
}
dns::record ptr(std::string target, std::uint32_t ttl = 4500) {
  return rr(type, dns::type_ptr, ttl, dns::ptr_data{std::move(target)});
}
dns::record a(std::string host, std::uint8_t last, std::uint32_t ttl = 120, bool flush = true) {
  return rr(std::move(host), dns::type_a, ttl, dns::a_data{{10, 0, 0, last}}, flush);
}
dns::record srv(std::string name, std::string host, std::uint16_t port) {
  return rr(std::move(name), dns::type_srv, 120, dns::srv_data{0, 0, port, std::move(host)}, true);
}
dns::record txt(std::string name, std::vector<std::string> strings) {
  return rr(std::move(name), dns::type_txt, 4500, dns::txt_data{std::move(strings)}, true);
}

TEST(RecordCache, RecordsLiveForTheirTtl) {
  record_cache c;
  c.insert(a("cap.local.", 1), t0);
  c.expire(t0 + 119s);
  EXPECT_EQ(c.addresses("CAP.local.").size(), 1u);  // names compare without case
  c.expire(t0 + 120s);
  EXPECT_TRUE(c.addresses("cap.local.").empty());
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.bytes(), 0u);

  // an answer heard again lives on from then
  c.insert(a("cap.local.", 1), t0);
  c.insert(a("cap.local.", 1), t0 + 100s);
  c.expire(t0 + 200s);
  EXPECT_EQ(c.size(), 1u);
}

TEST(RecordCache, GoodbyeRemovesOnlyThatRecord) {
  record_cache c;
  c.insert(ptr("One." + type), t0);
  c.insert(ptr("Two." + type), t0);
  c.insert(ptr("one." + type, 0), t0 + 1s);
  EXPECT_EQ(c.ptr_targets(type), std::vector<std::string>{"Two." + type});
  // a TTL with its top bit set counts as 0
  c.insert(ptr("Two." + type, 0x80000001u), t0 + 1s);
  EXPECT_TRUE(c.ptr_targets(type).empty());
  EXPECT_EQ(c.size(), 0u);
}

TEST(RecordCache, CacheFlushReplacesOlderRecordsOfTheNameAndType) {
  record_cache c;
  c.insert(a("cap.local.", 1), t0);
  c.insert(a("cap.local.", 2, 120, false), t0 + 5s);
  // heard together (within a second) with a flush: all kept
  c.insert(a("cap.local.", 3), t0 + 5500ms);
  EXPECT_EQ(c.addresses("cap.local.").size(), 2u);  // .1 was older than a second: flushed
  c.insert(a("cap.local.", 3), t0 + 10s);
  ASSERT_EQ(c.addresses("cap.local.").size(), 1u);
  EXPECT_EQ(c.addresses("cap.local.")[0].to_string(), "10.0.0.3");
  // other types of the name stay
  c.insert(rr("cap.local.", dns::type_aaaa, 120, dns::aaaa_data{}), t0 + 10s);
  c.insert(a("cap.local.", 4), t0 + 20s);
  EXPECT_EQ(c.addresses("cap.local.").size(), 2u);
}

TEST(RecordCache, AFloodOfAnswersStaysWithinItsBudget) {
  record_cache c(record_cache::limits{1000, 200'000});
  for (int i = 0; i < 50'000; ++i) {
    const auto now = t0 + std::chrono::milliseconds(i);
    if (i % 400 == 0) {  // the cap answers a query now and then
      c.insert(ptr(cap), now);
      c.insert(srv(cap, "cap.local.", 9000), now);
    }
    c.insert(rr("flood" + std::to_string(i) + ".local.", dns::type_txt, 4500,
                dns::txt_data{{std::string(static_cast<std::size_t>(i % 250), 'x')}}),
             now);
    ASSERT_LE(c.size(), 1000u);
    ASSERT_LE(c.bytes(), 200'000u);
  }
  // the flood, whatever TTLs it claims, pushed out what was heard longest ago, not the cap's
  // records heard lately (whose TTLs are shorter)
  EXPECT_EQ(c.ptr_targets(type), std::vector<std::string>{cap});
  EXPECT_TRUE(c.srv(cap));
  EXPECT_FALSE(c.txt("flood0.local."));
  EXPECT_TRUE(c.txt("flood49999.local."));
  // nor can a flood under one name take the whole cache; a device heard after it stays
  for (int i = 0; i < 5'000; ++i) c.insert(ptr("Fake" + std::to_string(i) + "." + type, 4500), t0 + 60s);
  c.insert(ptr(cap), t0 + 61s);
  const auto targets = c.ptr_targets(type);
  EXPECT_EQ(targets.size(), record_cache::limits{}.max_per_name);
  EXPECT_NE(std::find(targets.begin(), targets.end(), cap), targets.end());
  EXPECT_EQ(std::find(targets.begin(), targets.end(), "Fake0." + type), targets.end());
  // types the browser does not read are not kept at all
  record_cache d;
  d.insert(rr("x.local.", 47, 60, dns::other_data{}), t0);
  EXPECT_EQ(d.size(), 0u);
}

TEST(TxtProperties, FollowTheRulesOfDnsSd) {
  auto p = txt_properties(dns::txt_data{{"sn=A1", "=nokey", "", "Model", "SN=second", "k==v", "e="}});
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].key, "sn");
  EXPECT_EQ(p[0].value, "A1");  // the first of a key wins
  EXPECT_EQ(p[1].key, "Model");
  EXPECT_FALSE(p[1].value);  // a key without '=' has no value
  EXPECT_EQ(p[2].value, "=v");
  EXPECT_EQ(p[3].value, "");
  ASSERT_TRUE(find_property(p, "MODEL"));
  EXPECT_EQ(find_property(p, "model")->key, "Model");
  EXPECT_EQ(find_property(p, "mode"), nullptr);
}

std::vector<std::pair<service_change::kind, std::string>> kinds(const std::vector<service_change>& cs) {
  std::vector<std::pair<service_change::kind, std::string>> out;
  for (const auto& c : cs) out.emplace_back(c.what, c.name);
  return out;
}

TEST(ServiceTracker, FoundResolvedChangedRemoved) {
  using k = service_change::kind;
  record_cache c;
  service_tracker t(type);
  c.insert(ptr(cap), t0);
  EXPECT_EQ(kinds(t.update(c)), (decltype(kinds({})){{k::found, cap}}));
  // it asks for what is missing: SRV and TXT, then the host's addresses
  auto q = t.missing(c);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].type, dns::type_srv);
  EXPECT_EQ(q[1].type, dns::type_txt);
  c.insert(srv(cap, "cap.local.", 9000), t0);
  c.insert(txt(cap, {"sn=A1"}), t0);
  EXPECT_TRUE(t.update(c).empty());  // no address yet
  q = t.missing(c);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].name, "cap.local.");
  EXPECT_EQ(q[1].type, dns::type_aaaa);

  c.insert(a("cap.local.", 7), t0);
  auto changes = t.update(c);
  ASSERT_EQ(kinds(changes), (decltype(kinds({})){{k::resolved, cap}}));
  const auto& s = changes[0].service;
  EXPECT_EQ(s.host, "cap.local.");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.addresses.size(), 1u);
  EXPECT_EQ(s.txt.size(), 1u);
  EXPECT_TRUE(t.update(c).empty());  // nothing changed: nothing reported
  EXPECT_TRUE(t.missing(c).empty());

  c.insert(a("cap.local.", 8, 120, false), t0 + 1s);  // one more address: resolved again
  auto again = t.update(c);
  EXPECT_EQ(kinds(again), (decltype(kinds({})){{k::resolved, cap}}));
  EXPECT_GT(again[0].seq, changes[0].seq);
  EXPECT_EQ(t.resolved().size(), 1u);
  // what a reader that saw the first report has not seen: the service as it is now, once
  const auto since = t.resolved(changes[0].seq);
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(since[0].seq, again[0].seq);
  EXPECT_EQ(since[0].service.addresses.size(), 2u);
  EXPECT_TRUE(t.resolved(again[0].seq).empty());

  c.insert(ptr(cap, 0), t0 + 2s);  // goodbye
  EXPECT_EQ(kinds(t.update(c)), (decltype(kinds({})){{k::removed, cap}}));
  EXPECT_TRUE(t.resolved().empty());
}

TEST(ServiceTracker, ReportedAgainAfterItsRecordsExpiredAndCameBack) {
  record_cache c;
  service_tracker t(type);
  c.insert(ptr(cap), t0);
  c.insert(srv(cap, "cap.local.", 9000), t0);
  c.insert(txt(cap, {}), t0);
  c.insert(a("cap.local.", 7), t0);
  EXPECT_EQ(t.update(c).size(), 2u);  // found, resolved
  c.expire(t0 + 121s);                // SRV and A gone, PTR and TXT live on
  EXPECT_TRUE(t.update(c).empty());
  c.insert(srv(cap, "cap.local.", 9000), t0 + 130s);
  c.insert(a("cap.local.", 7), t0 + 130s);
  auto changes = t.update(c);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].what, service_change::kind::resolved);
}

}  // namespace
