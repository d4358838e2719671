#include "proto/msg_parser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "frame_fixtures.hpp"
#include "generated/eeg_cap_proto.hpp"
#include "proto/wire.hpp"
#include "proto_fixtures.hpp"
#include "reference_parser.hpp"
#include "support/log_capture.hpp"

namespace {

using tevo::log::level;
using tevo::proto::BUFFER_MAX_SIZE;
using tevo::proto::DeviceMessage;
using tevo::proto::MessageParser;
using tevo::proto::MsgType;
using tevo::test::cat;
using tevo::test::frame_of;
using tevo::test::hex;
using tevo::test::log_capture;
using tevo::test::queue_reader;
namespace pb = tevo::eeg_cap_proto;

using bytes = std::vector<std::uint8_t>;

constexpr std::string_view parser_target = "tevo_proto_sdk::proto::msg_parser";

// A MainApp from the main board carrying msg_id `id`: the frame and the message it decodes to.
bytes mcu_frame(std::uint32_t id) {
  pb::MainApp m;
  m.msg_id = id;
  return frame_of(MsgType::Halvard, tevo::proto::encode(m), 0, 2);
}

std::vector<std::uint32_t> ids(const std::vector<tevo::proto::ParsedMessage>& items) {
  std::vector<std::uint32_t> out;
  for (const auto& it : items) {
    const auto* m = std::get_if<pb::MainApp>(&it.message.msg);
    out.push_back(m ? m->msg_id : 0xDEADBEEF);
  }
  return out;
}

// Records of one level at or above warning, as text: what a test of a failure path looks at.
std::vector<std::string> problems(const log_capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.lvl <= level::warning) out.push_back(r.message);
  return out;
}

struct FrameParser : ::testing::Test {
  MessageParser parser{"dev-1", MsgType::Halvard};
  queue_reader reader{parser};
  log_capture logs;

  void feed(const bytes& b) { parser.receive_data(b); }
};

// ---- construction ------------------------------------------------------------------------------

TEST(MessageParserNew, LogsItsLayoutAndHoldsNoBufferYet) {
  const std::pair<MsgType, const char*> cases[] = {
      {MsgType::Halvard, "ParserType: Halvard, Project ID: 0xb, Header version: 2, header_prefix: [75, 82, 86, 78, 2, 11]"},
      {MsgType::Fenrow, "ParserType: Fenrow, Project ID: 0xa, Header version: 0, header_prefix: [75, 118, 82, 84]"},
      {MsgType::Zephane, "ParserType: Zephane, Project ID: 0x10, Header version: 2, header_prefix: [75, 82, 86, 78, 2, 16, 1]"},
      {MsgType::Quillon, "ParserType: Quillon, Project ID: 0x3, Header version: 1, header_prefix: [75, 82, 86, 78, 1, 3]"},
  };
  for (auto [family, text] : cases) {
    log_capture logs;
    MessageParser p("d", family);
    auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].lvl, level::debug);
    EXPECT_EQ(recs[0].target, parser_target);
    EXPECT_EQ(recs[0].file, "src/proto/msg_parser.cpp");
    EXPECT_EQ(recs[0].message, text);
    EXPECT_EQ(p.buffer_capacity(), 0u) << "nothing is reserved before data arrives";
    EXPECT_EQ(p.expected_length(), 0u);
  }
}

// ---- delivery ----------------------------------------------------------------------------------

TEST_F(FrameParser, GoodFramePublishesDeviceIdAndMessage) {
  feed(hex("4B 52 56 4E 02 0B 00 00 01 02 00 F4 8E"));  // empty payload, BLE module to App
  auto items = reader.take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].device_id, "dev-1");
  EXPECT_EQ(items[0].message, DeviceMessage{pb::BleApp{}});
  EXPECT_TRUE(parser.buffer().empty());
  EXPECT_EQ(parser.expected_length(), 0u);
  EXPECT_TRUE(problems(logs).empty());
  // Trace records follow a good frame from checksum to payload.
  EXPECT_EQ(logs.matching("CRC verification passed, buffer: "),
            std::vector<std::string>{"CRC verification passed, buffer: [4b, 52, 56, 4e, 02, 0b, 00, 00, 01, 02, 00, ... (13 bytes)]"});
  EXPECT_EQ(logs.matching("Source module: "),
            std::vector<std::string>{"Source module: 1, Destination module: 2, payload: []"});
}

