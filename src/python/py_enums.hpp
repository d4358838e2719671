// The module's thirteen enum classes.
#pragma once

#include "python/py_enum_class.hpp"

namespace tevo::py {

// Top-level module.
extern enum_def msg_type_enum;
extern enum_def noise_types_enum;
extern enum_def downsampling_operations_enum;

// eeg_cap: device settings.
extern enum_def eeg_sample_rate_enum;
extern enum_def eeg_signal_gain_enum;
extern enum_def eeg_signal_source_enum;
extern enum_def imu_sample_rate_enum;
extern enum_def wifi_security_enum;
extern enum_def lead_off_chip_enum;
extern enum_def lead_off_freq_enum;
extern enum_def lead_off_current_enum;

// ble.
extern enum_def central_adapter_state_enum;
extern enum_def connection_state_enum;

}  // namespace tevo::py
