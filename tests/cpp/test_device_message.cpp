/*
 * Checks DeviceMessage, which holds one of four message structs and reports a kind numbered 0 to 3
 * with variant names App2Ble, Ble2App, App2Mcu and Mcu2App. to_json wraps the held message in an
 * object whose single key is the variant name. debug_text wraps it as Name(...), and log::concat
 * accepts a DeviceMessage directly.
 */
#include "proto/eeg_cap/device_message.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "proto_fixtures.hpp"

namespace {

using namespace tevo::eeg_cap_proto;
using tevo::proto::DeviceMessage;
using tevo::proto::DeviceMessageKind;

TEST(DeviceMessage, TagsFollowTheHeldMessage) {
  const std::pair<DeviceMessage, const char*> cases[] = {
      {DeviceMessage{AppBle{}}, "App2Ble"},
      {DeviceMessage{BleApp{}}, "Ble2App"},
      {DeviceMessage{AppMain{}}, "App2Mcu"},
      {DeviceMessage{MainApp{}}, "Mcu2App"},
  };
  // The tag counts up with the rows, so the kinds must be 0 to 3 in exactly this order.
  int tag = 0;
  for (const auto& [m, name] : cases) {
    EXPECT_EQ(static_cast<int>(m.kind()), tag++);
    EXPECT_EQ(tevo::proto::variant_name(m.kind()), name);
  }
}

TEST(DeviceMessage, JsonHasTheVariantAsItsOneKey) {
  MainApp m;
  m.msg_id = 12;
  m.eeg.emplace().mode = EegMode::Normal;
  // In the expected JSON, keys are camelCase, the enum reads in upper snake case, and fields left
  // at zero or None are absent.
  EXPECT_EQ(tevo::proto::to_json(DeviceMessage{m}).value(), R"({"Mcu2App":{"msgId":12,"eeg":{"mode":"EEG_MODE_NORMAL"}}})");
  EXPECT_EQ(tevo::proto::to_json(DeviceMessage{AppBle{}}).value(), R"({"App2Ble":{}})");
  EXPECT_EQ(tevo::proto::to_json(DeviceMessage{BleApp{5, {}, {}, {}, WiFiStatus::Idle, {}}}).value(),
            R"({"Ble2App":{"msgId":5,"wifiStatus":"IDLE"}})");

  // An err value with no name makes to_json fail with a text naming the number, whereas debug_text
  // would print the bare number.
  m.err = static_cast<ConfigErr>(9);
  auto r = tevo::proto::to_json(DeviceMessage{m});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Invalid variant 9");
}

TEST(DeviceMessage, TextFormWrapsTheDebugText) {
  AppMain m;
  m.msg_id = 7;
  m.eeg.emplace().enable = BoolValue{true};
  m.eeg->mode = EegMode::Normal;
  const char* expected =
      "App2Mcu(AppMain { msg_id: 7, eeg: Some(EegAcqRequest { config: None, lead_off: None, config_req: None, "
      "lead_off_req: None, enable: Some(BoolValue { value: true }), mode: Normal, mode_req: None }), imu: None, "
      "ota_cfg: None, device_info_req: None })";
  EXPECT_EQ(tevo::proto::debug_text(DeviceMessage{m}), expected);
  // As a log piece, found by argument-dependent lookup.
  EXPECT_EQ(tevo::log::concat("Received message: ", DeviceMessage{m}), std::string("Received message: ") + expected);
  EXPECT_EQ(tevo::proto::debug_text(DeviceMessage{BleApp{}}),
            "Ble2App(BleApp { msg_id: 0, error: ConfigErrSuccess, device_info: None, wifi_config: None, "
            "wifi_status: None, ota_resp: None })");
}

}  // namespace
