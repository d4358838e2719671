// Byte and message fixtures shared by the protobuf codec tests.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "generated/eeg_cap_proto.hpp"

namespace tevo::test {

// "08 01 1a" -> {0x08, 0x01, 0x1a}; blanks are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  // Maps one hex digit of either case to its value. Any other character gives -1, so blanks and
  // any other non-hex characters are skipped alike.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  // hi holds the first digit of a pending pair, or -1 when none is pending. A trailing odd digit
  // stays pending and is dropped: "abc" gives {0xab}.
  int hi = -1;
  for (char c : text) {
    int v = nibble(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      // For "1a": hi is 1 and v is 10, which gives 0x1a.
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Reverses hex into a readable form: lowercase pairs separated by single spaces. to_hex(hex("08 01
// 1A")) gives "08 01 1a", and no bytes give an empty string.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Appends `times` copies of the decoded bytes; zero or a negative count gives an empty vector.
inline std::vector<std::uint8_t> repeat(std::string_view hex_text, int times) {
  std::vector<std::uint8_t> out;
  auto one = hex(hex_text);
  for (int i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A typical EEG data message: four samples of 108 bytes each.
inline eeg_cap_proto::MainApp eeg_data_message() {
  using namespace eeg_cap_proto;
  MainApp m;
  m.msg_id = 4242;
  auto& data = m.eeg.emplace().data.emplace();
  // Pointers to the four optional sample fields, so that one loop can fill them in order.
  std::optional<EegSample>* samples[] = {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4};
  for (int s = 0; s < 4; ++s) {
    auto& sample = samples[s]->emplace();
    // Gives timestamps 1000000, 1000004, 1000008 and 1000012.
    sample.timestamp = 1'000'000u + 4u * static_cast<std::uint32_t>(s);
    // Byte i of sample s is (s * 31 + i * 7) mod 256, so no two samples are alike. Sample 1, byte
    // 2 is 45, and sample 0, byte 107 is 749 mod 256 = 237.
    for (int i = 0; i < 108; ++i) sample.data.push_back(static_cast<std::uint8_t>(s * 31 + i * 7));
  }
  data.freq = EegSr::EegSr250hz;
  data.gain = EegGain::EegGain24;
  return m;
}

// An IMU sample with all three readings.
inline eeg_cap_proto::MainApp imu_data_message() {
  using namespace eeg_cap_proto;
  MainApp m;
  m.msg_id = 77;
  auto& d = m.imu.emplace().data.emplace();
  d.timestamp = 123456;
  d.accel = ImuValue{0.01f, -0.98f, 9.81f, ImuType::RawData};
  d.gyro = ImuValue{1.5f, -2.25f, 0.125f, ImuType::CalibratedData};
  d.mag = ImuValue{-31.4f, 12.5f, 40.0f, ImuType::RawData};
  d.acc_coefficient = 0.000598f;
  d.gyro_coefficient = 0.0609756f;
  d.mag_coefficient = 0.15f;
  d.freq = ImuSr::ImuSr100hz;
  return m;
}

// Every field of every top-level message set to something other than its default.
inline eeg_cap_proto::AppMain full_app_main() {
  using namespace eeg_cap_proto;
  AppMain m;
  // The largest 32-bit value, which gives the field its longest encoding.
  m.msg_id = 0xffffffffu;
  auto& eeg = m.eeg.emplace();
  eeg.config = EegConfig{EegSr::EegSr2000hz, EegGain::EegGain12, EegSignal::TestSignal};
  eeg.lead_off = EegLeadOffConfig{Chip::Chip4, AcFreq::AcFdr4, Current::Cur24uA, EegSr::EegSr500hz,
                                  EegGain::EegGain1};
  eeg.config_req = BoolValue{true};
  eeg.lead_off_req = BoolValue{false};
  eeg.enable = BoolValue{true};
  eeg.mode = EegMode::LeadOff;
  eeg.mode_req = BoolValue{true};
  auto& imu = m.imu.emplace();
  auto& cfg = imu.config.emplace();
  cfg.freq = ImuSr::ImuSr50hz;
  cfg.acc_type = ImuType::RawData;
  cfg.gyro_type = ImuType::CalibratedData;
  // Cast, because no enumerator has the value 7.
  cfg.mag_type = static_cast<ImuType>(7);  // unlisted: must survive
  auto& cor = cfg.correction.emplace();
  cor.acc = Xyz{1.0f, -2.0f, 3.5f};
  // Value-initialised, so the field is set even though all three components are zero.
  cor.gyro = Xyz{};
  // Infinity and extreme float magnitudes test the float encoding.
  cor.mag_hard_iron = Xyz{std::numeric_limits<float>::infinity(), 1e-7f, 1.5e13f};
  cor.mag_soft_iron_a = Xyz{0.1f, 0.2f, 0.3f};
  cor.mag_soft_iron_b = Xyz{-0.1f, -0.2f, -0.3f};
  cor.mag_soft_iron_c = Xyz{1e30f, -1e-30f, 65504.0f};
  cfg.acc_coefficient = 0.5f;
  cfg.gyro_coefficient = -0.25f;
  cfg.mag_coefficient = 1e-6f;
  imu.config_req = BoolValue{true};
  imu.enable = BoolValue{false};
  auto& ota = m.ota_cfg.emplace();
  ota.cmd = OtaCmd::OtaStart;
  ota.ota_data = OtaData{4096, {0xde, 0xad, 0xbe, 0xef}, true};
  // 1 << 20 is 1048576.
  ota.file_size = 1 << 20;
  ota.file_md5 = "d41d8cd98f00b204e9800998ecf8427e";
  ota.file_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  m.device_info_req = BoolValue{true};
  return m;
}

inline eeg_cap_proto::AppBle full_app_ble() {
  using namespace eeg_cap_proto;
  AppBle m;
  m.msg_id = 9;
  m.device_info = DeviceInfoConfig{"TEVO-32", "SN-0001", {0x00, 0x1a, 0x7d, 0xda, 0x71, 0x13}};
  auto& wifi = m.wifi_config.emplace();
  // Set to zero on purpose, which is not the same as leaving it unset.
  wifi.band_40mhz = UInt32Value{0};
  // Quotes, a backslash, a newline and non-ASCII bytes exercise escaping in text output.
  wifi.wpa_config = WpaConfig{Security::SecurityWpa2MixedPsk, "Lab \"5G\"", "pa\\ss\nword\xc3\xa9"};
  m.ota_cfg.emplace().cmd = OtaCmd::OtaReboot;
  m.device_info_req = BoolValue{true};
  m.wifi_config_req = BoolValue{true};
  // Present with the value false, unlike an absent request.
  m.wifi_status_req = BoolValue{false};
  return m;
}

inline eeg_cap_proto::BleApp full_ble_app() {
  using namespace eeg_cap_proto;
  BleApp m;
  m.msg_id = 300;
  m.error = ConfigErr::ConfigErrParameter;
  m.device_info = DeviceInfo{"TEVO-32", "SN-0001", {1, 2, 3}, "hw 1.2", "fw 3.4.5"};
  m.wifi_config.emplace().band_40mhz = UInt32Value{1};
  m.wifi_status = WiFiStatus::ConnSuccess;
  m.ota_resp = OtaConfigResp{OtaState::Abort, 77};
  return m;
}

inline eeg_cap_proto::MainApp full_main_app() {
  using namespace eeg_cap_proto;
  // Starts from the EEG data message and then adds the configuration, lead-off, mode and other
  // top-level fields around it.
  MainApp m = eeg_data_message();
  m.err = ConfigErr::ConfigErrUnknown;
  m.eeg->config = EegConfig{EegSr::EegSr1000hz, EegGain::EegGain8, EegSignal::Mvdd};
  m.eeg->lead_off = EegLeadOffConfig{Chip::Chip2, AcFreq::Ac7p8hz, Current::Cur6nA, EegSr::EegSr250hz,
                                     EegGain::EegGain6};
  m.eeg->mode = EegMode::Normal;
  m.eeg->data->lead_off_chip = Chip::Chip3;
  // Takes the IMU data from imu_data_message, then adds full_app_main's IMU config, so imu carries
  // both data and config.
  m.imu = imu_data_message().imu;
  m.imu->config = full_app_main().imu->config;
  m.ota_resp = OtaConfigResp{OtaState::Downloading, 1024};
  // One-character strings and an empty byte list test the shortest non-default values.
  m.device_info = DeviceInfo{"m", "s", {}, "h", "f"};
  return m;
}

}  // namespace tevo::test
