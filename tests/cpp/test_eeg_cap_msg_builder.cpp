/*
 * Exercises the EEG cap message layer from payload bytes to frames and back. It covers decoding
 * picked by source and destination module numbers, the shared request-id counter, encoders that
 * write a JSON info record and wrap the payload in a frame, the request constructors, and
 * conversion of raw sample blocks to microvolts. Several tests store a known value into the global
 * NEXT_MSG_ID first, because take_msg_id, the with_next_id encoders and build_lead_off_frames all
 * advance that one counter. log_capture gathers the records written while it lives, so each test
 * scopes it to the calls it inspects. Frames are fed back through MessageParser to show they
 * decode to the request sent.
 */
#include "proto/eeg_cap/msg_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "frame_fixtures.hpp"
#include "proto/msg_parser.hpp"
#include "proto/wire.hpp"
#include "proto_fixtures.hpp"
#include "support/log_capture.hpp"

namespace {

using tevo::log::level;
using tevo::proto::DeviceMessage;
using tevo::proto::MessageParser;
using tevo::proto::MsgType;
using tevo::test::hex;
using tevo::test::log_capture;
using tevo::test::to_hex;
namespace ec = tevo::proto::eeg_cap;
namespace pb = tevo::eeg_cap_proto;
namespace req = tevo::proto::eeg_cap::request;

using bytes = std::vector<std::uint8_t>;

// Decoding records carry the module target; request-encoding records carry the nested builder
// target.
constexpr std::string_view decode_target = "tevo_proto_sdk::proto::eeg_cap::msg_builder";
constexpr std::string_view request_target = "tevo_proto_sdk::proto::eeg_cap::msg_builder::eeg_cap_msg_builder";

// Renders a success as its debug text and a failure as its error text, so one starts_with check
// covers both outcomes in the pair table.
std::string outcome(const tevo::result<DeviceMessage, tevo::proto::ParseError>& r) {
  return r ? tevo::proto::debug_text(*r) : tevo::proto::to_string(r.error());
}

// ---- payload decoding --------------------------------------------------------------------------

TEST(ParseMessage, SourceAndDestinationPairs) {
  // Field 1 set to 5, which every accepted direction reports as msg_id 5.
  const bytes id5 = hex("08 05");
  struct Case {
    std::uint8_t source, destination;
    const char* variant;  // or the error text
  };
  // Four pairs are accepted, each one leg between the App (2) and the BLE (1) or MCU (0) module.
  // Any other destination with the App as source, and any other source with the App as
  // destination, each give their own variant. Every remaining pair gives InvalidModule with both
  // numbers.
  const Case cases[] = {
      {2, 1, "App2Ble"},
      {2, 0, "App2Mcu"},
      {1, 2, "Ble2App"},
      {0, 2, "Mcu2App"},
      {2, 2, "InvalidDestinationModule(Halvard, 2)"},
      {2, 7, "InvalidDestinationModule(Halvard, 7)"},
      {3, 2, "InvalidSourceModule(Halvard, 3)"},
      {1, 0, "InvalidModule(Halvard, 1, 0)"},
      {0, 0, "InvalidModule(Halvard, 0, 0)"},
      {9, 200, "InvalidModule(Halvard, 9, 200)"},
  };
  for (const Case& c : cases) {
    log_capture logs;
    auto r = ec::parse_message(c.source, c.destination, id5);
    EXPECT_TRUE(outcome(r).starts_with(c.variant)) << outcome(r);
    if (r) {
      EXPECT_TRUE(outcome(r).find("msg_id: 5") != std::string::npos) << outcome(r);
    }
    // A refused pair is turned away before any decoding, so no error record appears even though
    // the payload itself is valid.
    EXPECT_TRUE(logs.messages(level::error).empty()) << "no decode is tried for a refused pair";
    auto recs = logs.records();
    ASSERT_FALSE(recs.empty());
    // The first record is a trace of the inputs in which the payload shows only as its length.
    EXPECT_EQ(recs[0].lvl, level::trace);
    EXPECT_EQ(recs[0].target, decode_target);
    EXPECT_EQ(recs[0].message, "parse_message: " + std::to_string(c.source) + ", " +
                                   std::to_string(c.destination) + ", [... (2 bytes)]");
  }
}

TEST(ParseMessage, DecodedContent) {
  // An empty payload is a valid message with every field at its default, here MainApp for the
  // MCU-to-App direction.
  auto empty = ec::parse_message(0, 2, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DeviceMessage{pb::MainApp{}});

  auto to_ble = ec::parse_message(2, 1, hex("08 05"));
  ASSERT_TRUE(to_ble);
  pb::AppBle expected;
  expected.msg_id = 5;
  EXPECT_EQ(*to_ble, DeviceMessage{expected});

  log_capture logs;
  // This entry point takes only the source and fixes the App as destination; source 1 yields the
  // Ble2App kind.
  auto to_app = ec::parse_message_to_app(1, hex("08 05"));
  ASSERT_TRUE(to_app);
  EXPECT_EQ(to_app->kind(), tevo::proto::DeviceMessageKind::Ble2App);
  // The App branch alone: no "parse_message: " record, and the App as a source is a bad source.
  EXPECT_EQ(outcome(ec::parse_message_to_app(2, hex("08 05"))), "InvalidSourceModule(Halvard, 2)");
  // Neither the accepted nor the refused call above leaves any record, unlike parse_message's
  // trace.
  EXPECT_TRUE(logs.records().empty());
}

TEST(ParseMessage, DecodeFailureNamesTheTypeAndPayloadLength) {
  // One case per accepted pair, naming the generated type that pair decodes into, which the error
  // record must spell out in full.
  const std::pair<std::pair<std::uint8_t, std::uint8_t>, const char*> cases[] = {
      {{2, 1}, "AppBle"}, {{2, 0}, "AppMain"}, {{1, 2}, "BleApp"}, {{0, 2}, "MainApp"}};
  for (auto [modules, type] : cases) {
    log_capture logs;
    // A single zero byte is an invalid protobuf tag, so decoding fails the same way in every
    // direction.
    auto r = ec::parse_message(modules.first, modules.second, hex("00"));
    ASSERT_FALSE(r);
    EXPECT_EQ(tevo::proto::to_string(r.error()),
              "DecodingError(DecodeError { description: \"invalid tag value: 0\", stack: [] })");
    auto errors = logs.messages(level::error);
    const std::string path = std::string("tevo_proto_sdk::generated::eeg_cap_proto::") + type;
    // Exactly one error record, showing the payload only by its length, as the trace does.
    EXPECT_EQ(errors, std::vector<std::string>{"Decoding error for type " + path + ": [... (1 bytes)]"});
  }
}

// ---- request ids -------------------------------------------------------------------------------

TEST(NextMsgId, TakesTheValueBeforeTheIncrementAndWraps) {
  // Starts two below the top of the 32-bit range, so the sequence crosses the wrap: 4294967294,
  // 4294967295, 0, 1, leaving 2 stored. Each take returns the value before its increment.
  ec::NEXT_MSG_ID.store(4294967294u);
  EXPECT_EQ(ec::take_msg_id(), 4294967294u);
  EXPECT_EQ(ec::take_msg_id(), 4294967295u);
  EXPECT_EQ(ec::take_msg_id(), 0u);
  EXPECT_EQ(ec::take_msg_id(), 1u);
  EXPECT_EQ(ec::NEXT_MSG_ID.load(), 2u);
}

TEST(NextMsgId, ConcurrentTakersGetDistinctIds) {
  ec::NEXT_MSG_ID.store(1);
  constexpr int threads = 4, each = 10000;
  std::vector<std::vector<std::uint32_t>> taken(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) taken[t].push_back(ec::take_msg_id());
    });
  for (auto& th : pool) th.join();
  std::set<std::uint32_t> all;
  for (auto& v : taken) all.insert(v.begin(), v.end());
  // With 4 threads taking 10000 each from 1, the set must hold exactly the ids 1 to 40000, so none
  // was handed out twice or skipped.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * each));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(threads * each));
}

