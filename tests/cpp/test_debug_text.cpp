/*
 * Checks the text that debug_text gives for generated protocol messages. A struct renders as "Name
 * { field: value }" with fields in table order, optional fields as None or Some(...), enums by
 * their debug name, and bytes fields as a decimal list. Strings are quoted with escapes. Two small
 * wrappers expose the float and quoted-string appenders on their own, so their output can be
 * checked without a message around it. Long bytes and string fields are cut after 64 elements,
 * with the full count appended, and the generated enum name tables are checked in value order.
 */
#include "proto/debug_text.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "generated/eeg_cap_proto.hpp"
#include "proto/unicode_escape.hpp"
#include "proto_fixtures.hpp"

namespace {

using namespace tevo::eeg_cap_proto;
using tevo::proto::debug_text;

// Appends into a fresh string, so each case compares the float's text alone.
std::string debug_float(float v) {
  std::string out;
  tevo::proto::append_debug_float(out, v);
  return out;
}

// The appender adds the surrounding quotes, the escapes and any cut marker itself.
std::string quoted(std::string_view s) {
  std::string out;
  tevo::proto::append_debug_quoted(out, s);
  return out;
}

// Covers default messages, enum values with no name, empty and full byte lists, signed zero, NaN
// and infinities, escaped strings and nested optionals.
TEST(DebugText, Messages) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  AppMain start;
  start.msg_id = 7;
  start.eeg.emplace().enable = BoolValue{true};
  start.eeg->mode = EegMode::Normal;
  // An enum value with no name, such as 9 or -3 cast to EegSr, renders as its bare number. A float
  // always keeps a fractional part, so 1.0f prints "1.0", and -0.0f keeps its sign.
  const std::pair<std::string, const char*> cases[] = {
      {debug_text(EegConfig{}), "EegConfig { freq: EegSrNone, gain: EegGainNone, source: SignalNone }"},
      {debug_text(EegConfig{static_cast<EegSr>(9), {}, {}}),
       "EegConfig { freq: 9, gain: EegGainNone, source: SignalNone }"},
      {debug_text(EegConfig{static_cast<EegSr>(-3), EegGain::EegGain24, EegSignal::Mvdd}),
       "EegConfig { freq: -3, gain: EegGain24, source: Mvdd }"},
      {debug_text(MainApp{}),
       "MainApp { msg_id: 0, err: ConfigErrSuccess, eeg: None, imu: None, ota_resp: None, device_info: None }"},
      {debug_text(EegSample{5, {1, 2, 255}}), "EegSample { timestamp: 5, data: [1, 2, 255] }"},
      {debug_text(EegSample{}), "EegSample { timestamp: 0, data: [] }"},
      {debug_text(ImuValue{1.0f, -0.0f, 0.1f, ImuType::RawData}),
       "ImuValue { cord_x: 1.0, cord_y: -0.0, cord_z: 0.1, r#type: RawData }"},
      {debug_text(Xyz{nan, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}),
       "Xyz { x: NaN, y: inf, z: -inf }"},
      {debug_text(DeviceInfo{"say \"hi\"\n", "", {}, "", ""}),
       R"(DeviceInfo { model: "say \"hi\"\n", sn: "", mac: [], hw_version: "", fw_version: "" })"},
      {debug_text(start),
       "AppMain { msg_id: 7, eeg: Some(EegAcqRequest { config: None, lead_off: None, config_req: None, "
       "lead_off_req: None, enable: Some(BoolValue { value: true }), mode: Normal, mode_req: None }), imu: None, "
       "ota_cfg: None, device_info_req: None }"},
      {debug_text(WiFiConfig{UInt32Value{0}, WpaConfig{Security::SecurityOpen, "n", "p"}}),
       R"(WiFiConfig { band_40mhz: Some(UInt32Value { value: 0 }), wpa_config: Some(WpaConfig { security: SecurityOpen, ssid: "n", password: "p" }) })"},
      {debug_text(OtaData{}), "OtaData { offset: 0, data: [], finished: false }"},
  };
  // EXPECT rather than ASSERT, so every mismatching case is reported and not just the first.
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

// Device bytes in a record: the first 64 and the whole count (a 60 KB OTA chunk made a record of
// 274,022 characters).
TEST(DebugText, BytesFieldsShowAtMost64Bytes) {
  // Builds 64 entries joined by ", ": the first has no separator, so the loop starts at 1 and
  // appends ", 7" 63 times.
  std::string first64 = "7";
  for (int i = 1; i < 64; ++i) first64 += ", 7";
  // Exactly 64 bytes is the largest field shown whole, with no count after it.
  EXPECT_EQ(debug_text(EegSample{1, std::vector<std::uint8_t>(64, 7)}),
            "EegSample { timestamp: 1, data: [" + first64 + "] }");
  // 61440 bytes show the same 64 entries, then ", ... (61440 bytes)" inside the brackets.
  EXPECT_EQ(debug_text(EegSample{1, std::vector<std::uint8_t>(61440, 7)}),
            "EegSample { timestamp: 1, data: [" + first64 + ", ... (61440 bytes)] }");
}

