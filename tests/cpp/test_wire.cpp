/*
 * Checks the generated protobuf codec for the EEG cap messages against hand-written wire bytes,
 * covering encoding, round trips, tolerant decoding and each decode failure. Bytes are built and
 * printed as spaced lowercase hex by the fixture helpers, and every decode is checked either for
 * the expected message value or for a DecodeError. A DecodeError pairs a description with a stack
 * of (message, field) pairs listed innermost first. The nesting tests pin down a depth budget that
 * group fields and sub-messages draw from together. The last tests fix the exact debug text of an
 * error and its use as a log piece.
 */
#include "proto/wire.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "generated/eeg_cap_proto.hpp"
#include "log/log.hpp"
#include "proto/debug_text.hpp"
#include "proto_fixtures.hpp"

namespace {

using namespace tevo::eeg_cap_proto;
using tevo::proto::DecodeError;
using tevo::test::cat;
using tevo::test::hex;
using tevo::test::repeat;
using tevo::test::to_hex;

// Encodes with the generic template and checks that encoded_len agrees.
template <class M>
std::string encoded(const M& m) {
  auto bytes = tevo::proto::encode(m);
  // A mismatch here is reported, but the hex is still returned, so the caller's comparison of the
  // bytes runs as well.
  EXPECT_EQ(tevo::proto::encoded_len(m), bytes.size());
  return to_hex(bytes);
}

// ---- encoding ----------------------------------------------------------------------------------

TEST(WireEncode, WorkedExamples) {
  struct Case {
    const char* what;
    std::function<std::string()> encode;
    const char* expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Keys follow the standard protobuf layout, field number shifted left by three OR'd with the
  // wire type. For example, 0x08 is field 1 as a varint, 0x1a is field 3 length-delimited, and
  // 0x32 is field 6 length-delimited.
  const Case cases[] = {
      {"default message writes nothing", [] { return encoded(AppMain{}); }, ""},
      {"stop request: enable present with value false",
       [] {
         AppMain m;
         m.msg_id = 1;
         // A present BoolValue holding false is still written, as field 6 with an empty body ("32
         // 00"); only its inner false is left out.
         m.eeg.emplace().enable = BoolValue{false};
         return encoded(m);
       },
       "08 01 1a 02 32 00"},
      {"start request",
       [] {
         AppMain m;
         m.msg_id = 1;
         m.eeg.emplace().enable = BoolValue{true};
         // Mode adds "38 01" (field 7 varint 1), and the enable body grows to "08 01", so the eeg
         // length becomes 6.
         m.eeg->mode = EegMode::Normal;
         return encoded(m);
       },
       "08 01 1a 06 32 02 08 01 38 01"},
      {"negative enum takes ten bytes",
       [] { return encoded(EegConfig{static_cast<EegSr>(-1), {}, {}}); },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"unlisted enum number is written as is",
       [] { return encoded(EegConfig{static_cast<EegSr>(9), {}, {}}); }, "08 09"},
      {"-0.0 is left out, NaN is written",
       [nan] { return encoded(Xyz{-0.0f, 1.0f, nan}); }, "15 00 00 80 3f 1d 00 00 c0 7f"},
      {"largest uint32 takes five bytes", [] { return encoded(UInt32Value{0xffffffffu}); },
       "08 ff ff ff ff 0f"},
      {"wrapper with value 0 is still present",
       [] {
         WiFiConfig w;
         // A present wrapper with value 0 is written as field 1 with length 0; an absent one is
         // not written at all.
         w.band_40mhz = UInt32Value{0};
         return encoded(w);
       },
       "0a 00"},
      {"absent wrapper writes nothing", [] { return encoded(WiFiConfig{}); }, ""},
      {"present empty OtaData has an empty body",
       [] {
         OtaConfig o;
         // emplace makes the optional present with default contents, which is encoded as the key
         // followed by length 0.
         o.ota_data.emplace();
         return encoded(o);
       },
       "12 00"},
      {"empty mac writes no field 3", [] { return encoded(DeviceInfoConfig{"m", "", {}}); },
       "0a 01 6d"},
      {"strings and bytes carry their length",
       [] { return encoded(DeviceInfo{"ab", "", {0xff, 0x00}, "", "\xc3\xa9"}); },
       "0a 02 61 62 1a 02 ff 00 2a 02 c3 a9"},
      {"bool false is left out, true is one byte",
       [] { return encoded(OtaData{0, {}, true}) + "|" + encoded(OtaData{}); }, "18 01|"},
      {"fields in number order, ImuValue starts at 2",
       [] { return encoded(ImuValue{0.5f, 0.0f, 0.0f, ImuType::CalibratedData}); },
       "15 00 00 00 3f 28 02"},
  };
  // Each case returns its hex string, so a failure prints the encoded bytes beside the case label.
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.expected) << c.what;
}

TEST(WireEncode, EncodeAppendsToExistingBytes) {
  std::vector<std::uint8_t> out{0xaa};
  AppBle m;
  m.msg_id = 5;
  // The two-argument encode appends after the existing 0xaa rather than clearing the vector.
  tevo::proto::encode(m, out);
  EXPECT_EQ(to_hex(out), "aa 08 05");
}

TEST(WireEncode, LongSubMessageLengthTakesSeveralBytes) {
  EegSample s;
  // 200 bytes of data make a length that needs a two-byte varint. 200 is 0x48 with the
  // continuation bit set (0xc8), followed by 200 >> 7 = 1.
  s.data.assign(200, 0x11);
  auto bytes = tevo::proto::encode(s);
  ASSERT_EQ(bytes.size(), 1u + 2u + 200u);
  EXPECT_EQ(to_hex({bytes.begin(), bytes.begin() + 3}), "12 c8 01");
}

// ---- round trips -------------------------------------------------------------------------------

template <class M>
void expect_round_trip(const M& m) {
  auto bytes = tevo::proto::encode(m);
  auto back = tevo::proto::decode<M>(bytes);
  ASSERT_TRUE(back.has_value()) << tevo::proto::debug_text(back.error());
  EXPECT_EQ(*back, m);
  // Re-encoding the decoded value must give identical bytes, so decode followed by encode is
  // byte-stable and not merely equal by operator==.
  EXPECT_EQ(tevo::proto::encode(*back), bytes);
}

TEST(WireRoundTrip, EveryFieldOfEveryTopLevelMessage) {
  expect_round_trip(tevo::test::full_app_main());
  expect_round_trip(tevo::test::full_main_app());
  expect_round_trip(tevo::test::full_app_ble());
  expect_round_trip(tevo::test::full_ble_app());
  expect_round_trip(tevo::test::eeg_data_message());
  expect_round_trip(tevo::test::imu_data_message());
}

TEST(WireRoundTrip, NaNKeepsItsBits) {
  // A NaN with an unusual mantissa; the test checks that all 32 bits survive, so the codec has to
  // copy the bit pattern as it is.
  const float odd_nan = std::bit_cast<float>(0x7fa00001u);
  auto back = tevo::proto::decode<Xyz>(tevo::proto::encode(Xyz{odd_nan, 0, 0}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(back->x), 0x7fa00001u);
}

// ---- decoding: success -------------------------------------------------------------------------

TEST(WireDecode, EmptyPayloadGivesTheDefaultOfEachTopLevelMessage) {
  // An empty buffer is a valid encoding of each top-level message and decodes to its default
  // value.
  EXPECT_EQ(tevo::proto::decode<AppMain>({}).value(), AppMain{});
  EXPECT_EQ(tevo::proto::decode<MainApp>({}).value(), MainApp{});
  EXPECT_EQ(tevo::proto::decode<AppBle>({}).value(), AppBle{});
  EXPECT_EQ(tevo::proto::decode<BleApp>({}).value(), BleApp{});
}

TEST(WireDecode, AcceptedForms) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::function<AppMain()> expected;
  };
  auto stop = [] {
    AppMain m;
    m.msg_id = 1;
    m.eeg.emplace().enable = BoolValue{false};
    return m;
  };
  auto id = [](std::uint32_t v) {
    AppMain m;
    m.msg_id = v;
    return m;
  };
  // Decoding follows the usual protobuf rules. Unknown fields of any wire type, including nested
  // groups, are skipped, and a repeated scalar keeps its last value. Varints are read to full 64
  // bits and then cut to 32: "81 80 80 80 70" is 1 plus 0x70 << 28, and only bits at 32 and above
  // are set by the second term, so msg_id is 1.
  const Case cases[] = {
      {"unknown field 2 as varint", hex("08 01 10 07 1a 02 32 00"), stop},
      {"unknown field 2 length-delimited", hex("08 01 12 03 aa bb cc 1a 02 32 00"), stop},
      {"unknown fixed-width fields", hex("11 01 02 03 04 05 06 07 08 08 01 15 01 02 03 04 1a 02 32 00"),
       stop},
      {"unknown group with nested group and fields",
       hex("13 08 05 1b 12 01 aa 1c 14 08 01 1a 02 32 00"), stop},
      {"unknown field 1 inside EegAcqRequest", hex("08 01 1a 04 08 09 32 00"), stop},
      {"unknown fields with high field numbers", hex("08 01 f8 ff ff ff 0f 00 1a 02 32 00"), stop},
      {"last scalar wins", hex("08 05 08 07 08 01 1a 02 32 00"), stop},
      {"non-canonical varint", hex("08 81 00"), [id] { return id(1); }},
      {"uint32 keeps the low 32 bits", hex("08 81 80 80 80 70"), [id] { return id(1); }},
      {"ten-byte varint with top bit", hex("08 ff ff ff ff ff ff ff ff ff 01"),
       [id] { return id(0xffffffffu); }},
      {"bool true from any non-zero varint", hex("32 02 08 02"),
       [] {
         AppMain m;
         // The value byte 02 sets this bool: any non-zero varint decodes as true.
         m.device_info_req = BoolValue{true};
         return m;
       }},
      {"sub-message sent twice merges field by field", hex("1a 04 12 02 08 01 1a 04 12 02 18 02 1a 02 38 01"),
       [] {
         AppMain m;
         // The first eeg carries config.freq and the second carries config.source and mode.
         // Because a repeated sub-message merges field by field, all three end up in one
         // EegAcqRequest.
         m.eeg.emplace().config = EegConfig{EegSr::EegSr250hz, {}, EegSignal::Shorted};
         m.eeg->mode = EegMode::Normal;
         return m;
       }},
      {"later scalar inside a merged sub-message overwrites", hex("1a 04 12 02 08 01 1a 04 12 02 08 03"),
       [] {
         AppMain m;
         // Both eeg occurrences set config.freq, and the later value (3) overwrites the earlier
         // one (1) inside the merged config.
         m.eeg.emplace().config = EegConfig{EegSr::EegSr1000hz, {}, {}};
         return m;
       }},
  };
  for (const auto& c : cases) {
    auto r = tevo::proto::decode<AppMain>(c.bytes);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << tevo::proto::debug_text(r.error());
    EXPECT_EQ(*r, c.expected()) << c.what;
  }
}