// ---- encoders ----------------------------------------------------------------------------------

TEST(Encoders, AppToMcuLogsJsonAndFrames) {
  // An id of 0 is the protobuf default, so it drops out of both the JSON, which renders as {}, and
  // the payload, which leaves the second frame shorter.
  const std::pair<std::uint32_t, std::pair<const char*, const char*>> cases[] = {
      {1, {"encode_app_to_mcu: {\"msgId\":1}", "4b 52 56 4e 02 0b 02 00 02 00 00 08 01 66 dc"}},
      {0, {"encode_app_to_mcu: {}", "4b 52 56 4e 02 0b 00 00 02 00 00"}},
  };
  for (auto [id, expected] : cases) {
    log_capture logs;
    pb::AppMain m;
    m.msg_id = id;
    auto r = ec::encode_app_to_mcu(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_id, id);
    // Only a prefix of the frame is compared; any bytes after the listed ones go unchecked.
    EXPECT_TRUE(to_hex(r->frame).starts_with(expected.second)) << to_hex(r->frame);
    auto info = logs.records();
    auto it = std::find_if(info.begin(), info.end(), [](auto& rec) { return rec.lvl == level::info; });
    ASSERT_NE(it, info.end());
    EXPECT_EQ(it->message, expected.first);
    EXPECT_EQ(it->target, request_target);
    // The record also carries its source location, which must be the builder's own file.
    EXPECT_EQ(it->file, "src/proto/eeg_cap/msg_builder.cpp");
  }
}