TEST_F(FrameParser, OneBytePerCallPublishesOnceOnTheLastByte) {
  const bytes f = mcu_frame(42);
  for (std::size_t i = 0; i < f.size(); ++i) {
    parser.receive_data(std::span(f).subspan(i, 1));
    auto items = reader.take();
    if (i + 1 < f.size()) {
      ASSERT_TRUE(items.empty()) << "published early at byte " << i;
    } else {
      EXPECT_EQ(ids(items), std::vector<std::uint32_t>{42});
    }
  }
  EXPECT_TRUE(problems(logs).empty());
  // The length, once read, is kept across calls: the header is read once.
  EXPECT_EQ(logs.matching("Expected length: ").size(), f.size() - parser.header_len() - 1);
}

TEST_F(FrameParser, FramesInOneCallArePublishedInOrder) {
  feed(cat({mcu_frame(1), mcu_frame(2), mcu_frame(3)}));
  EXPECT_EQ(ids(reader.take()), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(logs.matching("parsing next message").size(), 2u);
}

TEST_F(FrameParser, ThousandsOfMinimalFramesInOneCall) {
  // Some six thousand 13-byte frames fill the buffer; delivering them must not deepen the stack.
  const bytes one = frame_of(MsgType::Halvard, {}, 0, 2);
  bytes many;
  while (many.size() + one.size() <= BUFFER_MAX_SIZE) many.insert(many.end(), one.begin(), one.end());
  feed(many);
  EXPECT_EQ(reader.take().size(), many.size() / one.size());
  EXPECT_TRUE(parser.buffer().empty());
}

TEST_F(FrameParser, PrefixBytesAfterAFrameWaitForTheNextCall) {
  const bytes next = mcu_frame(8);
  feed(cat({mcu_frame(7), bytes(next.begin(), next.begin() + 2)}));
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{7});
  EXPECT_EQ(parser.buffer().size(), 2u);
  feed(bytes(next.begin() + 2, next.end()));
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{8});
  EXPECT_TRUE(problems(logs).empty());
}

// ---- junk and resynchronisation ----------------------------------------------------------------

TEST_F(FrameParser, JunkBeforeAFrameIsDroppedWithAWarning) {
  feed(cat({hex("01 02 03"), mcu_frame(5)}));
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{5});
  EXPECT_EQ(problems(logs), std::vector<std::string>{"Found header at index: 3, unexpected_data: [... (3 bytes)]"});
  EXPECT_EQ(logs.records()[0].lvl, level::warning);
}

TEST_F(FrameParser, PrefixStartAfterJunkSurvivesAMismatch) {
  // 17 junk bytes and the first three prefix bytes: no prefix in 20 bytes, so the junk goes, but the
  // three bytes that may begin a frame stay and the frame completes with the next call.
  const bytes f = mcu_frame(9);
  const bytes junk(17, 0x55);
  feed(cat({junk, bytes(f.begin(), f.begin() + 3)}));
  EXPECT_EQ(problems(logs), (std::vector<std::string>{
                                "Proto header is mismatch, drop the message, buffer: [... (20 bytes)]",
                                "header_prefix: [75, 82, 86, 78, 2, 11]"}));
  EXPECT_EQ(parser.buffer().size(), 3u);
  logs.clear();
  feed(bytes(f.begin() + 3, f.end()));
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{9});
  EXPECT_TRUE(problems(logs).empty());
}

TEST_F(FrameParser, MismatchDropsEverythingWhenNoPrefixStartsAtTheEnd) {
  feed(bytes(30, 0x4B));
  EXPECT_EQ(parser.buffer().size(), 1u) << "a trailing 'K' may begin a prefix";
  feed(hex("00 01 02 03 04 05 06 07 08 09 0a 0b"));
  EXPECT_TRUE(parser.buffer().empty());
  EXPECT_EQ(logs.matching("Proto header is mismatch").size(), 2u);
}

