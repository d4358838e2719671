// Field tables and enum value names of the EEG cap schema. Field kinds and nested tables follow
// from the member types, so a table cannot disagree with its record.
#include "generated/eeg_cap_proto.hpp"

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

namespace tevo::eeg_cap_proto {
namespace {

using proto::EnumValueNames;
using proto::FieldDesc;
using proto::FieldKind;
using proto::MessageDesc;

// The primary template has no `type`, so naming optional_inner<T>::type for anything but a
// std::optional stops the build; field_of relies on this to reject a member type that none of its
// branches matches.
template <class T>
struct optional_inner {};
// For std::optional<T> it exposes T, so an optional message member is described by the table of
// the record it holds: std::optional<EegSample> resolves to EegSample.
template <class T>
struct optional_inner<std::optional<T>> {
  using type = T;
};

// Builds one field descriptor at compile time and picks the kind from the member's C++ type T. A
// FIELD entry therefore gives only the number, the names and the offset, and a kind cannot be
// written that disagrees with the member.
template <class T>
consteval FieldDesc field_of(std::uint32_t number, std::string_view name, std::string_view json_name,
                             std::size_t offset) {
  // UInt32 is only a starting value; each branch below sets the kind again.
  FieldDesc f{number, FieldKind::UInt32, name, json_name, offset};
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    f.kind = FieldKind::UInt32;
  } else if constexpr (std::is_same_v<T, bool>) {
    f.kind = FieldKind::Bool;
  } else if constexpr (std::is_same_v<T, float>) {
    f.kind = FieldKind::Float;
  } else if constexpr (std::is_enum_v<T>) {
    // Schema enums must sit over std::int32_t, as the header declares them all; any other
    // underlying type fails to compile here.
    static_assert(std::is_same_v<std::underlying_type_t<T>, std::int32_t>);
    f.kind = FieldKind::Enum;
    // Reads the value-name table that the header's enum_desc specialisation binds for T.
    f.enum_type = proto::enum_desc<T>;
  } else if constexpr (std::is_same_v<T, std::string>) {
    f.kind = FieldKind::String;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    // Byte fields must be exactly std::vector<std::uint8_t>. A vector of any other element type
    // falls through to the message branch and fails to compile there.
    f.kind = FieldKind::Bytes;
  } else {
    using M = typename optional_inner<T>::type;
    // Any type not matched above is taken to be an optional message; a plain record member would
    // fail at optional_inner.
    f.kind = FieldKind::Message;
    // Points at the nested record's own table, which the header binds through message_desc, so a
    // nested record is described once and shared by reference.
    f.message_type = proto::message_desc<M>;
  }
  return f;
}

// Joins a record's name and field list with the optional_get and optional_emplace instantiations
// for R. Code that starts from the table alone thereby holds functions specific to R.
template <class R>
consteval MessageDesc message_of(std::string_view name, std::span<const FieldDesc> fields) {
  // offsetof is only required to work on standard-layout classes. This check turns a record that
  // is not standard-layout into a build error, so no table carries an offset the language does not
  // guarantee.
  static_assert(std::is_standard_layout_v<R>, "field offsets need a standard-layout record");
  // Both function pointers are fixed per record type, so two tables never share them unless their
  // records are the same type.
  return MessageDesc{name, fields, &proto::optional_get<R>, &proto::optional_emplace<R>};
}

// The schema name of a member is its C++ name, except where noted.
#define FIELD(R, member, number, json) \
  field_of<decltype(R::member)>(number, #member, json, offsetof(R, member))
// Like FIELD, but the schema name is given separately, for a member whose schema or debug name
// differs from its C++ name.
#define FIELD_NAMED(R, member, number, name, json) \
  field_of<decltype(R::member)>(number, name, json, offsetof(R, member))

// A single field numbered 1. The record stays a message so that an optional holding it can tell
// absent from present-with-false.
constexpr FieldDesc BoolValue_fields[] = {FIELD(BoolValue, value, 1, "value")};
// Same shape as BoolValue, so a present zero can be told from an absent value.
constexpr FieldDesc UInt32Value_fields[] = {FIELD(UInt32Value, value, 1, "value")};

// In each entry, FIELD stringizes the member for the schema name, and the last argument is the
// JSON name, written out in full.
constexpr FieldDesc EegConfig_fields[] = {
    FIELD(EegConfig, freq, 1, "freq"),
    FIELD(EegConfig, gain, 2, "gain"),
    FIELD(EegConfig, source, 3, "source"),
};
// JSON names are the camel-cased form of the member: ac_freq becomes acFreq.
constexpr FieldDesc EegLeadOffConfig_fields[] = {
    FIELD(EegLeadOffConfig, chip, 1, "chip"),       FIELD(EegLeadOffConfig, ac_freq, 2, "acFreq"),
    FIELD(EegLeadOffConfig, current, 3, "current"), FIELD(EegLeadOffConfig, freq, 4, "freq"),
    FIELD(EegLeadOffConfig, gain, 5, "gain"),
};
// The sample payload is a Bytes field, because field_of matches std::vector<std::uint8_t>.
constexpr FieldDesc EegSample_fields[] = {
    FIELD(EegSample, timestamp, 1, "timestamp"),
    FIELD(EegSample, data, 2, "data"),
};
// Four optional samples numbered 1 to 4, then scalars 5 to 7; any subset of the samples may be
// absent.
constexpr FieldDesc EegData_fields[] = {
    FIELD(EegData, sample_1, 1, "sample1"),
    FIELD(EegData, sample_2, 2, "sample2"),
    FIELD(EegData, sample_3, 3, "sample3"),
    FIELD(EegData, sample_4, 4, "sample4"),
    FIELD(EegData, lead_off_chip, 5, "leadOffChip"),
    FIELD(EegData, freq, 6, "freq"),
    FIELD(EegData, gain, 7, "gain"),
};
// Numbering starts at 2. A number with no entry in a table has no member in the record.
constexpr FieldDesc EegAcqRequest_fields[] = {
    FIELD(EegAcqRequest, config, 2, "config"),
    FIELD(EegAcqRequest, lead_off, 3, "leadOff"),
    FIELD(EegAcqRequest, config_req, 4, "configReq"),
    FIELD(EegAcqRequest, lead_off_req, 5, "leadOffReq"),
    FIELD(EegAcqRequest, enable, 6, "enable"),
    FIELD(EegAcqRequest, mode, 7, "mode"),
    FIELD(EegAcqRequest, mode_req, 8, "modeReq"),
};
// The response numbers start at 1, so request and response numbers are not aligned: config is 2 in
// the request and 1 here.
constexpr FieldDesc EegAcqResponse_fields[] = {
    FIELD(EegAcqResponse, config, 1, "config"),
    FIELD(EegAcqResponse, data, 2, "data"),
    FIELD(EegAcqResponse, lead_off, 3, "leadOff"),
    FIELD(EegAcqResponse, mode, 4, "mode"),
};

// Three Float fields, chosen by field_of because the members are float.
constexpr FieldDesc Xyz_fields[] = {
    FIELD(Xyz, x, 1, "x"),
    FIELD(Xyz, y, 2, "y"),
    FIELD(Xyz, z, 3, "z"),
};
// Each of the six members is an optional Xyz, so each refers to Xyz_table through message_desc.
constexpr FieldDesc ImuCalibrationConfig_fields[] = {
    FIELD(ImuCalibrationConfig, acc, 1, "acc"),
    FIELD(ImuCalibrationConfig, gyro, 2, "gyro"),
    FIELD(ImuCalibrationConfig, mag_hard_iron, 3, "magHardIron"),
    FIELD(ImuCalibrationConfig, mag_soft_iron_a, 4, "magSoftIronA"),
    FIELD(ImuCalibrationConfig, mag_soft_iron_b, 5, "magSoftIronB"),
    FIELD(ImuCalibrationConfig, mag_soft_iron_c, 6, "magSoftIronC"),
};
// Mixes enums, an optional nested record and floats; field_of chooses the kind for each from its
// member type.
constexpr FieldDesc ImuConfig_fields[] = {
    FIELD(ImuConfig, freq, 1, "freq"),
    FIELD(ImuConfig, acc_type, 2, "accType"),
    FIELD(ImuConfig, gyro_type, 3, "gyroType"),
    FIELD(ImuConfig, mag_type, 4, "magType"),
    FIELD(ImuConfig, correction, 5, "correction"),
    FIELD(ImuConfig, acc_coefficient, 6, "accCoefficient"),
    FIELD(ImuConfig, gyro_coefficient, 7, "gyroCoefficient"),
    FIELD(ImuConfig, mag_coefficient, 8, "magCoefficient"),
};
// Numbering starts at 2 and type is field 5.
constexpr FieldDesc ImuValue_fields[] = {
    FIELD(ImuValue, cord_x, 2, "cordX"),
    FIELD(ImuValue, cord_y, 3, "cordY"),
    FIELD(ImuValue, cord_z, 4, "cordZ"),
    // Debug text and decode errors name it in escaped-identifier form (a reserved word); JSON
    // writes the plain name.
    FIELD_NAMED(ImuValue, type, 5, "r#type", "type"),
};
// The coefficients and freq follow the nested values, as fields 5 to 8.
constexpr FieldDesc ImuData_fields[] = {
    FIELD(ImuData, timestamp, 1, "timestamp"),
    FIELD(ImuData, accel, 2, "accel"),
    FIELD(ImuData, gyro, 3, "gyro"),
    FIELD(ImuData, mag, 4, "mag"),
    FIELD(ImuData, acc_coefficient, 5, "accCoefficient"),
    FIELD(ImuData, gyro_coefficient, 6, "gyroCoefficient"),
    FIELD(ImuData, mag_coefficient, 7, "magCoefficient"),
    FIELD(ImuData, freq, 8, "freq"),
};
// The request numbers start at 2, as in EegAcqRequest.
constexpr FieldDesc ImuAcqRequest_fields[] = {
    FIELD(ImuAcqRequest, config, 2, "config"),
    FIELD(ImuAcqRequest, config_req, 3, "configReq"),
    FIELD(ImuAcqRequest, enable, 4, "enable"),
};
// The response holds either a configuration or data, or both, as optionals 1 and 2.
constexpr FieldDesc ImuAcqResponse_fields[] = {
    FIELD(ImuAcqResponse, config, 1, "config"),
    FIELD(ImuAcqResponse, data, 2, "data"),
};

// The payload is Bytes, and finished is a Bool.
constexpr FieldDesc OtaData_fields[] = {
    FIELD(OtaData, offset, 1, "offset"),
    FIELD(OtaData, data, 2, "data"),
    FIELD(OtaData, finished, 3, "finished"),
};
// file_md5 and file_sha256 are String fields, because they are std::string members.
constexpr FieldDesc OtaConfig_fields[] = {
    FIELD(OtaConfig, cmd, 1, "cmd"),
    FIELD(OtaConfig, ota_data, 2, "otaData"),
    FIELD(OtaConfig, file_size, 3, "fileSize"),
    FIELD(OtaConfig, file_md5, 4, "fileMd5"),
    FIELD(OtaConfig, file_sha256, 5, "fileSha256"),
};
// Both fields are plain scalars.
constexpr FieldDesc OtaConfigResp_fields[] = {
    FIELD(OtaConfigResp, state, 1, "state"),
    FIELD(OtaConfigResp, offset, 2, "offset"),
};

// The enum kind is chosen for security, and the String kind for ssid and password.
constexpr FieldDesc WpaConfig_fields[] = {
    FIELD(WpaConfig, security, 1, "security"),
    FIELD(WpaConfig, ssid, 2, "ssid"),
    FIELD(WpaConfig, password, 3, "password"),
};
// band_40mhz refers to the UInt32Value table through its optional wrapper.
constexpr FieldDesc WiFiConfig_fields[] = {
    FIELD(WiFiConfig, band_40mhz, 1, "band40mhz"),
    FIELD(WiFiConfig, wpa_config, 2, "wpaConfig"),
};

// mac is Bytes, and model and sn are String.
constexpr FieldDesc DeviceInfoConfig_fields[] = {
    FIELD(DeviceInfoConfig, model, 1, "model"),
    FIELD(DeviceInfoConfig, sn, 2, "sn"),
    FIELD(DeviceInfoConfig, mac, 3, "mac"),
};
// This record extends DeviceInfoConfig's three fields with versions numbered 4 and 5.
constexpr FieldDesc DeviceInfo_fields[] = {
    FIELD(DeviceInfo, model, 1, "model"),
    FIELD(DeviceInfo, sn, 2, "sn"),
    FIELD(DeviceInfo, mac, 3, "mac"),
    FIELD(DeviceInfo, hw_version, 4, "hwVersion"),
    FIELD(DeviceInfo, fw_version, 5, "fwVersion"),
};

// AppMain has no number 2, while MainApp uses 2 for err. The same number in different tables does
// not mean the same member.
constexpr FieldDesc AppMain_fields[] = {
    FIELD(AppMain, msg_id, 1, "msgId"),
    FIELD(AppMain, eeg, 3, "eeg"),
    FIELD(AppMain, imu, 4, "imu"),
    FIELD(AppMain, ota_cfg, 5, "otaCfg"),
    FIELD(AppMain, device_info_req, 6, "deviceInfoReq"),
};
// err is a plain enum field, 2, between msg_id and the optional sub-messages.
constexpr FieldDesc MainApp_fields[] = {
    FIELD(MainApp, msg_id, 1, "msgId"),
    FIELD(MainApp, err, 2, "err"),
    FIELD(MainApp, eeg, 3, "eeg"),
    FIELD(MainApp, imu, 4, "imu"),
    FIELD(MainApp, ota_resp, 5, "otaResp"),
    FIELD(MainApp, device_info, 6, "deviceInfo"),
};
// AppBle has no number 2; its sub-messages run from 3 to 8.
constexpr FieldDesc AppBle_fields[] = {
    FIELD(AppBle, msg_id, 1, "msgId"),
    FIELD(AppBle, device_info, 3, "deviceInfo"),
    FIELD(AppBle, wifi_config, 4, "wifiConfig"),
    FIELD(AppBle, ota_cfg, 5, "otaCfg"),
    FIELD(AppBle, device_info_req, 6, "deviceInfoReq"),
    FIELD(AppBle, wifi_config_req, 7, "wifiConfigReq"),
    FIELD(AppBle, wifi_status_req, 8, "wifiStatusReq"),
};
// error and wifi_status are plain enums, not optionals, so their value 0 stands for not set.
constexpr FieldDesc BleApp_fields[] = {
    FIELD(BleApp, msg_id, 1, "msgId"),
    FIELD(BleApp, error, 2, "error"),
    FIELD(BleApp, device_info, 3, "deviceInfo"),
    FIELD(BleApp, wifi_config, 4, "wifiConfig"),
    FIELD(BleApp, wifi_status, 5, "wifiStatus"),
    FIELD(BleApp, ota_resp, 6, "otaResp"),
};

#undef FIELD
#undef FIELD_NAMED

// ---- enum value names: {schema name, debug name}, by number ------------------------------------

constexpr EnumValueNames EegSr_values[] = {
    {"EEG_SR_NONE", "EegSrNone"},     {"EEG_SR_250Hz", "EegSr250hz"},
    {"EEG_SR_500Hz", "EegSr500hz"},   {"EEG_SR_1000Hz", "EegSr1000hz"},
    {"EEG_SR_2000Hz", "EegSr2000hz"},
};
// Entry i holds the schema and debug names of the enumerator whose value is i, so the order must
// match the enum in the header. EEG_GAIN_24 sits at index 7, not 24.
constexpr EnumValueNames EegGain_values[] = {
    {"EEG_GAIN_NONE", "EegGainNone"}, {"EEG_GAIN_1", "EegGain1"},   {"EEG_GAIN_2", "EegGain2"},
    {"EEG_GAIN_4", "EegGain4"},       {"EEG_GAIN_6", "EegGain6"},   {"EEG_GAIN_8", "EegGain8"},
    {"EEG_GAIN_12", "EegGain12"},     {"EEG_GAIN_24", "EegGain24"},
};
// The schema names here have no type prefix except SIGNAL_NONE.
constexpr EnumValueNames EegSignal_values[] = {
    {"SIGNAL_NONE", "SignalNone"}, {"NORMAL", "Normal"},          {"SHORTED", "Shorted"},
    {"MVDD", "Mvdd"},              {"TEST_SIGNAL", "TestSignal"},
};
// The debug names are the bare enumerators, matching EegMode::None, Normal and LeadOff.
constexpr EnumValueNames EegMode_values[] = {
    {"EEG_MODE_NONE", "None"},
    {"EEG_MODE_NORMAL", "Normal"},
    {"EEG_MODE_LEAD_OFF", "LeadOff"},
};
// Index 0 is CHIP_NONE, and chips 1 to 4 sit at the indexes equal to their numbers.
constexpr EnumValueNames Chip_values[] = {
    {"CHIP_NONE", "ChipNone"}, {"CHIP_1", "Chip1"}, {"CHIP_2", "Chip2"},
    {"CHIP_3", "Chip3"},       {"CHIP_4", "Chip4"},
};
// The schema name AC_Fdr_4 keeps its mixed case, while the debug name is AcFdr4.
constexpr EnumValueNames AcFreq_values[] = {
    {"FREQ_NONE", "FreqNone"},   {"DC", "Dc"},          {"AC_7P8HZ", "Ac7p8hz"},
    {"AC_31P2HZ", "Ac31p2hz"},   {"AC_Fdr_4", "AcFdr4"},
};
// The unit suffixes keep their case in both names.
constexpr EnumValueNames Current_values[] = {
    {"CUR_NONE", "CurNone"}, {"CUR_6nA", "Cur6nA"},   {"CUR_24nA", "Cur24nA"},
    {"CUR_6uA", "Cur6uA"},   {"CUR_24uA", "Cur24uA"},
};
// Success is at index 0, which is also the value of a value-initialised ConfigErr.
constexpr EnumValueNames ConfigErr_values[] = {
    {"CONFIG_ERR_SUCCESS", "ConfigErrSuccess"},
    {"CONFIG_ERR_HARDWARE", "ConfigErrHardware"},
    {"CONFIG_ERR_PARAMETER", "ConfigErrParameter"},
    {"CONFIG_ERR_UNKNOWN", "ConfigErrUnknown"},
};
// The three entries match ImuSr's three enumerators.
constexpr EnumValueNames ImuSr_values[] = {
    {"IMU_SR_NONE", "ImuSrNone"},
    {"IMU_SR_50Hz", "ImuSr50hz"},
    {"IMU_SR_100Hz", "ImuSr100hz"},
};
// Shared by acc_type, gyro_type, mag_type and ImuValue::type.
constexpr EnumValueNames ImuType_values[] = {
    {"IMU_TYPE_NONE", "ImuTypeNone"},
    {"RAW_DATA", "RawData"},
    {"CALIBRATED_DATA", "CalibratedData"},
};
// The entries run from SecurityNone at 0 to SecurityWpa2MixedPsk at 2.
constexpr EnumValueNames Security_values[] = {
    {"SECURITY_NONE", "SecurityNone"},
    {"SECURITY_OPEN", "SecurityOpen"},
    {"SECURITY_WPA2_MIXED_PSK", "SecurityWpa2MixedPsk"},
};
// Several enums spell their value 0 as "NONE". Each enum has its own table, bound by its type, so
// the shared spelling does not clash.
constexpr EnumValueNames OtaCmd_values[] = {
    {"NONE", "None"},
    {"OTA_START", "OtaStart"},
    {"OTA_REBOOT", "OtaReboot"},
};
// Six entries, from None at 0 to Abort at 5.
constexpr EnumValueNames OtaState_values[] = {
    {"NONE", "None"},           {"DOWNLOADING", "Downloading"}, {"DOWNLOAD_FINISHED", "DownloadFinished"},
    {"REBOOTING", "Rebooting"}, {"REBOOTED", "Rebooted"},       {"ABORT", "Abort"},
};
// CONN_SUCCESS is 3 and CONN_FAIL is 4.
constexpr EnumValueNames WiFiStatus_values[] = {
    {"NONE", "None"},
    {"IDLE", "Idle"},
    {"CONNECTING", "Connecting"},
    {"CONN_SUCCESS", "ConnSuccess"},
    {"CONN_FAIL", "ConnFail"},
};

}  // namespace

// These are defined outside the anonymous namespace, so each T_table has the external linkage that
// the header's extern declarations require. #T gives the record's name, and T##_fields needs a
// matching _fields array above for every name in the message list. constinit forces compile-time
// initialisation.
#define TEVO_DEFINE_TABLE(T) constinit const proto::MessageDesc T##_table = message_of<T>(#T, T##_fields);
// Expands once for each record in the header's list, producing one table per record.
TEVO_EEG_CAP_PROTO_MESSAGES(TEVO_DEFINE_TABLE)
#undef TEVO_DEFINE_TABLE

#define TEVO_DEFINE_NAMES(T) constinit const proto::EnumDesc T##_names{#T, T##_values};
TEVO_EEG_CAP_PROTO_ENUMS(TEVO_DEFINE_NAMES)
#undef TEVO_DEFINE_NAMES

}  // namespace tevo::eeg_cap_proto