TEST(Encoders, AppToBleFramesForTheBleModule) {
  log_capture logs;
  pb::AppBle m;
  m.msg_id = 7;
  m.wifi_status_req = pb::BoolValue{true};
  auto r = ec::encode_app_to_ble(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg_id, 7u);
  // Bytes 8 and 9 hold 2 and 1, the same App-to-BLE module pair that parse_message accepts as
  // App2Ble.
  EXPECT_EQ(r->frame[8], 0x02);
  EXPECT_EQ(r->frame[9], 0x01);
  EXPECT_EQ(logs.messages(level::info),
            std::vector<std::string>{"encode_app_to_ble: {\"msgId\":7,\"wifiStatusReq\":{\"value\":true}}"});
}

TEST(Encoders, WifiPasswordIsMaskedInTheRecordOnly) {
  log_capture logs;
  auto r = ec::encode_app_to_ble(req::set_wifi_config(3, true, pb::Security::SecurityWpa2MixedPsk, "lab", "hunter2"));
  ASSERT_TRUE(r);
  // The record replaces the password with a fixed run of asterisks, and the loop below checks
  // every captured message for the clear text.
  EXPECT_EQ(logs.messages(level::info),
            std::vector<std::string>{"encode_app_to_ble: {\"msgId\":3,\"wifiConfig\":{\"band40mhz\":{\"value\":1},"
                                     "\"wpaConfig\":{\"security\":\"SECURITY_WPA2_MIXED_PSK\",\"ssid\":\"lab\","
                                     "\"password\":\"******\"}}}"});
  for (const auto& msg : logs.messages()) EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;

  // The frame carries the password unchanged: a parser gets it back.
  MessageParser parser("d", MsgType::Halvard);
  tevo::test::queue_reader reader(parser);
  parser.receive_data(r->frame);
  auto items = reader.take();
  ASSERT_EQ(items.size(), 1u);
  const auto& ble = std::get<pb::AppBle>(items[0].message.msg);
  EXPECT_EQ(ble.wifi_config->wpa_config->password, "hunter2");
}

