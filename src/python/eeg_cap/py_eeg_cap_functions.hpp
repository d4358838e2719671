// The function tables of the eeg_cap submodule, defined by the files of their areas and
// registered in order by py_mod_eeg_cap.cpp.
#pragma once

#include "python/py_api.hpp"
#include "python/py_class.hpp"

namespace tevo::py {

// The functions of each area, defined (each table ending with an empty entry) by the area's file:
// a new function is one entry there.
extern PyMethodDef scan_functions[];       // mDNS discovery (py_mdns.cpp)
extern PyMethodDef buffer_functions[];     // sample buffers and lead-off windows (py_buffers.cpp)
extern PyMethodDef eeg_data_functions[];   // sample decoding (py_eeg_data.cpp)
extern PyMethodDef signal_functions[];     // spectrum, downsampling, filter banks (py_signal.cpp)
extern PyMethodDef callback_functions[];   // callback slots (py_callbacks.cpp)
extern PyMethodDef ble_request_functions[];  // requests to the cap's BLE module (py_ble_requests.cpp)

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
