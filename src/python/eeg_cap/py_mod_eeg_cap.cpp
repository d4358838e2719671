#include "python/eeg_cap/py_mod_eeg_cap.hpp"

#include "python/eeg_cap/py_eeg_cap_functions.hpp"
#include "python/py_enums.hpp"
#include "python/py_module.hpp"

namespace tevo::py {

bool init_eeg_cap_module(PyObject* m) {
  // Registration order is the order of the submodule's __all__: the classes, then the functions.
  class_def* const classes[] = {
      &eeg_sample_rate_enum.cls, &eeg_signal_gain_enum.cls, &eeg_signal_source_enum.cls,
      &imu_sample_rate_enum.cls, &wifi_security_enum.cls,   &lead_off_chip_enum.cls,
      &lead_off_freq_enum.cls,   &lead_off_current_enum.cls,
      &low_pass_filter_class,    &high_pass_filter_class,   &band_pass_filter_class,
      &band_stop_filter_class,
  };
  for (class_def* cls : classes)
    if (!add_class(m, *cls)) return false;

  PyMethodDef* const functions[] = {
      &set_eeg_buffer_cfg_def,
      &set_imu_buffer_cfg_def,
      &clear_eeg_buffer_def,
      &clear_imu_buffer_def,
      &clear_imp_eeg_buffers_def,
      &get_eeg_buffer_def,
      &get_imu_buffer_def,
      &parse_eeg_data_def,
      &calculate_fft_data_def,
      &apply_impendance_filter_def,
      &apply_downsampling_def,
      &set_env_noise_filter_cfg_def,
      &remove_env_noise_def,
      &set_msg_resp_callback_def,
      &set_eeg_data_callback_def,
      &set_imu_data_callback_def,
      &set_imp_data_callback_def,
      &get_ble_device_info_def,
      &get_wifi_config_def,
      &get_wifi_status_def,
      &set_ble_device_info_def,
      &set_wifi_config_def,
  };
  for (PyMethodDef* fn : functions)
    if (!add_function(m, *fn)) return false;
  return true;
}

}  // namespace tevo::py
