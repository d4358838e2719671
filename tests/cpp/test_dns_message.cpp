/*
 * Checks the DNS codec. parse_message reads the header, questions and resource records into typed
 * data for each record type, build_query and append_name write the wire form, and name_key gives a
 * case-folded key. Test messages are assembled byte by byte with the dns_bytes fixture. Parsed
 * names are dotted text in which a '.' or '\' inside a label carries a backslash, and append_name
 * turns that text back into the same labels. Malformed input fails the whole parse: pointers that
 * do not lead strictly backwards, names over 255 bytes, or record data that disagrees with its
 * type or length.
 */
#include "utils/dns_message.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dns_fixtures.hpp"

namespace {

namespace dns = tevo::dns;
using tevo::test::dns_bytes;
using bytes = std::vector<std::uint8_t>;


TEST(DnsMessage, ReadsTheRecordsOfAResponse) {
  dns_bytes m;
  m.header(0, 4, 0, 1);
  // The PTR target's label holds raw '.' and '\' bytes, which only the escaped text can keep apart
  // from label separators.
  m.record("_svc._cap._tcp.local.", dns::type_ptr, 4500, [&](dns_bytes& d) {
    d.u8(7).raw("My.Cap\\");
    d.pointer(12);  // the record's own name, right after the header
  });
  // The final true sets the cache-flush flag, read back below as r[1].cache_flush.
  m.record("cap.local.", dns::type_a, 120, [](dns_bytes& d) { d.u8(10).u8(0).u8(0).u8(7); }, true);
  m.record("cap.local.", dns::type_srv, 120, [](dns_bytes& d) { d.u16(1).u16(2).u16(9000).name("cap.local."); });
  // Three length-prefixed strings, the middle one of length 0, which survives as an empty string.
  m.record("cap.local.", dns::type_txt, 120, [](dns_bytes& d) { d.u8(6).raw("sn=A12").u8(0).u8(5).raw("model"); });
  // 16 bytes, the last being 1, checked through bytes[15].
  m.record("cap.local.", dns::type_aaaa, 120, [](dns_bytes& d) {
    for (int i = 0; i < 15; ++i) d.u8(0);
    d.u8(1);
  });
  auto msg = dns::parse_message(m.out);
  ASSERT_TRUE(msg) << msg.error();
  ASSERT_EQ(msg->records.size(), 5u);
  EXPECT_TRUE(msg->is_response());
  const auto& r = msg->records;
  EXPECT_EQ(r[0].name, "_svc._cap._tcp.local.");
  EXPECT_EQ(r[0].ttl, 4500u);
  // a label holding '.' and '\' keeps them, escaped
  EXPECT_EQ(std::get<dns::ptr_data>(r[0].data).target, "My\\.Cap\\\\._svc._cap._tcp.local.");
  EXPECT_TRUE(r[1].cache_flush);
  EXPECT_EQ(r[1].klass, dns::class_in);
  EXPECT_EQ(std::get<dns::a_data>(r[1].data).bytes, (std::array<std::uint8_t, 4>{10, 0, 0, 7}));
  EXPECT_EQ(std::get<dns::srv_data>(r[2].data), (dns::srv_data{1, 2, 9000, "cap.local."}));
  EXPECT_EQ(std::get<dns::txt_data>(r[3].data).strings, (std::vector<std::string>{"sn=A12", "", "model"}));
  EXPECT_EQ(std::get<dns::aaaa_data>(r[4].data).bytes[15], 1);

  // the escaped text maps back to the same labels
  bytes wire;
  // The first byte written is the label length 7, followed by the seven raw bytes with the escapes
  // removed.
  ASSERT_TRUE(dns::append_name(wire, std::get<dns::ptr_data>(r[0].data).target));
  EXPECT_EQ(wire[0], 7);
  EXPECT_EQ(std::string(wire.begin() + 1, wire.begin() + 8), "My.Cap\\");
}

TEST(DnsMessage, QueryRoundTrip) {
  // The first question leaves class and unicast_response at their defaults, which the loop expects
  // to read back as class_in and false.
  const std::vector<dns::question> qs = {{"_korvane-eeg._tcp.local.", dns::type_ptr},
                                         {"Cap._korvane-eeg._tcp.local.", dns::type_srv, dns::class_in, true}};
  bytes out;
  ASSERT_TRUE(dns::build_query(qs, out));
  auto msg = dns::parse_message(out);
  ASSERT_TRUE(msg) << msg.error();
  // A built query is not a response.
  EXPECT_FALSE(msg->is_response());
  ASSERT_EQ(msg->questions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(msg->questions[i].name, qs[i].name);
    EXPECT_EQ(msg->questions[i].type, qs[i].type);
    EXPECT_EQ(msg->questions[i].klass, dns::class_in);
    EXPECT_EQ(msg->questions[i].unicast_response, qs[i].unicast_response);
  }
}

TEST(DnsMessage, InvalidNamesAreNotWritten) {
  // 64 bytes is one more than the longest label accepted.
  const std::string long_label = std::string(64, 'a') + ".local.";
  std::string long_name;
  // Five labels of 60 bytes plus their length bytes and the root make 306 bytes on the wire, over
  // 255.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
  for (std::string_view name : {std::string_view("a..local."), std::string_view(".a."), std::string_view("a\\"),
                                std::string_view(long_label), std::string_view(long_name)}) {
    // Starting from two bytes checks that a failure leaves out untouched, with nothing partly
    // appended.
    bytes out = {1, 2};
    EXPECT_FALSE(dns::append_name(out, name)) << name;
    EXPECT_EQ(out, (bytes{1, 2})) << name;
  }
  bytes out;
  // A 63-byte label is the longest that is accepted.
  EXPECT_TRUE(dns::append_name(out, std::string(63, 'c') + ".local"));  // the trailing dot may be left out
}

// Each builds a message that must be refused whole.
const std::vector<std::pair<const char*, std::function<void(dns_bytes&)>>> malformed = {
    {"short header", [](dns_bytes& m) { m.u16(0).u16(0x8400).u16(0); }},
    {"question name past the end", [](dns_bytes& m) { m.header(1, 0).u8(5).raw("abc"); }},
    {"question without type and class", [](dns_bytes& m) { m.header(1, 0).name("a.local."); }},
    {"pointer to itself", [](dns_bytes& m) { m.header(1, 0).pointer(12).u16(1).u16(1); }},
    {"pointer forward", [](dns_bytes& m) { m.header(1, 0).pointer(20).u16(1).u16(1).u8(0); }},
    {"pointer into its own labels", [](dns_bytes& m) { m.header(1, 0).u8(1).raw("a").pointer(12).u16(1).u16(1); }},
    {"pointers in a ring",
     [](dns_bytes& m) {
       m.header(2, 0).u8(1).raw("a").pointer(18).u16(1).u16(1);  // name at 12 ends by pointing to 18
       m.u8(1).raw("b").pointer(12).u16(1).u16(1);               // name at 18 points back to 12
     }},
    {"pointer past the end", [](dns_bytes& m) { m.header(1, 0).u8(0xC0); }},
    {"extended label type", [](dns_bytes& m) { m.header(1, 0).u8(0x41).raw("x").u8(0).u16(1).u16(1); }},
    {"name above 255 bytes",
     [](dns_bytes& m) {
       m.header(1, 0);
       // Five labels of 61 wire bytes each, plus the zero byte, make 306 bytes.
       for (int i = 0; i < 5; ++i) m.u8(60).raw(std::string(60, 'x'));
       m.u8(0).u16(1).u16(1);
     }},
    {"name above 255 bytes through pointers",
     [](dns_bytes& m) {
       // Each name is short on its own wire, but through pointers the fifth expands to 5 × 61 + 1
       // = 306 bytes. The limit therefore applies to the expanded name.
       m.header(5, 0);
       std::size_t prev = 0;
       for (int i = 0; i < 5; ++i) {  // each name: one 60-byte label, then the name before it
         const std::size_t at = m.size();
         m.u8(60).raw(std::string(60, 'x'));
         // Offset 0 is inside the header and can never be a name, so prev == 0 means that no
         // earlier name exists yet.
         if (prev) m.pointer(static_cast<std::uint16_t>(prev)); else m.u8(0);
         m.u16(1).u16(1);
         prev = at;
       }
     }},
    {"counts that lie", [](dns_bytes& m) { m.header(0, 65535).record("a.local.", dns::type_a, 1, [](dns_bytes& d) { d.u32(1); }); }},
    {"data length past the end",
     [](dns_bytes& m) { m.header(0, 1).name("a.local.").u16(dns::type_a).u16(1).u32(1).u16(40).u32(1); }},
    {"A of five bytes", [](dns_bytes& m) { m.header(0, 1).record("a.local.", dns::type_a, 1, [](dns_bytes& d) { d.u32(1).u8(0); }); }},
    {"AAAA of four bytes", [](dns_bytes& m) { m.header(0, 1).record("a.local.", dns::type_aaaa, 1, [](dns_bytes& d) { d.u32(1); }); }},
    {"SRV shorter than its fields",
     [](dns_bytes& m) { m.header(0, 1).record("a.local.", dns::type_srv, 1, [](dns_bytes& d) { d.u16(1).u16(2); }); }},
    {"SRV target beyond its data",
     [](dns_bytes& m) {
       // A data length of 8 covers the three 16-bit fields and only 2 bytes of the target, whose
       // 3-byte label runs beyond the data.
       m.header(0, 1).name("a.local.").u16(dns::type_srv).u16(1).u32(1).u16(8).u16(0).u16(0).u16(1).u8(3).raw("abc").u8(0);
     }},
    {"PTR with bytes after the name",
     [](dns_bytes& m) { m.header(0, 1).record("a.local.", dns::type_ptr, 1, [](dns_bytes& d) { d.name("b.local.").u8(0); }); }},
    {"TXT string beyond its data",
     [](dns_bytes& m) {
       // A data length of 3 holds a string that claims 5 bytes. The record after it keeps the
       // overrun inside the message, so only the record's own data length can catch it.
       m.header(0, 2).name("a.local.").u16(dns::type_txt).u16(1).u32(1).u16(3).u8(5).raw("ab");
       m.record("b.local.", dns::type_a, 1, [](dns_bytes& d) { d.u32(1); });
     }},
    {"record header cut short", [](dns_bytes& m) { m.header(0, 1).name("a.local.").u16(dns::type_a).u16(1); }},
};

TEST(DnsMessage, MalformedMessagesAreRefusedWhole) {
  // Each row must be refused as a whole. Every prefix is then parsed with its result ignored, so
  // any truncation is exercised without a fixed expectation.
  for (const auto& [what, build] : malformed) {
    dns_bytes m;
    build(m);
    auto msg = dns::parse_message(m.out);
    EXPECT_FALSE(msg) << what;
    // and so is every truncation of it
    for (std::size_t n = 0; n < m.out.size(); ++n) (void)dns::parse_message(std::span(m.out).first(n));
  }
}

TEST(DnsMessage, PointersBackwardsAreFollowed) {
  dns_bytes m;
  m.header(2, 0).name("b.local.").u16(1).u16(1);
  // The pointer to 12 leads to an earlier name, so it is followed, and the label before it is
  // prepended.
  m.u8(1).raw("a").pointer(12).u16(1).u16(1);  // "a" + the name at 12
  auto msg = dns::parse_message(m.out);
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(msg->questions[1].name, "a.b.local.");
}

TEST(DnsMessage, NamesThatPointToLongNamesAgainAndAgainHaveALimit) {
  // one name of 250 bytes, then questions whose names are pointers to it
  auto message = [](int pointers) {
    dns_bytes m;
    m.header(static_cast<std::uint16_t>(1 + pointers), 0);
    // Four 61-byte labels. Each later question is a single pointer that expands to this full name,
    // so the read cost grows with every question.
    for (int i = 0; i < 4; ++i) m.u8(61).raw(std::string(61, 'x'));
    m.u8(0).u16(1).u16(1);
    for (int i = 0; i < pointers; ++i) m.pointer(12).u16(1).u16(1);
    return m.out;
  };
  // 200 pointers stay within the total budget for expanded names and 300 exceed it, so the limit
  // lies between the two.
  EXPECT_TRUE(dns::parse_message(message(200)));   // some 50 KB of names read
  EXPECT_FALSE(dns::parse_message(message(300)));  // some 75 KB: refused
}

TEST(DnsMessage, UnknownTypesAreSkipped) {
  dns_bytes m;
  // Type 47 has no typed struct here, so its data is kept as other_data, and the parse continues
  // to the next record.
  m.header(0, 2).record("a.local.", 47, 10, [](dns_bytes& d) { d.raw("whatever"); });
  m.record("a.local.", dns::type_a, 10, [](dns_bytes& d) { d.u32(0x0A000001); });
  auto msg = dns::parse_message(m.out);
  ASSERT_TRUE(msg) << msg.error();
  ASSERT_EQ(msg->records.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<dns::other_data>(msg->records[0].data));
  EXPECT_TRUE(std::holds_alternative<dns::a_data>(msg->records[1].data));
}

TEST(DnsMessage, NameKeyIgnoresAsciiCaseOnly) {
  // Only A to Z are lowered, and the non-ASCII two-byte sequence below stays unchanged.
  EXPECT_EQ(dns::name_key("Cap-A._Korvane-EEG._tcp.LOCAL."), "cap-a._korvane-eeg._tcp.local.");
  EXPECT_EQ(dns::name_key("\xC3\x84.local."), "\xC3\x84.local.");
}

}  // namespace