TEST_F(FrameParser, ShortJunkWaitsThenDropsWithAWarning) {
  // 5 junk bytes and 3 prefix bytes: not more than the header length, so the first call only waits.
  const bytes f = mcu_frame(10);
  feed(cat({hex("09 08 07 06 05"), bytes(f.begin(), f.begin() + 3)}));
  EXPECT_TRUE(logs.messages(level::warning).empty());
  EXPECT_TRUE(reader.take().empty());
  feed(bytes(f.begin() + 3, f.end()));
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{10});
  EXPECT_EQ(problems(logs), std::vector<std::string>{"Found header at index: 5, unexpected_data: [... (5 bytes)]"});
}

TEST_F(FrameParser, HeaderCutShortAfterJunkWaitsForTheRest) {
  // The prefix is found after junk with only part of the header behind it: the bytes from the
  // prefix on are kept, and the frame completes with the next call.
  const bytes f = mcu_frame(11);
  feed(cat({bytes(20, 0x11), bytes(f.begin(), f.begin() + 8)}));
  EXPECT_EQ(problems(logs), std::vector<std::string>{
                                "Found header at index: 20, unexpected_data: [... (20 bytes)]"});
  EXPECT_EQ(parser.buffer().size(), 8u);
  feed(bytes(f.begin() + 8, f.end()));
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{11});
  EXPECT_TRUE(logs.matching("Failed to calculate expected length").empty());
}

TEST_F(FrameParser, CrcFailureThenGoodFrameInTheSameCall) {
  bytes bad = hex("4B 52 56 4E 02 0B 02 00 00 02 00 08 01 66 DC");  // the right CRC of another header
  feed(cat({bad, mcu_frame(12)}));
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{12});
  const auto errors = logs.messages(level::error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("CRC16 verification failed, expected: DC66, calculated: "));
  // The header only: the rest of a damaged frame may hold the Wi-Fi password.
  EXPECT_TRUE(errors[0].ends_with(", expected_length: 15, buffer: [4b, 52, 56, 4e, 02, 0b, 02, 00, 00, 02, 00, "
                                  "... (15 bytes)]"))
      << errors[0];
  EXPECT_EQ(errors[1], "CRC verification failed");
  for (const auto& r : logs.records())
    if (r.lvl == level::error) {
      EXPECT_EQ(r.target, parser_target);
    }
}

TEST_F(FrameParser, CrcFailureKeepsAPrefixStartAtTheEnd) {
  bytes bad = mcu_frame(1);
  bad.back() ^= 0xFF;
  const bytes good = mcu_frame(2);
  feed(cat({bad, bytes(good.begin(), good.begin() + 4)}));
  EXPECT_EQ(parser.buffer().size(), 4u);
  feed(bytes(good.begin() + 4, good.end()));
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{2});
}

TEST_F(FrameParser, FrameInsideARefusedFramesPayloadIsFoundByResynchronising) {
  // A refused frame's bytes after its prefix are searched like any others.
  const bytes inner = mcu_frame(77);
  bytes outer = frame_of(MsgType::Halvard, inner, 1, 0);  // neither end is the App: refused
  feed(outer);
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{77});
  EXPECT_EQ(logs.matching("Failed to parse message, error: "),
            std::vector<std::string>{"Failed to parse message, error: InvalidModule(Halvard, 1, 0)"});
  // The outer frame's CRC trailer is left over as junk without a prefix: it waits.
  EXPECT_EQ(parser.buffer().size(), 2u);
}

TEST_F(FrameParser, UndecodablePayloadPublishesNothing) {
  feed(frame_of(MsgType::Halvard, hex("1a 05 08 01"), 0, 2));  // eeg claims 5 bytes, 2 follow
  EXPECT_TRUE(reader.take().empty());
  auto recs = logs.records();
  std::vector<std::pair<std::string, std::string>> errors;
  for (const auto& r : recs)
    if (r.lvl == level::error) errors.emplace_back(r.target, r.message);
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::string>>{
                        {"tevo_proto_sdk::proto::enums",
                         "Decoding error for type tevo_proto_sdk::generated::eeg_cap_proto::MainApp: [... (4 bytes)]"},
                        {std::string(parser_target),
                         "Failed to parse message, error: DecodingError(DecodeError { description: \"buffer "
                         "underflow\", stack: [(\"MainApp\", \"eeg\")] })"}}));
  EXPECT_TRUE(parser.buffer().empty());
}

TEST_F(FrameParser, EmptyDataIsAnError) {
  parser.receive_data({});
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].lvl, level::error);
  EXPECT_EQ(recs[0].message, "Data should not be empty");
}

