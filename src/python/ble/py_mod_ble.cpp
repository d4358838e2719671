// The `ble` submodule: the two enum classes, the five awaitable operations, the seven callback
// setters with their Python slots and deliveries, and the result classes the callbacks receive.
#include "python/ble/py_mod_ble.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/core.hpp"
#include "ble/lib.hpp"
#include "log/log.hpp"
#include "python/py_args.hpp"
#include "python/py_callback_slot.hpp"
#include "python/py_class.hpp"
#include "python/py_enums.hpp"
#include "python/py_future.hpp"
#include "python/py_boundary.hpp"
#include "python/py_deliver.hpp"
#include "runtime/epoch_mutex.hpp"
#include "runtime/runtime.hpp"
#include "python/py_module.hpp"

namespace tevo::py {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::python::ble::py_mod_ble";

// ---- result classes -------------------------------------------------------------------------------

PyGetSetDef scan_result_getset[] = {
    read_only_attribute<ble::ScanResult, &ble::ScanResult::id>("id"),
    read_only_attribute<ble::ScanResult, &ble::ScanResult::name>("name"),
    read_only_attribute<ble::ScanResult, &ble::ScanResult::rssi>("rssi"),
    read_only_attribute<ble::ScanResult, &ble::ScanResult::is_in_pairing_mode>("is_in_pairing_mode"),
    read_only_attribute<ble::ScanResult, &ble::ScanResult::battery_level>("battery_level"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot scan_result_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TEVO_ENTRY(no_constructor))},
    {Py_tp_dealloc, reinterpret_cast<void*>(TEVO_ENTRY(dealloc<ble::ScanResult>))},
    {Py_tp_getset, scan_result_getset},
    {0, nullptr},
};
class_def scan_result_class("ScanResult", nullptr, sizeof(instance<ble::ScanResult>), scan_result_slots);

PyGetSetDef device_info_getset[] = {
    read_only_attribute<ble::BLEDeviceInfo, &ble::BLEDeviceInfo::manufacturer>("manufacturer"),
    read_only_attribute<ble::BLEDeviceInfo, &ble::BLEDeviceInfo::model>("model"),
    read_only_attribute<ble::BLEDeviceInfo, &ble::BLEDeviceInfo::serial>("serial"),
    read_only_attribute<ble::BLEDeviceInfo, &ble::BLEDeviceInfo::hardware>("hardware"),
    read_only_attribute<ble::BLEDeviceInfo, &ble::BLEDeviceInfo::firmware>("firmware"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot device_info_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TEVO_ENTRY(no_constructor))},
    {Py_tp_dealloc, reinterpret_cast<void*>(TEVO_ENTRY(dealloc<ble::BLEDeviceInfo>))},
    {Py_tp_getset, device_info_getset},
    {0, nullptr},
};
class_def device_info_class("BLEDeviceInfo", nullptr, sizeof(instance<ble::BLEDeviceInfo>), device_info_slots);

// ---- Python slots and deliveries ------------------------------------------------------------------

// A kind's Python slot, and its delivery lock: deliveries of one kind never overlap, also when
// different producers post them. The lock is taken with the interpreter lock released, and no
// setter takes it, so a callback may call any setter.
struct kind_slot {
  callback_slot callable;
  rt::epoch_mutex delivering;  // a forked child does not wait for the parent's delivery
};

struct ble_slots {
  callback_slot adapter_state;  // PY_ADAPTER_STATE_CALLBACK: stored, never called
  kind_slot device_discovered;  // PY_DEVICE_DISCOVERED_CALLBACK
  kind_slot scan_result;        // PY_SCAN_RESULT_CALLBACK
  kind_slot connection_state;   // PY_CONNECTION_STATE_CALLBACK
  kind_slot received_data;      // PY_RECEIVED_DATA_CALLBACK
  kind_slot battery_level;      // PY_BATTERY_LEVEL_CALLBACK
  kind_slot device_info;        // PY_DEVICE_INFO_CALLBACK
};

