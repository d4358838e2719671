// The function definitions of the eeg_cap submodule, defined by the files of their areas and
// registered in order by py_mod_eeg_cap.cpp.
#pragma once

#include "python/py_api.hpp"
#include "python/py_class.hpp"

namespace tevo::py {

// Sample buffers and lead-off windows (py_buffers.cpp).
extern PyMethodDef set_eeg_buffer_cfg_def;
extern PyMethodDef set_imu_buffer_cfg_def;
extern PyMethodDef clear_eeg_buffer_def;
extern PyMethodDef clear_imu_buffer_def;
extern PyMethodDef clear_imp_eeg_buffers_def;
extern PyMethodDef get_eeg_buffer_def;
extern PyMethodDef get_imu_buffer_def;

// Sample decoding (py_eeg_data.cpp).
extern PyMethodDef parse_eeg_data_def;

// Spectrum, downsampling and the per-channel filter banks (py_signal.cpp).
extern PyMethodDef calculate_fft_data_def;
extern PyMethodDef apply_impendance_filter_def;
extern PyMethodDef apply_downsampling_def;
extern PyMethodDef set_env_noise_filter_cfg_def;
extern PyMethodDef remove_env_noise_def;

// Callback slots (py_callbacks.cpp).
extern PyMethodDef set_msg_resp_callback_def;
extern PyMethodDef set_eeg_data_callback_def;
extern PyMethodDef set_imu_data_callback_def;
extern PyMethodDef set_imp_data_callback_def;

// Requests to the BLE module of a connected cap (py_ble_requests.cpp).
extern PyMethodDef get_ble_device_info_def;
extern PyMethodDef get_wifi_config_def;
extern PyMethodDef get_wifi_status_def;
extern PyMethodDef set_ble_device_info_def;
extern PyMethodDef set_wifi_config_def;

// The filter classes (py_filters.cpp).
extern class_def low_pass_filter_class;
extern class_def high_pass_filter_class;
extern class_def band_pass_filter_class;
extern class_def band_stop_filter_class;

// Makes the routing and the impedance path deliver to the eeg_cap slots (once per process).
void install_eeg_cap_event_sink();
// Empties the impedance slot (stopping a lead-off check).
void clear_imp_data_callback();

}  // namespace tevo::py