// ---- families ----------------------------------------------------------------------------------

TEST(MessageParserFamilies, OtherFamiliesAreCheckedAndRefused) {
  const MsgType families[] = {MsgType::Vantor,  MsgType::Pelmar, MsgType::Drovik, MsgType::Quillon,
                              MsgType::QuillonV1_5, MsgType::Tessaly, MsgType::TessalyV2, MsgType::Sefra,
                              MsgType::TAV,     MsgType::Wolmet, MsgType::Fenrow, MsgType::Ostrel,
                              MsgType::Lumeth,  MsgType::Cantrel, MsgType::Zephane};
  for (MsgType family : families) {
    const std::string name(tevo::proto::member_name(family));
    SCOPED_TRACE(name);
    MessageParser p("d", family);
    queue_reader reader(p);
    log_capture logs;
    for (std::size_t len : {0, 1, 4, 5}) {
      bytes payload(len, 0x08);
      p.receive_data(frame_of(family, payload, 3, 4));
    }
    EXPECT_TRUE(reader.take().empty());
    EXPECT_EQ(logs.matching("Failed to parse message, error: "),
              std::vector<std::string>(4, "Failed to parse message, error: UnknownProtoType(" + name + ")"));
    EXPECT_EQ(logs.matching("CRC verification passed").size(), 4u) << "each frame is checksum-checked first";
    EXPECT_TRUE(logs.matching("CRC16 verification failed").empty());
    EXPECT_TRUE(logs.matching("CRC32 verification failed").empty());
    EXPECT_TRUE(p.buffer().empty());
  }
}

TEST(MessageParserFamilies, FrameLengths) {
  // Version 0 pads n = header + payload to a multiple of 4; version 1 and 2 add 2 CRC bytes.
  const std::tuple<MsgType, std::size_t, std::size_t> cases[] = {
      {MsgType::Fenrow, 1, 16}, {MsgType::Fenrow, 0, 12}, {MsgType::Fenrow, 4, 16}, {MsgType::Fenrow, 5, 20},
      {MsgType::Vantor, 1, 16}, {MsgType::Quillon, 5, 15}, {MsgType::Drovik, 0, 14}, {MsgType::Halvard, 2, 15},
  };
  for (auto [family, len, total] : cases) {
    MessageParser p("d", family);
    const bytes f = frame_of(family, bytes(len, 0), 0, 2);
    ASSERT_EQ(f.size(), total);
    p.receive_data(std::span(f).first(p.header_len() + 1));
    EXPECT_EQ(p.expected_length(), total) << tevo::proto::member_name(family) << " LEN " << len;
    EXPECT_EQ(p.pad_len(), frame_layout(family).header_version == 0 ? (4 - (8 + len) % 4) % 4 : 0u);
  }
}

TEST(MessageParserFamilies, VersionZeroRecords) {
  MessageParser p("d", MsgType::Fenrow);
  log_capture logs;
  p.receive_data(frame_of(MsgType::Fenrow, {7, 8, 9}, /*source*/ 5, /*destination*/ 6));
  EXPECT_EQ(logs.matching("Source module: "),
            std::vector<std::string>{"Source module: 5, Destination module: 6, payload: [... (3 bytes)], payload_len=3"});

  bytes bad = frame_of(MsgType::Fenrow, {7, 8, 9});
  bad.back() ^= 1;
  logs.clear();
  p.receive_data(bad);
  const auto errors = logs.messages(level::error);
  ASSERT_EQ(errors.size(), 2u);
  const std::uint32_t good = tevo::utils::crc32(std::span(bad).first(bad.size() - 4));
  char expected[96];
  std::snprintf(expected, sizeof expected, "CRC32 verification failed, expected: %08X, calculated: %08X", good ^ 1,
                good);
  EXPECT_EQ(errors[0], expected);
  EXPECT_EQ(errors[1], "CRC verification failed");
}

TEST(MessageParserFamilies, VantorReadsOnlyInsideItsBuffer) {
  // Family 0 with every short length: the sanitizer build checks the reads.
  MessageParser p("d", MsgType::Vantor);
  const bytes f = frame_of(MsgType::Vantor, {1, 2, 3});
  for (std::size_t n = 1; n <= f.size(); ++n) {
    MessageParser q(p);
    q.receive_data(std::span(f).first(n));
    EXPECT_LE(q.buffer().size(), n);
  }
}

