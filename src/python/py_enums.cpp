#include "python/py_boundary.hpp"
#include "python/py_enums.hpp"

#include <cstdint>

#include "python/py_args.hpp"

namespace tevo::py {
namespace {

// Declaration order is the order Python lists the members in; values need not follow it.
constexpr enum_member msg_type_members[] = {
    {"Vantor", 0},    {"Pelmar", 1}, {"Quillon", 3}, {"QuillonV1_5", 4}, {"Tessaly", 5},  {"TessalyV2", 6},
    {"Drovik", 2},    {"Sefra", 7},  {"TAV", 8},     {"Wolmet", 9},      {"Fenrow", 10},  {"Halvard", 11},
    {"Ostrel", 12},   {"Lumeth", 13}, {"Cantrel", 15}, {"Zephane", 16},
};
constexpr enum_member noise_types_members[] = {{"FIFTY", 0}, {"SIXTY", 1}, {"FIFTY_AND_SIXTY", 2}};
constexpr enum_member downsampling_members[] = {{"Mean", 0}, {"Median", 1}, {"Max", 2},   {"Min", 3},
                                                {"Sum", 4},  {"First", 5},  {"Last", 6}, {"Extremes", 7}};

constexpr enum_member eeg_sample_rate_members[] = {
    {"SR_None", 0}, {"SR_250Hz", 1}, {"SR_500Hz", 2}, {"SR_1000Hz", 3}, {"SR_2000Hz", 4}};
constexpr enum_member eeg_signal_gain_members[] = {{"GAIN_NONE", 0}, {"GAIN_1", 1}, {"GAIN_2", 2},
                                                   {"GAIN_4", 3},    {"GAIN_6", 4}, {"GAIN_8", 5},
                                                   {"GAIN_12", 6},   {"GAIN_24", 7}};
constexpr enum_member eeg_signal_source_members[] = {
    {"SIGNAL_NONE", 0}, {"NORMAL", 1}, {"SHORTED", 2}, {"MVDD", 3}, {"TEST_SIGNAL", 4}};
constexpr enum_member imu_sample_rate_members[] = {{"SR_NONE", 0}, {"SR_50Hz", 1}, {"SR_100Hz", 2}};
constexpr enum_member wifi_security_members[] = {
    {"SECURITY_NONE", 0}, {"SECURITY_OPEN", 1}, {"SECURITY_WPA2_MIXED_PSK", 2}};
constexpr enum_member lead_off_chip_members[] = {
    {"None", 0}, {"Chip1", 1}, {"Chip2", 2}, {"Chip3", 3}, {"Chip4", 4}};
constexpr enum_member lead_off_freq_members[] = {
    {"None", 0}, {"Dc", 1}, {"Ac7p8hz", 2}, {"Ac31p2hz", 3}, {"AcFdr4", 4}};
constexpr enum_member lead_off_current_members[] = {
    {"None", 0}, {"Cur6nA", 1}, {"Cur24nA", 2}, {"Cur6uA", 3}, {"Cur24uA", 4}};

constexpr enum_member central_adapter_state_members[] = {{"Unknown", 0}, {"PoweredOn", 1}, {"PoweredOff", 2}};
constexpr enum_member connection_state_members[] = {
    {"Connecting", 0}, {"Connected", 1}, {"Disconnecting", 2}, {"Disconnected", 3}};

// EegSignalGain(value): the low byte of a 32-bit value names the member; 8 and above mean none.
PyObject* eeg_signal_gain_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"value"};
  static const signature sig{"EegSignalGain", names, 1, 1};
  PyObject* value_arg = nullptr;
  if (!parse_args(sig, args, kwargs, &value_arg)) return nullptr;
  std::int32_t value = 0;
  if (!to_integer(value_arg, "value", value)) return nullptr;
  auto low = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFF);
  return new_instance(type, std::uint8_t{low < 8 ? low : std::uint8_t{0}});
}

}  // namespace

enum_def msg_type_enum("MsgType", msg_type_members);
enum_def noise_types_enum("NoiseTypes", noise_types_members);
enum_def downsampling_operations_enum("DownsamplingOperations", downsampling_members);

enum_def eeg_sample_rate_enum("EegSampleRate", eeg_sample_rate_members);
enum_def eeg_signal_gain_enum("EegSignalGain", eeg_signal_gain_members, TEVO_ENTRY(eeg_signal_gain_new),
                              "EegSignalGain(value)\n--\n\n");
enum_def eeg_signal_source_enum("EegSignalSource", eeg_signal_source_members);
enum_def imu_sample_rate_enum("ImuSampleRate", imu_sample_rate_members);
enum_def wifi_security_enum("WiFiSecurity", wifi_security_members);
enum_def lead_off_chip_enum("LeadOffChip", lead_off_chip_members);
enum_def lead_off_freq_enum("LeadOffFreq", lead_off_freq_members);
enum_def lead_off_current_enum("LeadOffCurrent", lead_off_current_members);

enum_def central_adapter_state_enum("CentralAdapterState", central_adapter_state_members);
enum_def connection_state_enum("ConnectionState", connection_state_members);

}  // namespace tevo::py