ble_slots& slots() {
  static auto* s = new ble_slots;  // never destroyed: deliveries may run at exit
  return *s;
}

std::string repr_text(PyObject* o) {
  py_ref r = py_ref::steal(call_python([&] { return PyObject_Repr(o); }));
  const char* s = r ? PyUnicode_AsUTF8AndSize(r.get(), nullptr) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return s;
}

// Logs the pending exception as "Error calling callback: " with its type, value and traceback,
// each in repr form, and clears it.
void report_callback_error() {
  py_ref exc = py_ref::steal(PyErr_GetRaisedException());
  if (!exc) return;
  py_ref tb = py_ref::steal(PyException_GetTraceback(exc.get()));
  std::string text = "PyErr { type: " + repr_text(reinterpret_cast<PyObject*>(Py_TYPE(exc.get()))) +
                     ", value: " + repr_text(exc.get()) + ", traceback: " + (tb ? repr_text(tb.get()) : "None") + " }";
  TEVO_LOG_ERROR("Error calling callback: ", text);
}

// Runs on a delivery thread with the interpreter lock held: calls the kind's object with the
// arguments `make_args` builds (a new tuple, or nullptr with the Python error). Every failure ends
// in the error record.
template <class MakeArgs>
void call_kind(kind_slot& kind, MakeArgs& make_args) {
  std::unique_lock lock(kind.delivering, std::try_to_lock);
  if (!lock.owns_lock()) {
    PyThreadState* saved = PyEval_SaveThread();
    lock.lock();
    call_python([&] { PyEval_RestoreThread(saved); });  // where CPython may end the thread at exit
  }
  py_ref fn = kind.callable.get();
  py_ref args = py_ref::steal(make_args());
  py_ref result;
  if (args) result = py_ref::steal(call_python([&] { return PyObject_Call(fn ? fn.get() : Py_None, args.get(), nullptr); }));
  if (!result) report_callback_error();
  PyErr_Clear();
}

// Posts the delivery to the producer's lane, so it reaches Python in the order produced. Without
// memory for the post, the event is lost.
template <class MakeArgs>
void deliver(kind_slot& kind, MakeArgs make_args) {
  try {
    post_python([&kind, make_args = std::move(make_args)]() mutable { call_kind(kind, make_args); });
  } catch (const std::exception&) {
  }
}

PyObject* id_text(const std::string& id) {
  return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
}

// A tuple of the id and one further object; steals `second`.
PyObject* id_and(const std::string& id, PyObject* second) {
  py_ref owned = py_ref::steal(second);
  py_ref text = py_ref::steal(id_text(id));
  if (!owned || !text) return nullptr;
  return PyTuple_Pack(2, text.get(), owned.get());
}

void deliver_device_discovered(ble::ScanResult r) {
  deliver(slots().device_discovered, [r = std::move(r)] { return id_and(r.id, wrap(scan_result_class, ble::ScanResult(r))); });
}

void deliver_scan_result(ble::ScanResult r) {
  deliver(slots().scan_result, [r = std::move(r)] { return id_and(r.id, wrap(scan_result_class, ble::ScanResult(r))); });
}

void deliver_connection_state(const std::string& id, ble::ConnectionState state) {
  deliver(slots().connection_state, [id, state] { return id_and(id, PyLong_FromLong(static_cast<long>(state))); });
}

void deliver_received_data(const std::string& id, std::vector<std::uint8_t> data) {
  deliver(slots().received_data, [id, data = std::move(data)] {
    return id_and(id, PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                static_cast<Py_ssize_t>(data.size())));
  });
}

void deliver_battery_level(const std::string& id, std::uint8_t level) {
  deliver(slots().battery_level, [id, level] { return id_and(id, PyLong_FromLong(level)); });
}

