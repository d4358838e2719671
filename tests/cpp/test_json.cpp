/*
 * Checks the JSON text that tevo::proto renders for protocol messages, floats and strings against
 * exact expected strings. Three small helpers call the library on a fresh string, and each test
 * compares that output with a literal. The cases cover default values being left out, Base64 for
 * bytes, float formatting, string escapes, schema enum names and key order. They also check that
 * an enum value outside its listed set fails the whole rendering and leaves no partial output, and
 * that the record form cuts long texts and bytes at 64 while the plain form stays whole.
 */
#include "proto/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "generated/eeg_cap_proto.hpp"
#include "proto_fixtures.hpp"

namespace {

using namespace tevo::eeg_cap_proto;

template <class M>
std::string json(const M& m) {
  auto r = tevo::proto::to_json(m);
  // gtest evaluates the streamed message only when the check fails, so r.error() is read only when
  // there is no value.
  EXPECT_TRUE(r.has_value()) << r.error().text;
  // On failure this returns an empty string, so the caller's comparison also fails instead of
  // dereferencing an empty result.
  return r.has_value() ? *r : std::string();
}

std::string json_float(float v) {
  std::string out;
  // The helper starts from an empty string, so the result is exactly what the append function
  // wrote.
  tevo::proto::append_json_float(out, v);
  return out;
}

std::string json_string(std::string_view s) {
  std::string out;
  tevo::proto::append_json_string(out, s);
  return out;
}

TEST(Json, WorkedExamples) {
  struct Case {
    const char* what;
    // Each case builds its message inside its own lambda, and `what` names the case in any failure
    // message.
    std::function<std::string()> render;
    const char* expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Bytes 00 10 83 give the bits 000000 000001 000010 000011, which Base64 writes as "ABCD". A
  // single byte ff leaves a partial group, which is padded as "/w==".
  const Case cases[] = {
      {"nothing to write", [] { return json(AppMain{}); }, "{}"},
      {"stop request",
       [] {
         AppMain m;
         m.msg_id = 5;
         // emplace() returns the new sub-message. A present wrapper that holds false renders as
         // {}, which is different from leaving the wrapper out.
         m.eeg.emplace().enable = BoolValue{false};
         return json(m);
       },
       R"({"msgId":5,"eeg":{"enable":{}}})"},
      {"start request",
       [] {
         AppMain m;
         m.msg_id = 6;
         m.eeg.emplace().enable = BoolValue{true};
         m.eeg->mode = EegMode::Normal;
         return json(m);
       },
       R"({"msgId":6,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}})"},
      {"sample bytes in Base64", [] { return json(EegSample{1000, {0x00, 0x10, 0x83}}); },
       R"({"timestamp":1000,"data":"ABCD"})"},
      {"Base64 padding", [] { return json(EegSample{0, {0xff}}); }, R"({"data":"/w=="})"},
      {"-0.0 left out, NaN as null", [nan] { return json(ImuValue{0.5f, -0.0f, nan, ImuType::RawData}); },
       R"({"cordX":0.5,"cordZ":null,"type":"RAW_DATA"})"},
      {"infinities as null",
       [] {
         const float inf = std::numeric_limits<float>::infinity();
         return json(Xyz{inf, -inf, 2.0f});
       },
       R"({"x":null,"y":null,"z":2.0})"},
      {"string escapes", [] { return json(DeviceInfo{"a\"b\nc", "", {}, "", ""}); },
       R"({"model":"a\"b\nc"})"},
      {"wrapper holding 1", [] { return json(WiFiConfig{UInt32Value{1}, {}}); },
       R"({"band40mhz":{"value":1}})"},
      {"wrapper holding 0", [] { return json(WiFiConfig{UInt32Value{0}, {}}); }, R"({"band40mhz":{}})"},
      {"Wi-Fi request keeps name and password as given",
       [] {
         AppBle m;
         m.msg_id = 3;
         m.wifi_config.emplace().band_40mhz = UInt32Value{0};
         m.wifi_config->wpa_config = WpaConfig{Security::SecurityWpa2MixedPsk, "lab", "secret pw"};
         return json(m);
       },
       R"({"msgId":3,"wifiConfig":{"band40mhz":{},"wpaConfig":{"security":"SECURITY_WPA2_MIXED_PSK","ssid":"lab","password":"secret pw"}}})"},
      {"schema names of enums",
       [] {
         // Enum names follow the schema's spelling, including mixed case such as "EEG_SR_250Hz"
         // and "CUR_6nA", so they cannot be made by upper-casing the C++ names.
         std::string s = json(EegConfig{EegSr::EegSr250hz, EegGain::EegGain24, EegSignal::TestSignal});
         s += json(EegLeadOffConfig{Chip::Chip1, AcFreq::AcFdr4, Current::Cur6nA, {}, {}});
         s += json(OtaConfig{OtaCmd::OtaStart, {}, 0, "", ""});
         s += json(BleApp{0, ConfigErr::ConfigErrHardware, {}, {}, WiFiStatus::ConnSuccess, {}});
         return s;
       },
       R"({"freq":"EEG_SR_250Hz","gain":"EEG_GAIN_24","source":"TEST_SIGNAL"})"
       R"({"chip":"CHIP_1","acFreq":"AC_Fdr_4","current":"CUR_6nA"})"
       R"({"cmd":"OTA_START"})"
       R"({"error":"CONFIG_ERR_HARDWARE","wifiStatus":"CONN_SUCCESS"})"},
      {"bool false, zero and empty are defaults", [] { return json(OtaData{0, {}, false}); }, "{}"},
      {"present empty sub-messages", [] { return json(ImuCalibrationConfig{Xyz{}, {}, Xyz{}, {}, {}, {}}); },
       R"({"acc":{},"magHardIron":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.render(), c.expected) << c.what;
}

TEST(Json, KeysOfEveryFieldInNumberOrder) {
  // Keys appear in field-number order, and fields left at their defaults are missing from the
  // text.
  EXPECT_EQ(json(tevo::test::full_ble_app()),
            R"({"msgId":300,"error":"CONFIG_ERR_PARAMETER","deviceInfo":{"model":"TEVO-32","sn":"SN-0001",)"
            R"("mac":"AQID","hwVersion":"hw 1.2","fwVersion":"fw 3.4.5"},"wifiConfig":{"band40mhz":{"value":1}},)"
            R"("wifiStatus":"CONN_SUCCESS","otaResp":{"state":"ABORT","offset":77}})");
  EXPECT_EQ(json(tevo::test::full_app_ble()),
            R"({"msgId":9,"deviceInfo":{"model":"TEVO-32","sn":"SN-0001","mac":"ABp92nET"},)"
            R"("wifiConfig":{"band40mhz":{},"wpaConfig":{"security":"SECURITY_WPA2_MIXED_PSK",)"
            R"("ssid":"Lab \"5G\"","password":"pa\\ss\nword)"
            "\xc3\xa9"
            R"("}},"otaCfg":{"cmd":"OTA_REBOOT"},"deviceInfoReq":{"value":true},"wifiConfigReq":{"value":true},)"
            R"("wifiStatusReq":{}})");
  // The fixture is trimmed so that only the imu branch and deviceInfoReq remain. Resetting
  // mag_soft_iron_c drops that key from "correction".
  auto imu = tevo::test::full_app_main();
  imu.eeg.reset();
  imu.ota_cfg.reset();
  imu.imu->config->mag_type = ImuType::RawData;
  imu.imu->config->correction->mag_soft_iron_c.reset();
  // msgId 4294967295 is the largest uint32 and is written in full. The floats follow the FloatText
  // rules: null for a non-finite value, exponent form for 1e-7 and 1.5e13. "gyro" is present but
  // all zero, so it renders as {}.
  EXPECT_EQ(json(imu),
            R"({"msgId":4294967295,"imu":{"config":{"freq":"IMU_SR_50Hz","accType":"RAW_DATA",)"
            R"("gyroType":"CALIBRATED_DATA","magType":"RAW_DATA","correction":{"acc":{"x":1.0,"y":-2.0,"z":3.5},)"
            R"("gyro":{},"magHardIron":{"x":null,"y":1e-7,"z":1.5e13},"magSoftIronA":{"x":0.1,"y":0.2,"z":0.3},)"
            R"("magSoftIronB":{"x":-0.1,"y":-0.2,"z":-0.3}},"accCoefficient":0.5,"gyroCoefficient":-0.25,)"
            R"("magCoefficient":0.000001},"configReq":{"value":true},"enable":{}},"deviceInfoReq":{"value":true}})");
}