TEST(Encoders, UnnamedEnumNumberStillFramesWithoutARecord) {
  log_capture logs;
  // An IMU rate number with no named member still encodes and frames, but no info record is
  // written for it.
  auto r = ec::encode_app_to_mcu(req::set_imu_config(4, static_cast<pb::ImuSr>(9)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(logs.messages(level::info).empty());
  // Drops 11 leading bytes and 2 trailing ones to reach the payload, then decodes it as App-to-MCU
  // to show that the number 9 survives.
  auto back = ec::parse_message(2, 0, std::span(r->frame).subspan(11, r->frame.size() - 13));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<pb::AppMain>(back->msg).imu->config->freq, static_cast<pb::ImuSr>(9));
}

TEST(Encoders, OversizedRequestIsRefused) {
  // A 70000-character model pushes the payload past 65535 bytes, so encoding is refused and the
  // error reports the length reached.
  auto r = ec::encode_app_to_ble(req::set_ble_device_info(1, std::string(70000, 'm'), "sn"));
  ASSERT_FALSE(r);
  EXPECT_GT(r.error().payload_len, 65535u);
}

TEST(Encoders, NextIdIsTakenOnlyByARequestThatGoesOut) {
  log_capture logs;
  ec::NEXT_MSG_ID.store(41);
  // The counter advances only when encoding succeeds: a refused request leaves it at 41 and writes
  // no record.
  auto refused = ec::encode_app_to_ble_with_next_id(req::set_ble_device_info(0, std::string(70000, 'm'), "sn"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(ec::NEXT_MSG_ID.load(), 41u);
  EXPECT_TRUE(logs.messages(level::info).empty());
  auto sent = ec::encode_app_to_ble_with_next_id(req::get_wifi_status(0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->msg_id, 41u);
  EXPECT_EQ(ec::NEXT_MSG_ID.load(), 42u);
  EXPECT_EQ(logs.messages(level::info),
            std::vector<std::string>{"encode_app_to_ble: {\"msgId\":41,\"wifiStatusReq\":{\"value\":true}}"});
  // The counter wraps; the frame carries the id it completes with.
  ec::NEXT_MSG_ID.store(0xFFFFFFFFu);
  auto last = ec::encode_app_to_ble_with_next_id(req::get_wifi_config(0));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->msg_id, 0xFFFFFFFFu);
  EXPECT_EQ(ec::NEXT_MSG_ID.load(), 0u);
  // The frame must equal one built directly with 0xFFFFFFFF, so the id in the frame is the one
  // taken.
  EXPECT_EQ(last->frame, ec::encode_app_to_ble(req::get_wifi_config(0xFFFFFFFFu))->frame);
}

// Requests racing with other takers of the counter: every id is used once, by the frame it names.
TEST(Encoders, NextIdsStayUniqueUnderContention) {
  // Four encoder threads and four plain takers share the counter from 1, so after sorting, the
  // 4000 ids must be exactly 1 to 4000.
  ec::NEXT_MSG_ID.store(1);
  constexpr int threads = 4, each = 500;
  std::vector<std::vector<std::uint32_t>> ids(2 * threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        auto r = ec::encode_app_to_ble_with_next_id(req::get_wifi_status(0));
        ASSERT_TRUE(r);
        // Rebuilding the frame from the returned id must give the same bytes, so the id reported
        // and the id encoded are the same take.
        EXPECT_EQ(r->frame, ec::encode_app_to_ble(req::get_wifi_status(r->msg_id))->frame);
        ids[t].push_back(r->msg_id);
      }
    });
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) ids[threads + t].push_back(ec::take_msg_id());
    });
  }
  for (auto& th : pool) th.join();
  std::vector<std::uint32_t> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{2 * threads * each});
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

TEST(Encoders, BuilderIsCreatedOnce) {
  std::vector<const tevo::proto::MessageBuilder*> seen(8);
  std::vector<std::thread> pool;
  // Eight threads fetch the builder at once, and all must get the same address.
  for (std::size_t i = 0; i < seen.size(); ++i) pool.emplace_back([&, i] { seen[i] = &ec::EEG_CAP_MESSAGE_BUILDER(); });
  for (auto& t : pool) t.join();
  for (auto* b : seen) EXPECT_EQ(b, seen[0]);
  EXPECT_EQ(seen[0]->builder_type(), MsgType::Halvard);
}

