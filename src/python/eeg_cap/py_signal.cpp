// eeg_cap: the signal-processing functions: spectrum, downsampling, and the process-wide filter
// banks. Arguments are converted first; argument errors of the core become ValueError.
#include <cstdint>
#include <vector>

#include "data_handler/downsampling.hpp"
#include "data_handler/filter_tevo.hpp"
#include "data_handler/spectrum.hpp"
#include "python/eeg_cap/py_eeg_cap_functions.hpp"
#include "python/py_args.hpp"
#include "python/py_boundary.hpp"
#include "python/py_enums.hpp"
#include "python/py_float_list.hpp"

namespace tevo::py {
namespace {

// Turns a core signal_error into a ValueError carrying the core's message. It returns nullptr, so
// a wrapper can return its result directly.
PyObject* value_error(dh::signal_error e) { return raise(PyExc_ValueError, dh::message(e)); }

using calculate_fft_data_decl = declared<"calculate_fft_data(data, fs)">;
// Converts data to a vector of doubles and fs to a double, asks the core for the spectrum, and
// returns (freqs, amplitudes) as a tuple of two float lists.
PyObject* calculate_fft_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const signature& sig = calculate_fft_data_decl::sig;
  PyObject* a[2];
  std::vector<double> data;
  double fs = 0;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_double_sequence(a[0], "data", data) ||
      !to_double(a[1], "fs", fs))
    return nullptr;
  auto spectrum = dh::calculate_fft_data(data, fs);
  if (!spectrum) return value_error(spectrum.error());
  // Each list is held by a py_ref, so if building the second one fails, the first is released on
  // return.
  py_ref freqs = py_ref::steal(float_list(spectrum->freqs));
  if (!freqs) return nullptr;
  py_ref amplitudes = py_ref::steal(float_list(spectrum->amplitudes));
  if (!amplitudes) return nullptr;
  // PyTuple_Pack adds its own reference to each item. The py_refs then drop theirs on return,
  // which leaves the tuple as the lists' owner.
  return PyTuple_Pack(2, freqs.get(), amplitudes.get());
}

// (data, channel) for the two per-channel bank operations.
PyObject* bank_call(const signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    result<void, dh::signal_error> (*op)(std::span<double>, std::size_t)) {
  // Shared body of the two per-channel bank calls. The channel is read as uint64 and narrowed to
  // size_t. `op` rewrites the converted copy through the span, so the caller's sequence stays
  // unchanged.
  PyObject* a[2];
  std::vector<double> data;
  std::uint64_t channel = 0;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_double_sequence(a[0], "data", data) ||
      !to_integer(a[1], "channel", channel))
    return nullptr;
  // The bank locks are never held by anyone who waits for the interpreter lock, so waiting for
  // them here with it held cannot deadlock.
  if (auto r = op(data, static_cast<std::size_t>(channel)); !r) return value_error(r.error());
  // This returns `data` after `op` has rewritten it in place, as a new float list.
  return float_list(data);
}

using apply_impendance_filter_decl = declared<"apply_impendance_filter(data, channel)">;
// Runs the impedance filter bank on one channel through bank_call.
PyObject* apply_impendance_filter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bank_call(apply_impendance_filter_decl::sig, args, nargs, kwnames, dh::apply_impendance_filter);
}

using remove_env_noise_decl = declared<"remove_env_noise(data, channel)">;
// Runs the environment-noise bank on one channel through bank_call.
PyObject* remove_env_noise(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bank_call(remove_env_noise_decl::sig, args, nargs, kwnames, dh::remove_env_noise);
}

using set_env_noise_filter_cfg_decl = declared<"set_env_noise_filter_cfg(noise_type, fs)">;
PyObject* set_env_noise_filter_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const signature& sig = set_env_noise_filter_cfg_decl::sig;
  PyObject* a[2];
  std::uint8_t noise_type = 0;
  double fs = 0;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_enum(a[0], noise_types_enum, "noise_type", noise_type) ||
      !to_double(a[1], "fs", fs))
    return nullptr;
  // noise_type has already been converted through noise_types_enum by to_enum before this cast.
  // Success returns None, and a configuration the core refuses becomes ValueError.
  if (auto r = dh::set_env_noise_filter_cfg(static_cast<dh::NoiseTypes>(noise_type), fs); !r)
    return value_error(r.error());
  Py_RETURN_NONE;
}

using apply_downsampling_decl = declared<"apply_downsampling(data, window_size, operation)">;
PyObject* apply_downsampling(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const signature& sig = apply_downsampling_decl::sig;
  PyObject* a[3];
  std::vector<double> data;
  std::uint64_t window_size = 0;
  std::uint8_t operation = 0;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_double_sequence(a[0], "data", data) ||
      !to_integer(a[1], "window_size", window_size) ||
      !to_enum(a[2], downsampling_operations_enum, "operation", operation))
    return nullptr;
  // window_size reaches the core unchanged as uint64. A window the core refuses comes back as an
  // error and is raised as ValueError.
  auto out = dh::apply_downsampling(data, window_size, static_cast<dh::DownsamplingOperations>(operation));
  if (!out) return value_error(out.error());
  return float_list(*out);
}

}  // namespace

// The functions of this area, in the order the submodule lists them.
PyMethodDef signal_functions[] = {
    method<calculate_fft_data_decl>(TEVO_ENTRY(calculate_fft_data)),
    method<apply_impendance_filter_decl>(TEVO_ENTRY(apply_impendance_filter)),
    method<apply_downsampling_decl>(TEVO_ENTRY(apply_downsampling)),
    method<set_env_noise_filter_cfg_decl>(TEVO_ENTRY(set_env_noise_filter_cfg)),
    method<remove_env_noise_decl>(TEVO_ENTRY(remove_env_noise)),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tevo::py