TEST(Json, UnlistedEnumFailsTheWholeRendering) {
  struct Case {
    const char* what;
    MainApp msg;
    const char* text;
  };
  MainApp err9;
  err9.msg_id = 1;
  // The value 9 is cast into the enum but is not one of its listed values.
  err9.err = static_cast<ConfigErr>(9);
  MainApp gain_neg;
  gain_neg.eeg.emplace().config.emplace().gain = static_cast<EegGain>(-1);
  MainApp deep = tevo::test::eeg_data_message();
  deep.eeg->data->lead_off_chip = static_cast<Chip>(5);
  MainApp min;
  // INT32_MIN checks that the error text prints the value as a signed 32-bit number.
  min.imu.emplace().data.emplace().gyro.emplace().type = static_cast<ImuType>(INT32_MIN);
  const Case cases[] = {
      {"err 9", err9, "Invalid variant 9"},
      {"negative gain", gain_neg, "Invalid variant -1"},
      {"one above the highest listed", deep, "Invalid variant 5"},
      {"most negative", min, "Invalid variant -2147483648"},
  };
  for (const auto& c : cases) {
    auto r = tevo::proto::to_json(c.msg);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text, c.text) << c.what;
    // The string already holds text, so any partial write on failure would show up as a change.
    std::string out = "kept";
    EXPECT_FALSE(tevo::proto::append_json(out, c.msg).has_value());
    EXPECT_EQ(out, "kept") << c.what << ": no partial text";
  }
}