TEST(Encoders, LeadOffFramePair) {
  // From 1 the pair takes ids 1 and 2: a stop request, then the lead-off request. The returned
  // msg_id is the second, and the counter is left at 3.
  ec::NEXT_MSG_ID.store(1);
  log_capture logs;
  auto r = ec::build_lead_off_frames(pb::Chip::Chip1, pb::AcFreq::Ac31p2hz, pb::Current::Cur6nA);
  EXPECT_EQ(r.msg_id, 2u);
  EXPECT_EQ(ec::NEXT_MSG_ID.load(), 3u);
  EXPECT_EQ(logs.messages(level::info),
            (std::vector<std::string>{
                "encode_app_to_mcu: {\"msgId\":1,\"eeg\":{\"enable\":{}}}",
                "encode_app_to_mcu: {\"msgId\":2,\"eeg\":{\"leadOff\":{\"chip\":\"CHIP_1\",\"acFreq\":\"AC_31P2HZ\","
                "\"current\":\"CUR_6nA\",\"gain\":\"EEG_GAIN_1\"},\"enable\":{\"value\":true},\"mode\":\"EEG_MODE_"
                "LEAD_OFF\"}}"}));

  // A family 11 parser splits the pair into the two requests, stop first.
  MessageParser parser("d", MsgType::Halvard);
  tevo::test::queue_reader reader(parser);
  // The pair's bytes must split into exactly two complete messages, stop first, and leave nothing
  // buffered, so the frame holds two back-to-back requests and no extra bytes.
  parser.receive_data(r.frame);
  auto items = reader.take();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].message, DeviceMessage{req::stop_eeg_stream(1)});
  EXPECT_EQ(items[1].message,
            DeviceMessage{req::lead_off(2, pb::Chip::Chip1, pb::AcFreq::Ac31p2hz, pb::Current::Cur6nA)});
  EXPECT_TRUE(parser.buffer().empty());
}

// ---- request messages --------------------------------------------------------------------------

