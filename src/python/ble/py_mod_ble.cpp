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
#include "python/py_gil.hpp"
#include "runtime/epoch_mutex.hpp"
#include "runtime/fork_epoch.hpp"
#include "python/py_add_to_module.hpp"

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
  callback_slot adapter_state;  // set_adapter_state_callback's: stored, never called
  // One slot per kind the central delivers (device_discovered, scan_result, ...).
#define TEVO_BLE_PY_SLOT(kind, Value) kind_slot kind;
  TEVO_BLE_CALLBACK_KINDS(TEVO_BLE_PY_SLOT)
#undef TEVO_BLE_PY_SLOT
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

// With the interpreter lock held: the kind's delivery lock, waited for with the interpreter lock
// released.
std::unique_lock<rt::epoch_mutex> delivery_lock(kind_slot& kind) {
  std::unique_lock lock(kind.delivering, std::try_to_lock);
  if (!lock.owns_lock()) {
    PyThreadState* saved = PyEval_SaveThread();
    lock.lock();
    call_python([&] { PyEval_RestoreThread(saved); });  // where CPython may end the thread at exit
  }
  return lock;
}

// Under the delivery lock: calls the kind's object with the id text and `value` (a new reference,
// or nullptr with the Python error); every failure ends in the error record.
void call_with(kind_slot& kind, PyObject* id, PyObject* value) {
  py_ref owned = py_ref::steal(value);
  if (id && owned) {
    py_ref fn = kind.callable.get();
    PyObject* args[] = {id, owned.get()};
    py_ref result = py_ref::steal(
        call_python([&] { return PyObject_Vectorcall(fn ? fn.get() : Py_None, args, 2, nullptr); }));
    if (result) return;
  }
  report_callback_error();
  PyErr_Clear();
}

PyObject* id_text(const std::string& id) {
  return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
}

// The value a callback receives after the id: a new reference, or nullptr with the Python error.
// A level (std::uint8_t) is the glue's own conversion.
using py::to_python;
PyObject* to_python(const ble::ScanResult& r) { return wrap(scan_result_class, ble::ScanResult(r)); }
PyObject* to_python(ble::ConnectionState state) { return PyLong_FromLong(static_cast<long>(state)); }
PyObject* to_python(const std::vector<std::uint8_t>& data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
}
PyObject* to_python(const ble::BLEDeviceInfo& info) { return wrap(device_info_class, ble::BLEDeviceInfo(info)); }

// Runs on a delivery thread with the interpreter lock held: one call of the kind's object.
template <class Value>
void call_kind(kind_slot& kind, const std::string& id, const Value& value) {
  auto lock = delivery_lock(kind);
  py_ref text = py_ref::steal(id_text(id));
  call_with(kind, text.get(), text ? to_python(value) : nullptr);
}

// Values that arrived together: one call each, in order, under one entry of the interpreter and
// delivery locks. Like separate deliveries, the rest is skipped once the exit gate closed, and in
// a child a callback forked.
void call_kind(kind_slot& kind, const std::string& id, const ble::received_values& values) {
  auto lock = delivery_lock(kind);
  py_ref text = py_ref::steal(id_text(id));
  const unsigned epoch = rt::fork_epoch();
  for (const auto& value : values) {
    if (exit_gate_closed() || !rt::same_epoch(epoch)) return;
    call_with(kind, text.get(), text ? to_python(value) : nullptr);
  }
}

// The delivery routine of the kind in `Slot`: posts the delivery to the producer's lane, so it
// reaches Python in the order produced. Without memory for the post, the event is lost.
template <kind_slot ble_slots::*Slot, class Value>
void deliver_kind(const std::string& id, Value value) {
  try {
    post_python([id, value = std::move(value)] { call_kind(slots().*Slot, id, value); });
  } catch (const std::exception&) {
  }
}

// ---- setters --------------------------------------------------------------------------------------