TEST(Json, FloatText) {
  const float inf = std::numeric_limits<float>::infinity();
  // Values from 1e-6 up to just below 1e13 are written in plain decimal, and values outside that
  // range use exponent form. The shortest digits that round-trip are used, so 1.17549435e-38f
  // prints as 1.1754944e-38. Integral values get ".0". A lone -0.0 stays "-0.0" here, although
  // message fields leave it out.
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},
      {1000000.0f, "1000000.0"},
      {0.5f, "0.5"},
      {-2.25f, "-2.25"},
      {0.1f, "0.1"},
      {123.25f, "123.25"},
      {1e-6f, "0.000001"},  // plain from 1e-6 on
      {1.2345e-6f, "0.0000012345"},
      {1e-7f, "1e-7"},
      {9.5e-7f, "9.5e-7"},
      {9999999e6f, "9999999000000.0"},  // below 1e13: plain
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e38"},
      {-1e-45f, "-1e-45"},  // smallest subnormal
      {1.17549435e-38f, "1.1754944e-38"},
      {0.3f, "0.3"},
      {33.333332f, "33.333332"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {inf, "null"},
      {-inf, "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(json_float(v), text) << text;
}

TEST(Json, StringEscapes) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\"\x7f \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (auto [s, text] : cases) EXPECT_EQ(json_string(s), text);
}

// The JSON text a record shows (the requests' records): texts and bytes past 64 are cut as in
// every record, while the text for Python stays whole.
TEST(Json, RecordsCutTextAndBytesPast64) {
  AppBle m;
  m.msg_id = 4;
  m.ota_cfg.emplace();
  // 61440 characters are shown in the record as the first 64, followed by ... (61440 characters)
  // after the closing quote.
  m.ota_cfg->file_md5 = std::string(61440, '0');
  m.ota_cfg->file_sha256 = std::string(64, 'e');  // 64: whole
  m.ota_cfg->ota_data.emplace();
  // The record keeps the first 64 bytes before encoding. 21 groups of ff ff ff give 84 '/', and
  // the last ff gives "/w==", which makes 85 '/' followed by "w==".
  m.ota_cfg->ota_data->data = std::vector<std::uint8_t>(61440, 0xFF);
  const std::string first64_base64 = std::string(85, '/') + "w==";  // 64 bytes of 0xFF
  // otaData comes before fileMd5 in the expected text because the keys keep field-number order.
  auto record = tevo::proto::to_json_for_record(m);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, "{\"msgId\":4,\"otaCfg\":{\"otaData\":{\"data\":\"" + first64_base64 +
                         "\"... (61440 bytes)},\"fileMd5\":\"" + std::string(64, '0') +
                         "\"... (61440 characters),\"fileSha256\":\"" + std::string(64, 'e') + "\"}}");
  // Characters, not bytes: 70 two-byte characters show 64 of them; escapes count as one.
  DeviceInfoConfig info{std::string(70, '\n'), "\xc3\xa9\xc3\xa9", {}};
  AppMain asks;
  asks.msg_id = 1;
  // With no long field, the record form is identical to the plain form.
  EXPECT_EQ(*tevo::proto::to_json_for_record(asks), json(asks));
  std::string escaped64;
  // Each newline shows as the two characters \n but counts as one character, so 64 of the 70
  // newlines appear. The two-character "sn" stays whole.
  for (int i = 0; i < 64; ++i) escaped64 += "\\n";
  EXPECT_EQ(*tevo::proto::to_json_for_record(info),
            "{\"model\":\"" + escaped64 + "\"... (70 characters),\"sn\":\"\xc3\xa9\xc3\xa9\"}");
  // The plain to_json output keeps the whole 61440-character value.
  EXPECT_NE(json(m).find("\"fileMd5\":\"" + std::string(61440, '0') + "\""), std::string::npos)
      << "the text for Python is whole";
}

}  // namespace