void deliver_device_info(const std::string& id, ble::BLEDeviceInfo info) {
  deliver(slots().device_info, [id, info = std::move(info)] { return id_and(id, wrap(device_info_class, ble::BLEDeviceInfo(info))); });
}

// The listener and each notification task are tasks of the runtime: each delivers through a lane
// of its own and lets Python catch up as it goes, so a slow callback holds up only its own
// producer and no lane grows without bound.
void install_task_hooks_once() {
  static const bool installed = [] {
    ble::install_task_hooks({rt::executor, rt::deliveries_taken});
    return true;
  }();
  (void)installed;
}

// ---- setters --------------------------------------------------------------------------------------

// The Python slot is filled before the routine is installed, so a delivery always finds an object.
template <class Routine>
PyObject* set_callback(const char* callable, callback_slot& slot, void (*install)(Routine), Routine routine,
                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"func"};
  const signature sig{callable, names, 1, 1};
  PyObject* func = nullptr;
  if (!parse_args(sig, args, nargs, kwnames, &func)) return nullptr;
  slot.set(func);
  install_task_hooks_once();
  if (install) install(routine);
  Py_RETURN_NONE;
}

#define TEVO_BLE_SETTER(kind, install, routine)                                                                 \
  PyObject* set_##kind##_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {       \
    return set_callback("set_" #kind "_callback", slot_of(slots().kind), install, routine, args, nargs, kwnames);        \
  }

callback_slot& slot_of(callback_slot& s) { return s; }
callback_slot& slot_of(kind_slot& k) { return k.callable; }

void (*const no_install)(ble::scan_result_routine) = nullptr;
TEVO_BLE_SETTER(adapter_state, no_install, ble::scan_result_routine{nullptr})
TEVO_BLE_SETTER(device_discovered, ble::install_device_discovered_routine, &deliver_device_discovered)
TEVO_BLE_SETTER(scan_result, ble::install_scan_result_routine, &deliver_scan_result)
TEVO_BLE_SETTER(connection_state, ble::install_connection_state_routine, &deliver_connection_state)
TEVO_BLE_SETTER(received_data, ble::install_received_data_routine, &deliver_received_data)
TEVO_BLE_SETTER(battery_level, ble::install_battery_level_routine, &deliver_battery_level)
TEVO_BLE_SETTER(device_info, ble::install_device_info_routine, &deliver_device_info)
#undef TEVO_BLE_SETTER

// ---- awaitable operations -------------------------------------------------------------------------

asio::awaitable<result_maker> init_adapter_body() {
  co_await ble::init_central_adapter();  // failures are dropped
  co_return unit_result();
}

asio::awaitable<result_maker> start_scan_body(std::vector<std::string> texts) {
  std::vector<ble::uuid128> uuids;
  for (const auto& t : texts) {
    auto u = ble::uuid128::parse(t);
    if (!u) throw task_exception(task_exception::kind::value_error, "Invalid UUID text: '" + t + "'");
    uuids.push_back(*u);
  }
  co_await ble::start_scan_with_uuids(std::move(uuids));
  co_return unit_result();
}

asio::awaitable<result_maker> stop_scan_body() {
  co_await ble::stop_scan();
  co_return unit_result();
}

asio::awaitable<result_maker> connect_body(std::string id) {
  co_await ble::connect_ble(std::move(id));
  co_return unit_result();
}

asio::awaitable<result_maker> disconnect_body(std::string id) {
  co_await ble::disconnect_ble(std::move(id));
  co_return unit_result();
}

PyObject* init_adapter(PyObject*, PyObject*) {
  install_task_hooks_once();
  return spawn_future(init_adapter_body());
}
PyObject* stop_scan(PyObject*, PyObject*) { return spawn_future(stop_scan_body()); }

