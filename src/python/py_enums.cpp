/*
 * Defines the module's enum classes as enum_def globals, each pairing a Python class name with a
 * member table from the protocol, data-handler or BLE code; EegSignalGain alone has a constructor,
 * which reduces any 32-bit integer to a stored byte.
 */
#include "python/py_boundary.hpp"
#include "python/py_enums.hpp"

#include <cstdint>

#include "ble/enums.hpp"
#include "data_handler/enums.hpp"
#include "proto/eeg_cap/enums.hpp"
#include "proto/enums.hpp"
#include "python/py_args.hpp"

namespace tevo::py {
namespace {

using eeg_signal_gain_decl = declared<"EegSignalGain(value)">;

// EegSignalGain(value): the low byte of a 32-bit value names the member; 8 and above mean none.
PyObject* eeg_signal_gain_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const signature& sig = eeg_signal_gain_decl::sig;
  PyObject* value_arg = nullptr;
  if (!parse_args(sig, args, kwargs, &value_arg)) return nullptr;
  std::int32_t value = 0;
  if (!to_integer(value_arg, "value", value)) return nullptr;
  // Going through uint32 keeps negative values well defined: 0x105 gives 5, 7 stays 7, 9 gives 0,
  // and -1 gives 0xFF and so also 0.
  auto low = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFF);
  return new_instance(type, std::uint8_t{low < 8 ? low : std::uint8_t{0}});
}

}  // namespace

enum_def msg_type_enum("MsgType", proto::msg_type_members);
enum_def noise_types_enum("NoiseTypes", dh::noise_types_members);
enum_def downsampling_operations_enum("DownsamplingOperations", dh::downsampling_operations_members);

enum_def eeg_sample_rate_enum("EegSampleRate", proto::eeg_cap::eeg_sample_rate_members);
// One declaration supplies the class name, the doc and the signature that parse_args checks, so
// the three cannot disagree.
enum_def eeg_signal_gain_enum(eeg_signal_gain_decl::name, proto::eeg_cap::eeg_signal_gain_members,
                              TEVO_ENTRY(eeg_signal_gain_new), eeg_signal_gain_decl::doc);
enum_def eeg_signal_source_enum("EegSignalSource", proto::eeg_cap::eeg_signal_source_members);
enum_def imu_sample_rate_enum("ImuSampleRate", proto::eeg_cap::imu_sample_rate_members);
enum_def wifi_security_enum("WiFiSecurity", proto::eeg_cap::wifi_security_members);
enum_def lead_off_chip_enum("LeadOffChip", proto::eeg_cap::lead_off_chip_members);
enum_def lead_off_freq_enum("LeadOffFreq", proto::eeg_cap::lead_off_freq_members);
enum_def lead_off_current_enum("LeadOffCurrent", proto::eeg_cap::lead_off_current_members);

enum_def central_adapter_state_enum("CentralAdapterState", ble::central_adapter_state_members);
enum_def connection_state_enum("ConnectionState", ble::connection_state_members);

}  // namespace tevo::py
