// The EEG cap's protobuf schema (proto/eeg_cap.proto) as plain records.
//
// Scalars and enums are held by value (their default means "not set"), strings and bytes as owned
// sequences, message fields as std::optional records (absent or present). Enums are scoped enums
// over std::int32_t, so a number the schema does not list survives decoding and re-encoding.
// Encoding, decoding, JSON and debug text are generic over the field tables declared at the end
// (src/proto/wire.hpp, json.hpp, debug_text.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/message_table.hpp"

namespace tevo::eeg_cap_proto {

// ---- enums (enumerators carry the debug names) --------------------------------------------------

enum class EegSr : std::int32_t { EegSrNone, EegSr250hz, EegSr500hz, EegSr1000hz, EegSr2000hz };
// The enumerators count from 0 in order, so the digits in a name are not its value: EegGain4 is 3
// and EegGain24 is 7.
enum class EegGain : std::int32_t {
  EegGainNone,
  EegGain1,
  EegGain2,
  EegGain4,
  EegGain6,
  EegGain8,
  EegGain12,
  EegGain24,
};
// SignalNone, at 0, is the value when the source is not set.
enum class EegSignal : std::int32_t { SignalNone, Normal, Shorted, Mvdd, TestSignal };
// EegMode::None is 0 and also the default of the mode members.
enum class EegMode : std::int32_t { None, Normal, LeadOff };
// Chip1 to Chip4 carry the values 1 to 4, and ChipNone is 0.
enum class Chip : std::int32_t { ChipNone, Chip1, Chip2, Chip3, Chip4 };
// Dc is 1, and the two AC rates are 2 and 3.
enum class AcFreq : std::int32_t { FreqNone, Dc, Ac7p8hz, Ac31p2hz, AcFdr4 };
// CurNone is 0; the four currents follow from 1 to 4.
enum class Current : std::int32_t { CurNone, Cur6nA, Cur24nA, Cur6uA, Cur24uA };
// ConfigErrSuccess is 0, so a record whose err was never set compares equal to one reporting
// success.
enum class ConfigErr : std::int32_t {
  ConfigErrSuccess,
  ConfigErrHardware,
  ConfigErrParameter,
  ConfigErrUnknown,
};
// ImuSr50hz is 1 and ImuSr100hz is 2.
enum class ImuSr : std::int32_t { ImuSrNone, ImuSr50hz, ImuSr100hz };
// RawData is 1 and CalibratedData is 2.
enum class ImuType : std::int32_t { ImuTypeNone, RawData, CalibratedData };
// SecurityOpen is 1.
enum class Security : std::int32_t { SecurityNone, SecurityOpen, SecurityWpa2MixedPsk };
// The scoped enums let OtaCmd, OtaState, EegMode and WiFiStatus each have their own None without a
// name clash.
enum class OtaCmd : std::int32_t { None, OtaStart, OtaReboot };
// Abort is the last value, 5.
enum class OtaState : std::int32_t { None, Downloading, DownloadFinished, Rebooting, Rebooted, Abort };
// ConnSuccess is 3 and ConnFail is 4.
enum class WiFiStatus : std::int32_t { None, Idle, Connecting, ConnSuccess, ConnFail };

// ---- wrappers ----------------------------------------------------------------------------------

struct BoolValue {
  // Because the record is held in an optional, present-false differs from absent.
  bool value = false;
  // Defaulted member-wise equality. Each record below compares its members in order, including
  // whether each optional is present.
  bool operator==(const BoolValue&) const = default;
};

// Wraps a value in a message, so zero can be sent as present.
struct UInt32Value {
  std::uint32_t value = 0;
  bool operator==(const UInt32Value&) const = default;
};

// ---- EEG ---------------------------------------------------------------------------------------

struct EegConfig {
  // `{}` value-initialises to 0, the first enumerator, which is the not-set value.
  EegSr freq{};
  EegGain gain{};
  EegSignal source{};
  bool operator==(const EegConfig&) const = default;
};

struct EegLeadOffConfig {
  // ChipNone until set.
  Chip chip{};
  AcFreq ac_freq{};
  Current current{};
  EegSr freq{};
  EegGain gain{};
  bool operator==(const EegLeadOffConfig&) const = default;
};

struct EegSample {
  // 0 when not set; a real timestamp of 0 reads the same.
  std::uint32_t timestamp = 0;
  std::vector<std::uint8_t> data;  // all 32 channels of one sample: 108 bytes
  bool operator==(const EegSample&) const = default;
};

struct EegData {
  // Each sample is an independent optional, and routing may find any of them absent.
  std::optional<EegSample> sample_1;
  std::optional<EegSample> sample_2;
  std::optional<EegSample> sample_3;
  std::optional<EegSample> sample_4;
  // The plain enum reads ChipNone when the field was not sent.
  Chip lead_off_chip{};
  EegSr freq{};
  EegGain gain{};
  bool operator==(const EegData&) const = default;
};

struct EegAcqRequest {
  std::optional<EegConfig> config;
  std::optional<EegLeadOffConfig> lead_off;
  // The optional BoolValue gives three states (absent, present false, present true); a plain bool
  // could not give absent.
  std::optional<BoolValue> config_req;
  std::optional<BoolValue> lead_off_req;
  std::optional<BoolValue> enable;
  // Unlike the flags around it, mode is a plain enum: EegMode::None means not set, and mode_req is
  // a separate optional flag.
  EegMode mode{};
  std::optional<BoolValue> mode_req;
  bool operator==(const EegAcqRequest&) const = default;
};

struct EegAcqResponse {
  std::optional<EegConfig> config;
  std::optional<EegData> data;
  std::optional<EegLeadOffConfig> lead_off;
  // Plain, so None when absent.
  EegMode mode{};
  bool operator==(const EegAcqResponse&) const = default;
};

// ---- IMU ---------------------------------------------------------------------------------------

struct Xyz {
  // A zero float cannot be told from unset.
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  bool operator==(const Xyz&) const = default;
};

struct ImuCalibrationConfig {
  std::optional<Xyz> acc;
  std::optional<Xyz> gyro;
  std::optional<Xyz> mag_hard_iron;
  std::optional<Xyz> mag_soft_iron_a;
  std::optional<Xyz> mag_soft_iron_b;
  std::optional<Xyz> mag_soft_iron_c;
  bool operator==(const ImuCalibrationConfig&) const = default;
};

struct ImuConfig {
  ImuSr freq{};
  ImuType acc_type{};
  ImuType gyro_type{};
  ImuType mag_type{};
  // Absent unless the correction record was sent.
  std::optional<ImuCalibrationConfig> correction;
  // A coefficient of exactly 0.0f is the same as not set, as with every scalar held by value.
  float acc_coefficient = 0.0f;
  float gyro_coefficient = 0.0f;
  float mag_coefficient = 0.0f;
  bool operator==(const ImuConfig&) const = default;
};

struct ImuValue {
  float cord_x = 0.0f;
  float cord_y = 0.0f;
  float cord_z = 0.0f;
  // The not-set value is ImuTypeNone.
  ImuType type{};  // shown as r#type in debug text and decode errors
  bool operator==(const ImuValue&) const = default;
};

struct ImuData {
  // 0 when not set.
  std::uint32_t timestamp = 0;
  std::optional<ImuValue> accel;
  std::optional<ImuValue> gyro;
  std::optional<ImuValue> mag;
  float acc_coefficient = 0.0f;
  float gyro_coefficient = 0.0f;
  float mag_coefficient = 0.0f;
  ImuSr freq{};
  bool operator==(const ImuData&) const = default;
};

struct ImuAcqRequest {
  std::optional<ImuConfig> config;
  std::optional<BoolValue> config_req;
  std::optional<BoolValue> enable;
  bool operator==(const ImuAcqRequest&) const = default;
};

struct ImuAcqResponse {
  std::optional<ImuConfig> config;
  std::optional<ImuData> data;
  bool operator==(const ImuAcqResponse&) const = default;
};

// ---- firmware update ---------------------------------------------------------------------------

struct OtaData {
  // An offset of 0 is also the default value.
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> data;
  // false when not set.
  bool finished = false;
  bool operator==(const OtaData&) const = default;
};

struct OtaConfig {
  OtaCmd cmd{};
  std::optional<OtaData> ota_data;
  // 0 when not set.
  std::uint32_t file_size = 0;
  // An empty string when not set.
  std::string file_md5;
  std::string file_sha256;
  bool operator==(const OtaConfig&) const = default;
};

struct OtaConfigResp {
  OtaState state{};
  std::uint32_t offset = 0;
  bool operator==(const OtaConfigResp&) const = default;
};

// ---- Wi-Fi -------------------------------------------------------------------------------------

struct WpaConfig {
  // SecurityNone when not set.
  Security security{};
  // The string is owned, and an empty string means not set.
  std::string ssid;
  std::string password;
  bool operator==(const WpaConfig&) const = default;
};

struct WiFiConfig {
  // The UInt32Value wrapper lets a band value of 0 be sent explicitly, which a plain std::uint32_t
  // could not.
  std::optional<UInt32Value> band_40mhz;
  std::optional<WpaConfig> wpa_config;
  bool operator==(const WiFiConfig&) const = default;
};

// ---- device information ------------------------------------------------------------------------

struct DeviceInfoConfig {
  std::string model;
  std::string sn;
  // The bytes are owned; an empty vector means not set.
  std::vector<std::uint8_t> mac;
  bool operator==(const DeviceInfoConfig&) const = default;
};

struct DeviceInfo {
  std::string model;
  std::string sn;
  std::vector<std::uint8_t> mac;
  // Owned strings, empty when not set.
  std::string hw_version;
  std::string fw_version;
  bool operator==(const DeviceInfo&) const = default;
};

// ---- top-level messages ------------------------------------------------------------------------

// App to the main board.
struct AppMain {
  // msg_id defaults to 0.
  std::uint32_t msg_id = 0;
  std::optional<EegAcqRequest> eeg;
  std::optional<ImuAcqRequest> imu;
  std::optional<OtaConfig> ota_cfg;
  std::optional<BoolValue> device_info_req;
  bool operator==(const AppMain&) const = default;
};

// Main board to the App.
struct MainApp {
  std::uint32_t msg_id = 0;
  // Defaults to ConfigErrSuccess.
  ConfigErr err{};
  std::optional<EegAcqResponse> eeg;
  std::optional<ImuAcqResponse> imu;
  std::optional<OtaConfigResp> ota_resp;
  std::optional<DeviceInfo> device_info;
  bool operator==(const MainApp&) const = default;
};

// App to the BLE module.
struct AppBle {
  // Same default as the other top-level records.
  std::uint32_t msg_id = 0;
  std::optional<DeviceInfoConfig> device_info;
  std::optional<WiFiConfig> wifi_config;
  std::optional<OtaConfig> ota_cfg;
  std::optional<BoolValue> device_info_req;
  std::optional<BoolValue> wifi_config_req;
  std::optional<BoolValue> wifi_status_req;
  bool operator==(const AppBle&) const = default;
};

// BLE module to the App.
struct BleApp {
  std::uint32_t msg_id = 0;
  // Defaults to ConfigErrSuccess.
  ConfigErr error{};
  std::optional<DeviceInfo> device_info;
  std::optional<WiFiConfig> wifi_config;
  // A plain enum, so WiFiStatus::None when absent.
  WiFiStatus wifi_status{};
  std::optional<OtaConfigResp> ota_resp;
  bool operator==(const BleApp&) const = default;
};

// ---- tables ------------------------------------------------------------------------------------

#define TEVO_EEG_CAP_PROTO_MESSAGES(X)                                                      \
  X(BoolValue) X(UInt32Value) X(EegConfig) X(EegLeadOffConfig) X(EegSample) X(EegData)       \
  X(EegAcqRequest) X(EegAcqResponse) X(Xyz) X(ImuCalibrationConfig) X(ImuConfig) X(ImuValue) \
  X(ImuData) X(ImuAcqRequest) X(ImuAcqResponse) X(OtaData) X(OtaConfig) X(OtaConfigResp)     \
  X(WpaConfig) X(WiFiConfig) X(DeviceInfoConfig) X(DeviceInfo) X(AppMain) X(MainApp)         \
  X(AppBle) X(BleApp)

// This enum list and the message list above drive the extern declarations here, the bindings below
// and the definitions in the .cpp, so each name must be in the list to get a table.
#define TEVO_EEG_CAP_PROTO_ENUMS(X)                                                            \
  X(EegSr) X(EegGain) X(EegSignal) X(EegMode) X(Chip) X(AcFreq) X(Current) X(ConfigErr) X(ImuSr) \
  X(ImuType) X(Security) X(OtaCmd) X(OtaState) X(WiFiStatus)

// extern const so every translation unit refers to the single table defined in the .cpp.
#define TEVO_DECLARE_TABLE(T) extern const proto::MessageDesc T##_table;
// Declares one table for each record in the message list.
TEVO_EEG_CAP_PROTO_MESSAGES(TEVO_DECLARE_TABLE)
#undef TEVO_DECLARE_TABLE
#define TEVO_DECLARE_NAMES(T) extern const proto::EnumDesc T##_names;
TEVO_EEG_CAP_PROTO_ENUMS(TEVO_DECLARE_NAMES)
#undef TEVO_DECLARE_NAMES

}  // namespace tevo::eeg_cap_proto

namespace tevo::proto {
// Specialises message_desc and is_message for each record, so that generic code and field_of find
// a record's table from its type alone. The .cpp includes this header before any field_of use, so
// nested message fields resolve at compile time.
#define TEVO_BIND_TABLE(T)                                                                    \
  template <>                                                                                 \
  inline constexpr const MessageDesc* message_desc<eeg_cap_proto::T> = &eeg_cap_proto::T##_table; \
  template <>                                                                                 \
  inline constexpr bool is_message<eeg_cap_proto::T> = true;
// Binds every record in the message list.
TEVO_EEG_CAP_PROTO_MESSAGES(TEVO_BIND_TABLE)
#undef TEVO_BIND_TABLE
#define TEVO_BIND_NAMES(T)                                                                \
  template <>                                                                             \
  inline constexpr const EnumDesc* enum_desc<eeg_cap_proto::T> = &eeg_cap_proto::T##_names; \
  template <>                                                                             \
  inline constexpr bool is_schema_enum<eeg_cap_proto::T> = true;
TEVO_EEG_CAP_PROTO_ENUMS(TEVO_BIND_NAMES)
#undef TEVO_BIND_NAMES
}  // namespace tevo::proto