// Text in a record is cut the same way, by characters: a 65,000-character model made a record of
// 325,220 characters.
TEST(DebugText, StringFieldsShowAtMost64Characters) {
  const std::string a64(64, 'a');
  std::string esc64;
  for (int i = 0; i < 64; ++i) esc64 += "\\u{1}";
  std::string e_acute64;
  // Each two-byte sequence is one character, so 64 of them are 128 bytes but only 64 characters.
  for (int i = 0; i < 64; ++i) e_acute64 += "\xc3\xa9";
  // The marker follows the closing quote and gives the whole input's character count. For a64+"b"
  // that is 65. For 128 two-byte characters it is 128, not 256. For 64 letters plus 10 stray 0xff
  // bytes it is 74, each stray byte counting as one.
  const std::pair<std::string, std::string> cases[] = {
      {a64, '"' + a64 + '"'},                                       // 64: whole
      {a64 + "b", '"' + a64 + "\"... (65 characters)"},            // 65: cut
      {std::string(65000, '\x01'), '"' + esc64 + "\"... (65000 characters)"},  // escapes count as one
      {e_acute64 + e_acute64, '"' + e_acute64 + "\"... (128 characters)"},     // characters, not bytes
      {a64 + std::string(10, '\xff'), '"' + a64 + "\"... (74 characters)"},    // a stray byte is one
  };
  // Streaming s.size() tags a failure with the input's byte length.
  for (const auto& [s, text] : cases) EXPECT_EQ(::quoted(s), text) << s.size();
  // Inside a message, the cut string keeps its marker before the next field's comma, and the short
  // fields after it render whole.
  EXPECT_EQ(debug_text(DeviceInfo{std::string(65000, 'm'), "sn", {}, "hw", "fw"}),
            "DeviceInfo { model: \"" + std::string(64, 'm') +
                "\"... (65000 characters), sn: \"sn\", mac: [], hw_version: \"hw\", fw_version: \"fw\" }");
}

// Joins each table's debug names with a trailing space, so every expected string ends in a space.
// Several enums share spellings such as None and Normal.
TEST(DebugText, EnumDebugNames) {
  // name lists by enum, value 0 first
  auto names = [](const tevo::proto::EnumDesc& d) {
    std::string s;
    for (const auto& v : d.values) s += std::string(v.debug) + " ";
    return s;
  };
  EXPECT_EQ(names(EegSr_names), "EegSrNone EegSr250hz EegSr500hz EegSr1000hz EegSr2000hz ");
  EXPECT_EQ(names(EegGain_names),
            "EegGainNone EegGain1 EegGain2 EegGain4 EegGain6 EegGain8 EegGain12 EegGain24 ");
  EXPECT_EQ(names(EegSignal_names), "SignalNone Normal Shorted Mvdd TestSignal ");
  EXPECT_EQ(names(EegMode_names), "None Normal LeadOff ");
  EXPECT_EQ(names(Chip_names), "ChipNone Chip1 Chip2 Chip3 Chip4 ");
  EXPECT_EQ(names(AcFreq_names), "FreqNone Dc Ac7p8hz Ac31p2hz AcFdr4 ");
  EXPECT_EQ(names(Current_names), "CurNone Cur6nA Cur24nA Cur6uA Cur24uA ");
  EXPECT_EQ(names(ConfigErr_names), "ConfigErrSuccess ConfigErrHardware ConfigErrParameter ConfigErrUnknown ");
  EXPECT_EQ(names(ImuSr_names), "ImuSrNone ImuSr50hz ImuSr100hz ");
  EXPECT_EQ(names(ImuType_names), "ImuTypeNone RawData CalibratedData ");
  EXPECT_EQ(names(Security_names), "SecurityNone SecurityOpen SecurityWpa2MixedPsk ");
  EXPECT_EQ(names(OtaCmd_names), "None OtaStart OtaReboot ");
  EXPECT_EQ(names(OtaState_names), "None Downloading DownloadFinished Rebooting Rebooted Abort ");
  EXPECT_EQ(names(WiFiStatus_names), "None Idle Connecting ConnSuccess ConnFail ");
}