// The Python slot is filled before the routine is installed, so a delivery always finds an object.
template <class Routine>
PyObject* set_callback(const signature& sig, callback_slot& slot, void (*install)(Routine), Routine routine,
                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* func = nullptr;
  if (!parse_args(sig, args, nargs, kwnames, &func)) return nullptr;
  slot.set(func);
  if (install) install(routine);
  Py_RETURN_NONE;
}

using set_adapter_state_callback_decl = declared<"set_adapter_state_callback(func)">;
PyObject* set_adapter_state_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  void (*const no_install)(ble::delivery_routine<int>) = nullptr;
  return set_callback(set_adapter_state_callback_decl::sig, slots().adapter_state, no_install,
                      ble::delivery_routine<int>{}, args, nargs, kwnames);
}

#define TEVO_BLE_SETTER(kind, Value)                                                                        \
  using set_##kind##_callback_decl = declared<"set_" #kind "_callback(func)">;                               \
  PyObject* set_##kind##_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return set_callback(set_##kind##_callback_decl::sig, slots().kind.callable, ble::install_##kind##_routine, \
                        &deliver_kind<&ble_slots::kind, Value>, args, nargs, kwnames);                      \
  }
TEVO_BLE_CALLBACK_KINDS(TEVO_BLE_SETTER)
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
  return spawn_future(init_adapter_body());
}
PyObject* stop_scan(PyObject*, PyObject*) { return spawn_future(stop_scan_body()); }

bool sequence_error(PyObject* o, const char* name) {
  raise_cannot_convert(o, "Sequence");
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

using start_scan_decl = declared<"start_scan(with_uuids=None)">;
PyObject* start_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const signature& sig = start_scan_decl::sig;
  PyObject* with_uuids = nullptr;
  if (!parse_args(sig, args, nargs, kwnames, &with_uuids)) return nullptr;
  std::vector<std::string> texts;
  if (with_uuids && with_uuids != Py_None && !to_string_list(with_uuids, "with_uuids", texts)) return nullptr;
  return spawn_future(start_scan_body(std::move(texts)));
}

template <asio::awaitable<result_maker> (*Body)(std::string)>
PyObject* id_operation(const signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* id_arg = nullptr;
  if (!parse_args(sig, args, nargs, kwnames, &id_arg)) return nullptr;
  std::string id;
  if (!to_string(id_arg, "id", id)) return nullptr;
  return spawn_future(Body(std::move(id)));
}

using connect_decl = declared<"connect(id)">;
PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return id_operation<connect_body>(connect_decl::sig, args, nargs, kwnames);
}
using disconnect_decl = declared<"disconnect(id)">;
PyObject* disconnect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return id_operation<disconnect_body>(disconnect_decl::sig, args, nargs, kwnames);
}

PyMethodDef functions[] = {
    function_without_arguments<"init_adapter()", init_adapter>(),
    method<start_scan_decl>(TEVO_ENTRY(start_scan)),
    function_without_arguments<"stop_scan()", stop_scan>(),
    method<connect_decl>(TEVO_ENTRY(connect)),
    method<disconnect_decl>(TEVO_ENTRY(disconnect)),
    method<set_adapter_state_callback_decl>(TEVO_ENTRY(set_adapter_state_callback)),
#define TEVO_BLE_SETTER_ENTRY(kind, Value) method<set_##kind##_callback_decl>(TEVO_ENTRY(set_##kind##_callback)),
    TEVO_BLE_CALLBACK_KINDS(TEVO_BLE_SETTER_ENTRY)
#undef TEVO_BLE_SETTER_ENTRY
};

}  // namespace

bool init_ble_module(PyObject* m) {
  if (!add_class(m, central_adapter_state_enum) || !add_class(m, connection_state_enum)) return false;
  for (PyMethodDef& fn : functions)
    if (!add_function(m, fn)) return false;
  return true;
}

}  // namespace tevo::py
