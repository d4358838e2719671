// eeg_cap: the four callback slots and the deliveries the routing and the impedance path make.
#include "eeg_cap/data.hpp"
#include "python/eeg_cap/py_eeg_cap_functions.hpp"
#include "python/py_args.hpp"
#include "python/py_boundary.hpp"
#include "python/py_callback_slot.hpp"
#include "python/py_deliver.hpp"
#include "python/py_float_list.hpp"

namespace tevo::py {
namespace {

struct eeg_cap_slots {
  callback_slot msg_resp;  // set_msg_resp_callback
  callback_slot imp_data;  // set_imp_data_callback
  callback_slot eeg_data;  // set_eeg_data_callback: stored, never called
  callback_slot imu_data;  // set_imu_data_callback: stored, never called
};

eeg_cap_slots& slots() {
  static auto* s = new eeg_cap_slots;  // never destroyed: deliveries may run at exit
  return *s;
}

// Calls the slot's object (interpreter lock held); what it raises is dropped without a record.
void call_slot(const callback_slot& slot, PyObject* const* args, std::size_t nargs) {
  py_ref fn = slot.get();
  if (!fn) return;
  py_ref result = py_ref::steal(call_python([&] { return PyObject_Vectorcall(fn.get(), args, nargs, nullptr); }));
  if (!result) PyErr_Clear();
}

void call_msg_resp(const std::string& json) {
  py_ref text = py_ref::steal(PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size())));
  if (!text) {
    PyErr_Clear();
    return;
  }
  PyObject* args[] = {text.get()};
  call_slot(slots().msg_resp, args, 1);
}

void call_imp_data(std::uint8_t chip, const eeg_cap::impedance_array& values) {
  py_ref py_chip = py_ref::steal(PyLong_FromLong(chip));
  py_ref list = py_ref::steal(float_list(values));
  if (!py_chip || !list) {
    PyErr_Clear();
    return;
  }
  PyObject* args[] = {py_chip.get(), list.get()};
  call_slot(slots().imp_data, args, 2);
}

// The routing and the impedance path run on a parser's routing thread (or, amid a read, on the
// thread of the TCP receive loop that feeds it), without the interpreter lock: their callbacks are
// posted to the producer's delivery lane, in the order produced, and run by the producer's own
// thread or a delivery thread. Without memory for the post, the call is lost.
class python_sink final : public eeg_cap::event_sink {
 public:
  bool wants_msg_resp() noexcept override { return slots().msg_resp.is_set(); }

  void deliver_msg_resp(const std::string& json) noexcept override {
    try {
      post_python([json] { call_msg_resp(json); });
    } catch (const std::exception&) {
    }
  }

  bool wants_imp_data() noexcept override { return slots().imp_data.is_set(); }

  void deliver_imp_data(std::uint8_t chip, const eeg_cap::impedance_array& values) noexcept override {
    try {
      post_python([chip, values] { call_imp_data(chip, values); });
    } catch (const std::exception&) {
    }
  }

  // Behind the producer's callbacks in its lane. Without memory for the post, the step runs now.
  void after_deliveries(std::function<void()> step) noexcept override {
    try {
      post_native(current_lane(), step);
    } catch (const std::exception&) {
      step();
    }
  }
};

PyObject* set_slot(const signature& sig, callback_slot& slot, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  PyObject* func = nullptr;
  if (!parse_args(sig, args, nargs, kwnames, &func)) return nullptr;
  install_eeg_cap_event_sink();
  slot.set(func);
  Py_RETURN_NONE;
}

using set_msg_resp_callback_decl = declared<"set_msg_resp_callback(func)">;
PyObject* set_msg_resp_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_slot(set_msg_resp_callback_decl::sig, slots().msg_resp, args, nargs, kwnames);
}
using set_eeg_data_callback_decl = declared<"set_eeg_data_callback(func)">;
PyObject* set_eeg_data_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_slot(set_eeg_data_callback_decl::sig, slots().eeg_data, args, nargs, kwnames);
}
using set_imu_data_callback_decl = declared<"set_imu_data_callback(func)">;
PyObject* set_imu_data_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_slot(set_imu_data_callback_decl::sig, slots().imu_data, args, nargs, kwnames);
}
using set_imp_data_callback_decl = declared<"set_imp_data_callback(func)">;
PyObject* set_imp_data_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_slot(set_imp_data_callback_decl::sig, slots().imp_data, args, nargs, kwnames);
}

}  // namespace

void install_eeg_cap_event_sink() {
  static python_sink* sink = [] {
    auto* s = new python_sink;  // installed for the process
    eeg_cap::set_event_sink(s);
    return s;
  }();
  (void)sink;
}

void clear_imp_data_callback() { slots().imp_data.clear(); }

// The functions of this area, in the order the submodule lists them.
PyMethodDef callback_functions[] = {
    method<set_msg_resp_callback_decl>(TEVO_ENTRY(set_msg_resp_callback)),
    method<set_eeg_data_callback_decl>(TEVO_ENTRY(set_eeg_data_callback)),
    method<set_imu_data_callback_decl>(TEVO_ENTRY(set_imu_data_callback)),
    method<set_imp_data_callback_decl>(TEVO_ENTRY(set_imp_data_callback)),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tevo::py