bool sequence_error(PyObject* o, const char* name) {
  py_ref type_name = py_ref::steal(PyType_GetQualName(Py_TYPE(o)));
  const char* tn = type_name ? PyUnicode_AsUTF8AndSize(type_name.get(), nullptr) : nullptr;
  PyErr_Clear();
  raise(PyExc_TypeError, "'", tn ? tn : "?", "' object cannot be converted to 'Sequence'");
  prefix_argument_error(name);
  return false;
}

// Any sequence of str but a str itself.
bool to_string_list(PyObject* o, const char* name, std::vector<std::string>& out) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return sequence_error(o, name);
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py_ref item = py_ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    std::string text;
    if (!to_string(item.get(), name, text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

PyObject* start_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"with_uuids"};
  static const signature sig{"start_scan", names, 1, 0};
  PyObject* with_uuids = nullptr;
  if (!parse_args(sig, args, nargs, kwnames, &with_uuids)) return nullptr;
  std::vector<std::string> texts;
  if (with_uuids && with_uuids != Py_None && !to_string_list(with_uuids, "with_uuids", texts)) return nullptr;
  return spawn_future(start_scan_body(std::move(texts)));
}

template <asio::awaitable<result_maker> (*Body)(std::string)>
PyObject* id_operation(const char* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"id"};
  const signature sig{callable, names, 1, 1};
  PyObject* id_arg = nullptr;
  if (!parse_args(sig, args, nargs, kwnames, &id_arg)) return nullptr;
  std::string id;
  if (!to_string(id_arg, "id", id)) return nullptr;
  return spawn_future(Body(std::move(id)));
}

PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return id_operation<connect_body>("connect", args, nargs, kwnames);
}
PyObject* disconnect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return id_operation<disconnect_body>("disconnect", args, nargs, kwnames);
}

constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef functions[] = {
    {"init_adapter", TEVO_ENTRY(init_adapter), METH_NOARGS, "init_adapter()\n--\n\n"},
    {"start_scan", as_cfunction(TEVO_ENTRY(start_scan)), fastcall, "start_scan(with_uuids=None)\n--\n\n"},
    {"stop_scan", TEVO_ENTRY(stop_scan), METH_NOARGS, "stop_scan()\n--\n\n"},
    {"connect", as_cfunction(TEVO_ENTRY(connect)), fastcall, "connect(id)\n--\n\n"},
    {"disconnect", as_cfunction(TEVO_ENTRY(disconnect)), fastcall, "disconnect(id)\n--\n\n"},
    {"set_adapter_state_callback", as_cfunction(TEVO_ENTRY(set_adapter_state_callback)), fastcall,
     "set_adapter_state_callback(func)\n--\n\n"},
    {"set_device_discovered_callback", as_cfunction(TEVO_ENTRY(set_device_discovered_callback)), fastcall,
     "set_device_discovered_callback(func)\n--\n\n"},
    {"set_scan_result_callback", as_cfunction(TEVO_ENTRY(set_scan_result_callback)), fastcall,
     "set_scan_result_callback(func)\n--\n\n"},
    {"set_connection_state_callback", as_cfunction(TEVO_ENTRY(set_connection_state_callback)), fastcall,
     "set_connection_state_callback(func)\n--\n\n"},
    {"set_received_data_callback", as_cfunction(TEVO_ENTRY(set_received_data_callback)), fastcall,
     "set_received_data_callback(func)\n--\n\n"},
    {"set_battery_level_callback", as_cfunction(TEVO_ENTRY(set_battery_level_callback)), fastcall,
     "set_battery_level_callback(func)\n--\n\n"},
    {"set_device_info_callback", as_cfunction(TEVO_ENTRY(set_device_info_callback)), fastcall,
     "set_device_info_callback(func)\n--\n\n"},
};

}  // namespace

bool init_ble_module(PyObject* m) {
  if (!add_class(m, central_adapter_state_enum) || !add_class(m, connection_state_enum)) return false;
  for (PyMethodDef& fn : functions)
    if (!add_function(m, fn)) return false;
  return true;
}

}  // namespace tevo::py