TEST(WireDecode, EnumNumbersOutsideTheTableAreKept) {
  // Field 3 is "80 80 80 80 08", which is 8 << 28 = 0x80000000; read as int32 that is the minimum.
  // Out-of-table numbers 9 and -1 are likewise kept unchanged.
  auto r = tevo::proto::decode<EegConfig>(hex("08 09 10 ff ff ff ff ff ff ff ff ff 01 18 80 80 80 80 08"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(static_cast<int>(r->freq), 9);
  EXPECT_EQ(static_cast<int>(r->gain), -1);
  EXPECT_EQ(static_cast<int>(r->source), std::numeric_limits<std::int32_t>::min());
}

TEST(WireDecode, MainAppEegSentTwiceHoldsConfigAndData) {
  // eeg { config { freq: 1 } } then eeg { data { sample_1 { timestamp: 5 } } }
  auto r = tevo::proto::decode<MainApp>(hex("08 01 1a 04 0a 02 08 01 1a 06 12 04 0a 02 08 05"));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->eeg.has_value());
  // err never appears in the bytes, so it keeps its default, the Success value.
  EXPECT_EQ(r->err, ConfigErr::ConfigErrSuccess);
  ASSERT_TRUE(r->eeg->config.has_value());
  EXPECT_EQ(r->eeg->config->freq, EegSr::EegSr250hz);
  ASSERT_TRUE(r->eeg->data.has_value());
  EXPECT_EQ(r->eeg->data->sample_1->timestamp, 5u);
  // Only sample_1 was sent; sample_2 stays absent and is not default-constructed by the merge.
  EXPECT_FALSE(r->eeg->data->sample_2.has_value());
}

TEST(WireDecode, ImuValueSkipsField1AndKeepsTheRest) {
  // ImuValue lists no field 1, so the leading fixed32 (0x0d) is skipped as unknown. Field 2 (0x15)
  // carries 0.5 and field 5 (0x28) carries type 1.
  auto r = tevo::proto::decode<ImuValue>(hex("0d 00 00 80 3f 15 00 00 00 3f 28 01"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (ImuValue{0.5f, 0.0f, 0.0f, ImuType::RawData}));
}

// ---- decoding: failures ------------------------------------------------------------------------

using stack_t = std::vector<std::pair<std::string, std::string>>;

// One expected failure; stack holds the (message, field) pairs innermost first, and it stays empty
// when no listed field is being read.
struct FailCase {
  const char* what;
  std::vector<std::uint8_t> bytes;
  std::string description;
  stack_t stack;
};

template <class M>
void expect_failures(const std::vector<FailCase>& cases) {
  // Description and stack must both match exactly, so the wording and order of the context are
  // part of what is tested.
  for (const auto& c : cases) {
    auto r = tevo::proto::decode<M>(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().description, c.description) << c.what;
    EXPECT_EQ(r.error().stack, c.stack) << c.what;
  }
}

TEST(WireDecodeError, KeysAndUnknownFields) {
  // Errors in keys or in unknown fields carry no context, since no listed field is being read.
  // "07" has tag 0 and wire type 7, and the wire type error is the one reported. "80 80 80 80 10"
  // is 2^32, just above the 32-bit key range. "13 1c" opens group 2 and closes group 3, which
  // counts as an unexpected end. A group that is never closed fails while reading the next key, as
  // an invalid varint.
  expect_failures<AppMain>({
      {"field number 0", hex("00"), "invalid tag value: 0", {}},
      {"field number 0 after a good field", hex("08 01 00 00"), "invalid tag value: 0", {}},
      {"wire type 6", hex("0e"), "invalid wire type value: 6", {}},
      {"wire type 7 wins over tag 0", hex("07"), "invalid wire type value: 7", {}},
      {"key above 32 bits", hex("80 80 80 80 10"), "invalid key value: 4294967296", {}},
      {"largest 64-bit key", hex("ff ff ff ff ff ff ff ff ff 01"), "invalid key value: 18446744073709551615",
       {}},
      {"key cut off", hex("08 01 80"), "invalid varint", {}},
      {"end group without start", hex("14"), "unexpected end group tag", {}},
      {"end group of another field", hex("13 1c"), "unexpected end group tag", {}},
      {"group never closed", hex("13 08 01"), "invalid varint", {}},
      {"unknown 64-bit field cut off", hex("11 00 00"), "buffer underflow", {}},
      {"unknown 32-bit field cut off", hex("15 00 00 00"), "buffer underflow", {}},
      {"unknown length beyond the data", hex("12 05 00"), "buffer underflow", {}},
      {"unknown varint cut off", hex("10 ff"), "invalid varint", {}},
  });
}

TEST(WireDecodeError, ListedFieldsAddTheirContextInnermostFirst) {
  // When a listed field fails, it adds its own pair and each enclosing message field adds one
  // more, innermost first. "delimited length exceeded" means a field overruns its sub-message's
  // length while still inside the buffer. "buffer underflow" means the declared length passes the
  // end of the input.
  expect_failures<AppMain>({
      {"freq arrives length-delimited", hex("1a 04 12 02 0a 00"),
       "invalid wire type: LengthDelimited (expected Varint)",
       {{"EegConfig", "freq"}, {"EegAcqRequest", "config"}, {"AppMain", "eeg"}}},
      {"listed field with EndGroup", hex("0c"), "invalid wire type: EndGroup (expected Varint)",
       {{"AppMain", "msg_id"}}},
      {"message field as varint", hex("18 01"), "invalid wire type: Varint (expected LengthDelimited)",
       {{"AppMain", "eeg"}}},
      {"message field as group", hex("1b 1c"), "invalid wire type: StartGroup (expected LengthDelimited)",
       {{"AppMain", "eeg"}}},
      {"float as varint", hex("22 04 12 02 30 00"),
       "invalid wire type: Varint (expected ThirtyTwoBit)",
       {{"ImuConfig", "acc_coefficient"}, {"ImuAcqRequest", "config"}, {"AppMain", "imu"}}},
      {"varint cut off", hex("08 80"), "invalid varint", {{"AppMain", "msg_id"}}},
      {"tenth varint byte above 1", hex("08 ff ff ff ff ff ff ff ff ff 02"), "invalid varint",
       {{"AppMain", "msg_id"}}},
      {"eleven-byte varint", hex("08 ff ff ff ff ff ff ff ff ff 81 00"), "invalid varint",
       {{"AppMain", "msg_id"}}},
      {"sub-message length past the end", hex("08 01 1a 05 32 00"), "buffer underflow", {{"AppMain", "eeg"}}},
      {"nested length past the end", hex("1a 04 12 05 08 01"), "buffer underflow",
       {{"EegAcqRequest", "config"}, {"AppMain", "eeg"}}},
      {"string length past the end", hex("2a 03 22 05 61"), "buffer underflow",
       {{"OtaConfig", "file_md5"}, {"AppMain", "ota_cfg"}}},
      {"bad key inside a sub-message adds only the enclosing pairs", hex("1a 02 12 00 1a 01 00"),
       "invalid tag value: 0", {{"AppMain", "eeg"}}},
      {"field runs past its sub-message", hex("1a 01 38 01"), "delimited length exceeded",
       {{"AppMain", "eeg"}}},
      {"unknown field runs past its sub-message", hex("1a 02 0a 05 00 00 00 00 00"),
       "delimited length exceeded", {{"AppMain", "eeg"}}},
      {"string not UTF-8", hex("2a 03 22 01 ff"), "invalid string value: data is not UTF-8 encoded",
       {{"OtaConfig", "file_md5"}, {"AppMain", "ota_cfg"}}},
  });
}

TEST(WireDecodeError, MainAppCases) {
  // The stack names fields as the tables spell them, so the escaped "r#type" appears unchanged
  // rather than as "type".
  expect_failures<MainApp>({
      {"device_info.model not UTF-8", hex("32 03 0a 01 c3"), "invalid string value: data is not UTF-8 encoded",
       {{"DeviceInfo", "model"}, {"MainApp", "device_info"}}},
      {"surrogate in a string", hex("32 05 22 03 ed a0 80"), "invalid string value: data is not UTF-8 encoded",
       {{"DeviceInfo", "hw_version"}, {"MainApp", "device_info"}}},
      {"float with 3 bytes left", hex("22 08 12 06 12 04 1d 00 00 80"), "buffer underflow",
       {{"ImuValue", "cord_y"}, {"ImuData", "accel"}, {"ImuAcqResponse", "data"}, {"MainApp", "imu"}}},
      {"type is named in its escaped form", hex("22 06 12 04 12 02 2a 00"),
       "invalid wire type: LengthDelimited (expected Varint)",
       {{"ImuValue", "r#type"}, {"ImuData", "accel"}, {"ImuAcqResponse", "data"}, {"MainApp", "imu"}}},
      {"cut inside a sample", hex("1a 08 12 06 0a 04 12 6c 01 02"), "buffer underflow",
       {{"EegSample", "data"}, {"EegData", "sample_1"}, {"EegAcqResponse", "data"}, {"MainApp", "eeg"}}},
  });
  // A failure at the top level still names the field, so the stack is never empty for a listed
  // field.
  expect_failures<Xyz>({{"float with 3 bytes left at the top", hex("0d 00 00 80"), "buffer underflow",
                         {{"Xyz", "x"}}}});
}

// Groups nested n deep, each of field number 2 (unknown in AppMain), around an optional body.
std::vector<std::uint8_t> nested_groups(int n, std::string_view body = "") {
  // 0x13 starts and 0x14 ends a group with field number 2, which AppMain does not list, so the
  // decoder skips through every level.
  return cat({repeat("13", n), hex(body), repeat("14", n)});
}

TEST(WireDecodeError, NestingBudgetBindsOnGroups) {
  // 100 empty groups fit the budget. A field inside 99 groups also fits, but inside 100 it fails,
  // so reading a field inside a group costs one more level.
  EXPECT_TRUE(tevo::proto::decode<AppMain>(nested_groups(100)).has_value());
  EXPECT_TRUE(tevo::proto::decode<AppMain>(nested_groups(99, "10 01")).has_value());
  expect_failures<AppMain>({
      {"101 groups", nested_groups(101), "recursion limit reached", {}},
      {"a field inside the 100th group", nested_groups(100, "10 01"), "recursion limit reached", {}},
      {"deep groups never closed", repeat("13", 5000), "recursion limit reached", {}},
  });
  // Inside AppMain.eeg.config two levels are spent already.
  auto in_config = [](int n) {
    // 0x23 and 0x24 start and end groups of field 4, which EegConfig does not list.
    auto groups = cat({repeat("23", n), repeat("24", n)});  // field 4: unknown in EegConfig
    // Lengths are written as a single byte, which holds only below 128. For in_config(30) the
    // groups take 60 bytes, config takes 62, and the whole message takes 64.
    auto config = cat({hex("12"), {static_cast<std::uint8_t>(groups.size())}, groups});
    return cat({hex("1a"), {static_cast<std::uint8_t>(config.size())}, config});
  };
  EXPECT_TRUE(tevo::proto::decode<AppMain>(in_config(30)).has_value());
  auto big = [](int n) {
    // Lengths above 127 need two-byte varints.
    auto groups = cat({repeat("23", n), repeat("24", n)});
    auto put_len = [](std::vector<std::uint8_t>& v, std::size_t len) {
      // A two-byte varint length, valid for 128 to 16383. For 196 (big(98)) the bytes are 0xc4
      // then 0x01.
      v.push_back(static_cast<std::uint8_t>(len | 0x80));
      v.push_back(static_cast<std::uint8_t>(len >> 7));
    };
    std::vector<std::uint8_t> config{0x12};
    put_len(config, groups.size());
    config.insert(config.end(), groups.begin(), groups.end());
    std::vector<std::uint8_t> top{0x1a};
    put_len(top, config.size());
    top.insert(top.end(), config.begin(), config.end());
    return top;
  };
  // The eeg and config sub-messages spend two levels, so 98 groups fit there and 99 fail. The
  // stack then holds only the two enclosing pairs, since the groups belong to an unlisted field.
  EXPECT_TRUE(tevo::proto::decode<AppMain>(big(98)).has_value());
  expect_failures<AppMain>({{"99 groups two levels down", big(99), "recursion limit reached",
                             {{"EegAcqRequest", "config"}, {"AppMain", "eeg"}}}});
}

// ---- the error's debug text --------------------------------------------------------------------

TEST(DecodeErrorText, DebugForm) {
  // The debug form quotes the description and every name, writes the stack as a bracketed list of
  // pairs, and escapes quotes and newlines inside strings.
  DecodeError e{"invalid wire type: LengthDelimited (expected Varint)",
                {{"EegConfig", "freq"}, {"EegAcqRequest", "config"}, {"AppMain", "eeg"}}};
  EXPECT_EQ(tevo::proto::debug_text(e),
            "DecodeError { description: \"invalid wire type: LengthDelimited (expected Varint)\", stack: "
            "[(\"EegConfig\", \"freq\"), (\"EegAcqRequest\", \"config\"), (\"AppMain\", \"eeg\")] }");
  EXPECT_EQ(tevo::proto::debug_text(DecodeError{"invalid tag value: 0", {}}),
            "DecodeError { description: \"invalid tag value: 0\", stack: [] }");
  EXPECT_EQ(tevo::proto::debug_text(DecodeError{"a \"quoted\"\n", {{"ImuValue", "r#type"}}}),
            "DecodeError { description: \"a \\\"quoted\\\"\\n\", stack: [(\"ImuValue\", \"r#type\")] }");
}

TEST(DecodeErrorText, ServesAsLogPiece) {
  auto r = tevo::proto::decode<AppMain>(hex("00"));
  ASSERT_FALSE(r.has_value());
  // concat accepts a DecodeError directly as a piece and writes the same debug form into the log
  // text.
  EXPECT_EQ(tevo::log::concat("DecodingError(", r.error(), ")"),
            "DecodingError(DecodeError { description: \"invalid tag value: 0\", stack: [] })");
}

}  // namespace