// In these cases a float prints with as few digits as give back the same float (0.1f gives "0.1").
// Magnitudes from 0.0001 up to below 1e16 are plain decimals, and smaller or larger ones use
// exponent form: 9.9e-5 and 1e16 switch, while 0.0001 and 9.999999e15 stay plain.
TEST(DebugText, FloatText) {
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {123.25f, "123.25"},
      {0.0001f, "0.0001"},  // the float nearest 1e-4 lies below it and still reads plain
      {0.00012f, "0.00012"},
      {9.9e-5f, "9.9e-5"},
      {1.5e-5f, "1.5e-5"},
      {1e-5f, "1e-5"},
      {1e16f, "1e16"},
      {1.5e20f, "1.5e20"},
      {1e15f, "1000000000000000.0"},
      {9.999999e15f, "9999999000000000.0"},
      {-2.5f, "-2.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {0.1f, "0.1"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  // The expected text is streamed to label a failing case.
  for (auto [v, text] : cases) EXPECT_EQ(debug_float(v), text) << text;
}

TEST(DebugText, StringEscapes) {
  // The length 4 is given explicitly so that the embedded NUL stays in the view.
  const std::pair<std::string_view, const char*> cases[] = {
      {"plain 'single' quotes", R"("plain 'single' quotes")"},
      {"back\\slash \"dq\"", R"("back\\slash \"dq\"")"},
      {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                                  // C1 control
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                           // printable non-ASCII stays
      {"e\xcc\x81", R"("e\u{301}")"},                               // combining acute accent
      {"\xe2\x80\x8b\xe2\x80\x8d", R"("\u{200b}\u{200d}")"},        // zero-width space and joiner
      {"a\xc2\xa0" "b", R"("a\u{a0}b")"},                           // no-break space
      {"\xe2\x80\xa8", R"("\u{2028}")"},                            // line separator
      {"\xee\x80\x80", R"("\u{e000}")"},                            // private use
      {"\xcd\xb8", R"("\u{378}")"},                                 // unassigned
      {"\xf0\x9f\x98\x80 \xe4\xb8\xad", "\"\xf0\x9f\x98\x80 \xe4\xb8\xad\""},  // emoji, CJK
      {"\xef\xbb\xbf", R"("\u{feff}")"},                            // byte order mark
      {"ok\xff!", "\"ok\xef\xbf\xbd!\""},  // a stray byte reads as the replacement character
      {"", R"("")"},
  };
  // With an empty input, quoted still adds both quotes.
  for (auto [s, text] : cases) EXPECT_EQ(quoted(s), text);
}

// Probes escaped_in_debug_text on both sides of the escaped ranges.
TEST(DebugText, EscapeTableBoundaries) {
  using tevo::proto::escaped_in_debug_text;
  // These points sit at the edges of escaped ranges: controls, soft hyphen, combining marks 0x300
  // to 0x36f, surrogate halves, 0xfff9 to 0xffff, the last code point, and supplementary-plane
  // tags and selectors.
  for (char32_t c : {U'\0', U'\x1f', U'\x7f', U'\x9f', U'\xad', U'\x300', U'\x36f', U'\xd800', U'\xdfff',
                     U'\xfff9', U'\xfffe', U'\xffff', U'\x10ffff', U'\xe0001', U'\xe0100'})
    EXPECT_TRUE(escaped_in_debug_text(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Neighbours that stay literal. The replacement character 0xfffd lies just below the escaped
  // 0xfffe, and 0x370 lies just below the unassigned 0x378 seen above. Hex output names the
  // failing code point.
  for (char32_t c : {U' ', U'~', U'\xa1', U'\xff', U'\x370', U'\xfffd', U'\x1f600', U'\x20000'})
    EXPECT_FALSE(escaped_in_debug_text(c)) << std::hex << static_cast<std::uint32_t>(c);
}

// The full_app_main fixture sets every field, so the text shows no None at the top level.
TEST(DebugText, FullMessagesRenderEveryField) {
  // Every field name of the message appears once, in table order.
  auto text = debug_text(tevo::test::full_app_main());
  // rfind starting at position 0 can only match at 0, so comparing the result with 0 is a prefix
  // check.
  EXPECT_EQ(text.rfind("AppMain { msg_id: 4294967295, eeg: Some(EegAcqRequest { config: Some(EegConfig { freq: "
                       "EegSr2000hz, gain: EegGain12, source: TestSignal }), lead_off: Some(EegLeadOffConfig { chip: "
                       "Chip4, ac_freq: AcFdr4, current: Cur24uA, freq: EegSr500hz, gain: EegGain1 }), config_req: "
                       "Some(BoolValue { value: true }), lead_off_req: Some(BoolValue { value: false }),",
                       0),
            0u)
      << text;
  // 1e-7 is below 0.0001 and so uses exponent form, while 1.5e13 is below 1e16 and prints as a
  // plain decimal.
  EXPECT_NE(text.find("mag_type: 7, correction: Some(ImuCalibrationConfig { acc: Some(Xyz { x: 1.0, y: -2.0, "
                      "z: 3.5 }), gyro: Some(Xyz { x: 0.0, y: 0.0, z: 0.0 }), mag_hard_iron: Some(Xyz { x: inf, "
                      "y: 1e-7, z: 15000000000000.0 })"),
            std::string::npos)
      << text;
  // A bytes field of 4 entries is under the 64 limit and shows whole, and the string field is
  // quoted.
  EXPECT_NE(text.find("ota_data: Some(OtaData { offset: 4096, data: [222, 173, 190, 239], finished: true }), "
                      "file_size: 1048576, file_md5: \"d41d8cd98f00b204e9800998ecf8427e\""),
            std::string::npos)
      << text;
  const std::string_view tail = "device_info_req: Some(BoolValue { value: true }) }";
  // ends_with checks that the last field and the closing brace end the text.
  EXPECT_TRUE(text.ends_with(tail)) << text;
}

}  // namespace