TEST(Requests, JsonOfEachCommand) {
  using pb::AppBle;
  using pb::AppMain;
  // Fields at their defaults are left out of the JSON, so a stop request shows enable as {}, and
  // an open-security config with an empty password has no password key.
  auto json = [](const auto& m) { return tevo::proto::to_json(m).value(); };
  // device_info and get_ble_device_info render to the same JSON text.
  const std::pair<std::string, std::string> cases[] = {
      {json(req::device_info(1)), R"({"msgId":1,"deviceInfoReq":{"value":true}})"},
      {json(req::start_eeg_stream(1)), R"({"msgId":1,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}})"},
      {json(req::stop_eeg_stream(1)), R"({"msgId":1,"eeg":{"enable":{}}})"},
      {json(req::get_eeg_config(1)),
       R"({"msgId":1,"eeg":{"configReq":{"value":true},"leadOffReq":{"value":true},"modeReq":{"value":true}}})"},
      {json(req::set_eeg_config(1, pb::EegSr::EegSr500hz, pb::EegGain::EegGain24, pb::EegSignal::Normal)),
       R"({"msgId":1,"eeg":{"config":{"freq":"EEG_SR_500Hz","gain":"EEG_GAIN_24","source":"NORMAL"},"enable":{}}})"},
      {json(req::start_imu_stream(1)), R"({"msgId":1,"imu":{"enable":{"value":true}}})"},
      {json(req::stop_imu_stream(1)), R"({"msgId":1,"imu":{"enable":{}}})"},
      {json(req::get_imu_config(1)), R"({"msgId":1,"imu":{"configReq":{"value":true}}})"},
      {json(req::set_imu_config(1, pb::ImuSr::ImuSr100hz)), R"({"msgId":1,"imu":{"config":{"freq":"IMU_SR_100Hz"}}})"},
      {json(req::get_ble_device_info(1)), R"({"msgId":1,"deviceInfoReq":{"value":true}})"},
      {json(req::get_wifi_config(1)), R"({"msgId":1,"wifiConfigReq":{"value":true}})"},
      {json(req::get_wifi_status(1)), R"({"msgId":1,"wifiStatusReq":{"value":true}})"},
      {json(req::set_ble_device_info(1, "M-1", "SN-2")), R"({"msgId":1,"deviceInfo":{"model":"M-1","sn":"SN-2"}})"},
      {json(req::set_wifi_config(1, false, pb::Security::SecurityOpen, "lab", "")),
       R"({"msgId":1,"wifiConfig":{"band40mhz":{},"wpaConfig":{"security":"SECURITY_OPEN","ssid":"lab"}}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Requests, GetEegConfigWireFields) {
  // Fields 4, 5 and 8 of the EEG request, each a BoolValue true; no mode (field 7).
  EXPECT_EQ(to_hex(tevo::proto::encode(req::get_eeg_config(1))), "08 01 1a 0c 22 02 08 01 2a 02 08 01 42 02 08 01");
}

// ---- EEG samples -------------------------------------------------------------------------------

// A block whose channel k holds `value` (three bytes, most significant first) and whose leading
// words hold `status`.
bytes block_with(std::size_t channel, bytes value, std::uint8_t status = 0) {
  bytes b(ec::EEG_BLOCK_LEN, 0);
  // Groups 0, 9, 18 and 27 are leading status words. Channel k sits at group k plus one skipped
  // word for every 8 channels before it: channel 1 is group 1, channel 9 group 10 and channel 32
  // group 35.
  for (std::size_t group : {0, 9, 18, 27}) std::fill_n(b.begin() + 3 * group, 3, status);
  const std::size_t group = channel + (channel - 1) / 8;
  std::copy(value.begin(), value.end(), b.begin() + static_cast<std::ptrdiff_t>(3 * group));
  return b;
}

TEST(ParseEegData, ExactMicrovolts) {
  struct Case {
    std::int32_t gain;
    const char* bytes;
    double microvolts;
  };
  // Samples are 24-bit two's complement, most significant byte first, so ff ff ff is -1 and 80 00
  // 00 the most negative value. At gain 1 one step is 0.5364418029785156 µV. Each gain index
  // divides the full scale by its factor from the enum table, for example index 7 gives
  // -4500000/24 = -187500. Indexes outside 1 to 7 behave as index 4 (GAIN_6).
  const Case cases[] = {
      {1, "00 00 01", 0.5364418029785156},
      {1, "ff ff ff", -0.5364418029785156},
      {1, "7f ff ff", 4499999.463558197},
      {1, "80 00 00", -4500000.0},
      {4, "00 01 00", 22.88818359375},
      {7, "80 00 00", -187500.0},
      {0, "00 01 00", 22.88818359375},  // unknown gains count as gain 6
      {8, "00 01 00", 22.88818359375},
      {-3, "00 01 00", 22.88818359375},
      {2, "80 00 00", -2250000.0},
      {3, "80 00 00", -1125000.0},
      {5, "80 00 00", -562500.0},
      {6, "80 00 00", -375000.0},
  };
  for (const Case& c : cases) {
    // The first and last channels of each 8-channel run check that the skipped status words are
    // counted correctly.
    for (std::size_t channel : {1, 8, 9, 17, 25, 32}) {
      auto uv = ec::parse_eeg_data(block_with(channel, hex(c.bytes)), c.gain);
      ASSERT_EQ(uv.size(), 32u);
      for (std::size_t k = 1; k <= 32; ++k) {
        const double want = k == channel ? c.microvolts : 0.0;
        EXPECT_EQ(uv[k - 1], want) << "gain " << c.gain << " bytes " << c.bytes << " channel " << k;
      }
    }
  }
}

TEST(ParseEegData, LeadingWordsNeverReachTheOutput) {
  const bytes value = hex("12 34 56");
  // 0xA5 in every status word must leave all 32 outputs unchanged, so those words are skipped
  // rather than read as channels.
  EXPECT_EQ(ec::parse_eeg_data(block_with(9, value, 0xA5), 5), ec::parse_eeg_data(block_with(9, value, 0), 5));
}

TEST(ParseEegData, BadLengthsGiveNothingAndARecord) {
  // Each listed length, including a double-size 216, is refused with an empty result and exactly
  // one error record that names the length.
  for (std::size_t len : {0, 3, 105, 107, 109, 111, 216}) {
    log_capture logs;
    EXPECT_TRUE(ec::parse_eeg_data(bytes(len, 1), 1).empty());
    auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u) << len;
    EXPECT_EQ(recs[0].lvl, level::error);
    EXPECT_EQ(recs[0].target, decode_target);
    EXPECT_EQ(recs[0].message, "Invalid data length: " + std::to_string(len));
  }
}

TEST(ParseEegData, AppendingFormKeepsEarlierValues) {
  std::vector<double> out{1.5};
  // The appending form adds its 32 values after the existing contents and returns true, so channel
  // 32 lands at index 32, behind the earlier 1.5.
  EXPECT_TRUE(ec::parse_eeg_data(block_with(32, hex("00 00 01")), 1, out));
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(out[0], 1.5);
  EXPECT_EQ(out[32], 0.5364418029785156);
  // On a bad length it returns false and appends nothing.
  EXPECT_FALSE(ec::parse_eeg_data(bytes(5), 1, out));
  EXPECT_EQ(out.size(), 33u);
}

}  // namespace