// ---- the buffer limit --------------------------------------------------------------------------

// A MainApp frame of exactly `total` bytes (a device name fills it).
bytes big_frame(std::size_t total, std::uint32_t id) {
  pb::MainApp m;
  m.msg_id = id;
  auto& info = m.device_info.emplace();
  std::size_t lo = 0, hi = total;
  while (lo < hi) {  // the name length whose frame is `total` bytes
    info.model.assign((lo + hi) / 2, 'a');
    if (tevo::proto::encoded_len(m) + 13 < total) lo = (lo + hi) / 2 + 1; else hi = (lo + hi) / 2;
  }
  info.model.assign(lo, 'a');
  bytes f = frame_of(MsgType::Halvard, tevo::proto::encode(m), 0, 2);
  EXPECT_EQ(f.size(), total);
  return f;
}

TEST_F(FrameParser, DataBeyondTheLimitIsFedInSlicesNotDropped) {
  // 65000 bytes of a frame are buffered; 16921 more bytes (one past the limit) finish it and bring
  // the next frame, a third one's start, and nothing is lost.
  const bytes first = big_frame(65548, 1);
  const std::size_t tail = 5;  // bytes of the third frame that arrive with the second
  const bytes second = big_frame(16921 - (first.size() - 65000) - tail, 2);
  const bytes third = mcu_frame(3);
  feed(bytes(first.begin(), first.begin() + 65000));
  EXPECT_EQ(parser.expected_length(), first.size());
  bytes more = cat({bytes(first.begin() + 65000, first.end()), second, third});
  more.resize(16921);
  feed(more);
  EXPECT_EQ(ids(reader.take()), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(problems(logs).empty());
  EXPECT_EQ(parser.buffer().size(), tail);
  EXPECT_LE(parser.buffer_capacity(), BUFFER_MAX_SIZE) << "the buffer never grows past the limit";
  feed(bytes(third.begin() + static_cast<std::ptrdiff_t>(tail), third.end()));
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{3});
}

TEST_F(FrameParser, ExactlyTheLimitIsAccepted) {
  const bytes first = big_frame(65548, 1);
  feed(bytes(first.begin(), first.begin() + 65000));
  bytes more(first.begin() + 65000, first.end());
  more.resize(16920, 0x4B);  // junk made of prefix starts
  feed(more);
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(logs.matching("Buffer is out of space").empty());
}

TEST_F(FrameParser, AStreamFarLongerThanTheBufferInOneCall) {
  bytes stream;
  for (std::uint32_t id = 1; id <= 30; ++id) stream = cat({stream, big_frame(9000 + id, id)});
  ASSERT_GT(stream.size(), 3 * BUFFER_MAX_SIZE);
  feed(stream);
  EXPECT_EQ(reader.take().size(), 30u);
  EXPECT_TRUE(problems(logs).empty());
  EXPECT_EQ(parser.buffer_capacity(), 0u) << "all consumed: the space is given back";
}

// The buffer holds what the bytes at hand need: it grows with a large frame (never past the
// limit) and is given back once everything is consumed; a small stream keeps a little room.
TEST_F(FrameParser, StorageFollowsWhatTheParserHolds) {
  const bytes big = big_frame(60000, 1);
  const bytes small = mcu_frame(2);
  struct step {
    bytes piece;
    std::size_t min_capacity, max_capacity;
    const char* what;
  };
  const step steps[] = {
      {bytes(big.begin(), big.begin() + 100), 100, 4096, "the start of a large frame"},
      {bytes(big.begin() + 100, big.end() - 1), big.size() - 1, BUFFER_MAX_SIZE, "all but its last byte"},
      {bytes(big.end() - 1, big.end()), 0, 0, "its last byte: all consumed"},
      {cat({small, bytes(small.begin(), small.begin() + 3)}), 3, 4096, "a small frame and a piece of the next"},
      {bytes(small.begin() + 3, small.end()), 0, 4096, "the rest: a small stream keeps a little room"},
  };
  for (const step& s : steps) {
    feed(s.piece);
    EXPECT_GE(parser.buffer_capacity(), s.min_capacity) << s.what;
    EXPECT_LE(parser.buffer_capacity(), s.max_capacity) << s.what;
  }
  EXPECT_EQ(ids(reader.take()), (std::vector<std::uint32_t>{1, 2, 2}));
  EXPECT_TRUE(problems(logs).empty());
}

