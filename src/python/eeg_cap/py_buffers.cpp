// eeg_cap: the sample buffers and the lead-off frame windows.
#include "eeg_cap/buffers.hpp"
#include "eeg_cap/data.hpp"
#include "python/eeg_cap/py_eeg_cap_functions.hpp"
#include "python/py_args.hpp"
#include "python/py_boundary.hpp"
#include "python/py_float_list.hpp"

namespace tevo::py {
namespace {

// Builds a Python list with one float list per entry, turning each entry into numbers with
// make_row. An empty entries gives an empty list. PyList_SetItem steals row, so no extra reference
// is dropped. If a row fails, nullptr is returned and the partly filled list goes with py_ref.
template <class Row, class Entries>
PyObject* rows(const Entries& entries, Row make_row) {
  py_ref list = py_ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyObject* row = float_list(make_row(entries[i]));
    if (!row) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row);
  }
  return list.release();
}

// Parses one unsigned integer and hands it to store, returning None. The error text uses
// sig.names[0], so it names eeg_buffer_len or imu_buffer_len as the caller declared.
PyObject* set_buffer_len(const signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         void (*store)(std::uint64_t)) {
  PyObject* a[1];
  std::uint64_t len = 0;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_integer(a[0], sig.names[0], len)) return nullptr;
  store(len);
  Py_RETURN_NONE;
}

using set_eeg_buffer_cfg_decl = declared<"set_eeg_buffer_cfg(eeg_buffer_len)">;
PyObject* set_eeg_buffer_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_buffer_len(set_eeg_buffer_cfg_decl::sig, args, nargs, kwnames, eeg_cap::set_eeg_buffer_len);
}

using set_imu_buffer_cfg_decl = declared<"set_imu_buffer_cfg(imu_buffer_len)">;
PyObject* set_imu_buffer_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_buffer_len(set_imu_buffer_cfg_decl::sig, args, nargs, kwnames, eeg_cap::set_imu_buffer_len);
}

// The clear functions take no arguments and return None.
PyObject* clear_eeg_buffer(PyObject*, PyObject*) {
  eeg_cap::clear_eeg_buffer();
  Py_RETURN_NONE;
}

PyObject* clear_imu_buffer(PyObject*, PyObject*) {
  eeg_cap::clear_imu_buffer();
  Py_RETURN_NONE;
}

// Unlike the two above, this resets the impedance EEG buffers through reset_imp_eeg_buffers.
PyObject* clear_imp_eeg_buffers(PyObject*, PyObject*) {
  eeg_cap::reset_imp_eeg_buffers();
  Py_RETURN_NONE;
}

// Shared parser for both getters: take as an unsigned integer, clean as a bool. It returns false
// with the Python error set on the first failure.
bool take_and_clean(const signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::uint64_t& take, bool& clean) {
  PyObject* a[2];
  return parse_args(sig, args, nargs, kwnames, a) && to_integer(a[0], "take", take) && to_bool(a[1], "clean", clean);
}

using get_eeg_buffer_decl = declared<"get_eeg_buffer(take, clean)">;
PyObject* get_eeg_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t take = 0;
  bool clean = false;
  if (!take_and_clean(get_eeg_buffer_decl::sig, args, nargs, kwnames, take, clean)) return nullptr;
  // take and clean pass through unchanged; the gain returned with the blocks is applied when each
  // block becomes a row.
  eeg_cap::eeg_take taken = eeg_cap::take_eeg_blocks(take, clean);
  // Converted outside the buffer lock.
  return rows(taken.blocks, [&](const eeg_cap::buffered_eeg_block& b) { return eeg_cap::eeg_row(b, taken.gain); });
}

using get_imu_buffer_decl = declared<"get_imu_buffer(take, clean)">;
PyObject* get_imu_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t take = 0;
  bool clean = false;
  if (!take_and_clean(get_imu_buffer_decl::sig, args, nargs, kwnames, take, clean)) return nullptr;
  // IMU records carry no gain, so imu_row is passed as the row maker directly.
  return rows(eeg_cap::take_imu_records(take, clean), eeg_cap::imu_row);
}

}  // namespace

// The functions of this area, in the order the submodule lists them.
PyMethodDef buffer_functions[] = {
    method<set_eeg_buffer_cfg_decl>(TEVO_ENTRY(set_eeg_buffer_cfg)),
    method<set_imu_buffer_cfg_decl>(TEVO_ENTRY(set_imu_buffer_cfg)),
    function_without_arguments<"clear_eeg_buffer()", clear_eeg_buffer>(),
    function_without_arguments<"clear_imu_buffer()", clear_imu_buffer>(),
    function_without_arguments<"clear_imp_eeg_buffers()", clear_imp_eeg_buffers>(),
    method<get_eeg_buffer_decl>(TEVO_ENTRY(get_eeg_buffer)),
    method<get_imu_buffer_decl>(TEVO_ENTRY(get_imu_buffer)),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tevo::py
