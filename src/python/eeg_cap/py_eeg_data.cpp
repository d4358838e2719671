// eeg_cap.parse_eeg_data: one raw sample block to 32 microvolt values.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/eeg_cap/msg_builder.hpp"
#include "python/eeg_cap/py_eeg_cap_functions.hpp"
#include "python/py_args.hpp"
#include "python/py_boundary.hpp"
#include "python/py_enums.hpp"
#include "python/py_float_list.hpp"

namespace tevo::py {
namespace {

// Decodes the block with the gain value and wraps the result as a Python float list.
PyObject* parse_eeg_data_impl(std::span<const std::uint8_t> data, std::uint8_t gain) {
  return float_list(proto::eeg_cap::parse_eeg_data(data, gain));
}

using parse_eeg_data_decl = declared<"parse_eeg_data(data, gain)">;
// data must be bytes-like, and gain must be a value of eeg_signal_gain_enum. Any parse or
// conversion failure returns nullptr with the error set, before anything is decoded.
PyObject* parse_eeg_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const signature& sig = parse_eeg_data_decl::sig;
  PyObject* a[2];
  std::span<const std::uint8_t> data;
  std::uint8_t gain = 0;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_bytes(a[0], "data", data) ||
      !to_enum(a[1], eeg_signal_gain_enum, "gain", gain))
    return nullptr;
  return parse_eeg_data_impl(data, gain);
}

}  // namespace

// The functions of this area, in the order the submodule lists them.
PyMethodDef eeg_data_functions[] = {
    method<parse_eeg_data_decl>(TEVO_ENTRY(parse_eeg_data)),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tevo::py