// ---- copies ------------------------------------------------------------------------------------

TEST_F(FrameParser, CopiesBufferOnTheirOwnAndShareTheQueue) {
  const bytes f = mcu_frame(21);
  feed(bytes(f.begin(), f.begin() + 12));  // header read
  MessageParser copy(parser);
  EXPECT_EQ(copy.device_id(), "dev-1");
  EXPECT_EQ(copy.expected_length(), f.size());
  EXPECT_GE(copy.buffer_capacity(), 12u);
  copy.receive_data(std::span(f).subspan(12));
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{21}) << "the copy publishes on the original's queue";
  EXPECT_EQ(parser.buffer().size(), 12u) << "the original keeps its own bytes";
  feed(bytes(f.begin() + 12, f.end()));
  EXPECT_EQ(ids(reader.take()), std::vector<std::uint32_t>{21});
}

TEST(MessageParserQueue, ASubscriberSeesOnlyLaterItems) {
  MessageParser p("d", MsgType::Halvard);
  p.receive_data(mcu_frame(1));
  queue_reader late(p);
  p.receive_data(mcu_frame(2));
  EXPECT_EQ(ids(late.take()), std::vector<std::uint32_t>{2});
}

// ---- hostile streams: the same frames, order and records as the plain algorithm -----------------

// A stream as a hostile or broken device sends it: fake headers that claim long frames, good and
// damaged frames (some nested in others' payloads), junk and stray prefix bytes.
bytes hostile_stream(MsgType family, std::uint32_t seed, std::size_t size) {
  std::uint32_t state = seed * 2654435761u + 7;
  auto rnd = [&](std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  const auto layout = tevo::proto::frame_layout(family);
  const auto prefix = layout.prefix();
  auto payload = [&](std::size_t n) {
    bytes p(n);
    for (auto& b : p) b = static_cast<std::uint8_t>(rnd(256));
    return p;
  };
  bytes out;
  while (out.size() < size) {
    bytes piece;
    switch (rnd(7)) {
      case 0:  // a fake header claiming up to 64 KB
        piece.assign(prefix.begin(), prefix.end());
        while (piece.size() < 8) piece.push_back(static_cast<std::uint8_t>(0xF0 + rnd(16)));
        break;
      case 1:
        piece = family == MsgType::Halvard && rnd(2) ? mcu_frame(rnd(1000)) : frame_of(family, payload(rnd(300)));
        break;
      case 2:  // damaged
        piece = frame_of(family, payload(rnd(3000)));
        piece[rnd(static_cast<std::uint32_t>(piece.size()))] ^= static_cast<std::uint8_t>(1 + rnd(255));
        break;
      case 3:  // a good frame inside another frame
        piece = frame_of(family, cat({payload(rnd(5)), frame_of(family, payload(rnd(40)))}), 1, 0);
        break;
      case 4:
        piece = payload(rnd(200));
        break;
      case 5:
        piece.assign(prefix.begin(), prefix.begin() + 1 + rnd(static_cast<std::uint32_t>(prefix.size())));
        break;
      default: {  // a header whose claimed length is short of the real frame
        piece = frame_of(family, payload(10 + rnd(100)));
        piece[layout.header_version == 0 ? 7 : layout.prefix_len] ^= 1;
      }
    }
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

struct outcome {
  std::vector<std::tuple<level, std::string, std::string>> records;
  std::vector<DeviceMessage> messages;
};

template <class Parser, class Take>
outcome run_split(Parser& parser, const bytes& stream, std::uint32_t seed, std::size_t max_piece, Take take) {
  log_capture logs;
  outcome out;
  std::uint32_t state = seed;
  for (std::size_t at = 0; at < stream.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (state >> 4) % max_piece);
    parser.receive_data(std::span(stream).subspan(at, n));
    at += n;
    take(out.messages);
  }
  for (const auto& r : logs.records()) out.records.emplace_back(r.lvl, r.target, r.message);
  return out;
}

// The parser hands on at most so many error and warning records a second: `got` is `want` without
// some of those, and its "Suppressed N" summaries and the records still held count the rest.
void expect_same_records_but_held_back(const std::vector<std::tuple<level, std::string, std::string>>& got,
                                       const std::vector<std::tuple<level, std::string, std::string>>& want,
                                       std::uint64_t still_held) {
  std::uint64_t summarised = 0, skipped = 0;
  std::size_t w = 0;
  for (std::size_t g = 0; g < got.size(); ++g) {
    const auto& [lvl, target, text] = got[g];
    if (lvl == level::warning && text.starts_with("Suppressed ")) {
      summarised += std::stoull(text.substr(11));
      continue;
    }
    while (w < want.size() && want[w] != got[g]) {
      const level skipped_level = std::get<0>(want[w]);
      ASSERT_TRUE(skipped_level == level::error || skipped_level == level::warning) << "want record " << w;
      ++skipped;
      ++w;
    }
    ASSERT_LT(w, want.size()) << "got record " << g << ": " << text;
    ++w;
  }
  skipped += want.size() - w;
  EXPECT_EQ(summarised + still_held, skipped);
}

TEST(MessageParserReference, SameFramesOrderAndRecordsOnHostileStreams) {
  std::size_t exercised_crc_failures = 0, delivered = 0;
  for (MsgType family : {MsgType::Halvard, MsgType::Quillon, MsgType::Drovik, MsgType::Fenrow, MsgType::Vantor}) {
    for (std::uint32_t seed = 0; seed < 4; ++seed) {
      const bytes stream = hostile_stream(family, seed, 150000);
      for (std::size_t max_piece : {std::size_t{40}, std::size_t{5000}, std::size_t{100000}}) {
        MessageParser parser("d", family);
        queue_reader reader(parser);
        const outcome got = run_split(parser, stream, seed, max_piece, [&](std::vector<DeviceMessage>& into) {
          for (auto& item : reader.take()) into.push_back(std::move(item.message));
        });
        tevo::test::reference_parser reference(family);
        const outcome want = run_split(reference, stream, seed, max_piece, [&](std::vector<DeviceMessage>& into) {
          into.insert(into.end(), reference.published.begin(), reference.published.end());
          reference.published.clear();
        });
        SCOPED_TRACE(testing::Message() << "family " << static_cast<int>(family) << ", seed " << seed
                                        << ", pieces up to " << max_piece);
        EXPECT_EQ(got.messages, want.messages);
        expect_same_records_but_held_back(got.records, want.records, parser.records_held());
        EXPECT_EQ(bytes(parser.buffer().begin(), parser.buffer().end()), reference.buffer());
        EXPECT_EQ(parser.expected_length(), reference.expected_length());
        exercised_crc_failures += std::count_if(got.records.begin(), got.records.end(), [](const auto& r) {
          return std::get<2>(r) == "CRC verification failed";
        });
        delivered += got.messages.size();
      }
    }
  }
  EXPECT_GT(exercised_crc_failures, 500u);
  EXPECT_GT(delivered, 100u);
}

TEST_F(FrameParser, RecordsShowAtMostAHeaderOfDeviceBytes) {
  // A fake header claiming the longest frame, then bytes to fill it: the CRC record is bounded.
  bytes fake = hex("4B 52 56 4E 02 0B FF FF");
  fake.resize(11 + 0xFFFF + 2, 0x11);
  feed(fake);
  const auto crc = logs.matching("CRC16 verification failed");
  ASSERT_EQ(crc.size(), 1u);
  const std::string shown = "[4b, 52, 56, 4e, 02, 0b, ff, ff, 11, 11, 11";
  EXPECT_TRUE(crc[0].ends_with(", expected_length: 65548, buffer: " + shown + ", ... (65548 bytes)]")) << crc[0];
  for (const auto& m : logs.messages()) EXPECT_LT(m.size(), 500u) << m.substr(0, 100);
}

}  // namespace

namespace {

// ---- what the queue keeps, and how many records damaged input gets --------------------------------

TEST(MessageParserQueue, MessagesReadByEveryReaderAreNotKeptByTheQueue) {
  // The parser's own first subscription is never read: it must not keep messages alive, also in
  // a copy of the parser (a TCP feed holds one).
  MessageParser p("d", MsgType::Halvard);
  MessageParser copy(p);
  auto sub = p.subscribe();
  copy.receive_data(mcu_frame(1));
  p.receive_data(mcu_frame(2));
  for (std::uint32_t id : {1u, 2u}) {
    auto r = sub.try_recv();
    ASSERT_EQ(r.status, tevo::rt::recv_status::item);
    EXPECT_EQ(std::get<pb::MainApp>(r.item->message.msg).msg_id, id);
    EXPECT_EQ(r.item.use_count(), 1);
  }
}

std::size_t problem_count(const log_capture& logs) { return problems(logs).size(); }

TEST(MessageParserBudget, AFewDamagedFramesGetEveryRecord) {
  log_capture logs;
  MessageParser p("d", MsgType::Halvard);
  bytes bad = mcu_frame(5);
  bad.back() ^= 1;
  for (int i = 0; i < 30; ++i) p.receive_data(cat({bad, mcu_frame(6)}));
  EXPECT_EQ(logs.matching("CRC16 verification failed").size(), 30u);
  EXPECT_EQ(logs.matching("CRC verification failed").size(), 30u);
  EXPECT_TRUE(logs.matching("Suppressed ").empty());
  EXPECT_EQ(p.records_held(), 0u);
}

TEST(MessageParserBudget, WhatIsHeldBackIsSummarisedWhenTheParserGoes) {
  // Two records per bad frame: a damaged checksum, or a payload that does not decode (whose first
  // record is on the decoding's own logger: it shares the parser's budget).
  bytes bad_crc = mcu_frame(5);
  bad_crc.back() ^= 1;
  const bytes undecodable = frame_of(MsgType::Halvard, hex("00"), 0, 2);
  for (const bytes& bad : {bad_crc, undecodable}) {
    log_capture logs;
    bytes burst;
    for (int i = 0; i < 300; ++i) burst.insert(burst.end(), bad.begin(), bad.end());
    {
      MessageParser p("d", MsgType::Halvard);
      p.receive_data(burst);
      MessageParser moved(std::move(p));  // the count moves along: one summary
    }
    const auto summaries = logs.matching("Suppressed ");
    std::uint64_t summarised = 0;
    for (const auto& s : summaries) summarised += std::stoull(s.substr(11));
    const std::size_t delivered = problems(logs).size() - summaries.size();
    EXPECT_GE(delivered, 100u);
    EXPECT_EQ(delivered + summarised, 600u);
    EXPECT_EQ(summaries.size(), delivered / 100);
    for (const auto& r : logs.records())
      if (r.message.starts_with("Suppressed ")) {
        EXPECT_EQ(r.target, parser_target);
        EXPECT_EQ(r.file, "src/proto/msg_parser.cpp");
      }
  }
}

TEST(MessageParserBudget, AFloodOfFakeHeadersIsSummarisedNotLogged) {
  log_capture logs;
  MessageParser p("d", MsgType::Halvard);
  const bytes fake = hex("4B 52 56 4E 02 0B FF FF");
  bytes flood;
  while (flood.size() < 2 * 1024 * 1024) flood.insert(flood.end(), fake.begin(), fake.end());
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < flood.size(); at += 65536)
    p.receive_data(std::span(flood).subspan(at, std::min<std::size_t>(65536, flood.size() - at)));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // About 2 x 250,000 records were due; at most 100 a second (and one summary a second) went on.
  const std::size_t periods = static_cast<std::size_t>(seconds) + 1;
  EXPECT_LE(problem_count(logs), periods * 101);
  EXPECT_GT(p.records_held(), 0u);

  // Once its second is over, the next data brings the summary of what was held back.
  const auto during = logs.matching("Suppressed ");  // the flood may have lasted several seconds
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  logs.clear();
  p.receive_data(bytes{0});
  const auto summary = logs.matching("Suppressed ");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(p.records_held(), 0u);
  const std::uint64_t held = std::stoull(summary[0].substr(11));
  EXPECT_GT(held, 0u);
  EXPECT_EQ(summary[0], "Suppressed " + std::to_string(held) +
                            " error and warning records (at most 100 a second are logged)");
  EXPECT_EQ(problems(logs), summary);
  // Together the summaries account for nearly all of the ~500,000 records due.
  std::uint64_t held_in_all = held;
  for (const auto& text : during) held_in_all += std::stoull(text.substr(11));
  EXPECT_GT(held_in_all, 400000u);
  for (const auto& r : logs.records())
    if (r.lvl == level::warning) {
      EXPECT_EQ(r.target, parser_target);
    }
}

}  // namespace
