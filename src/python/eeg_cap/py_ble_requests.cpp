// eeg_cap: the requests to the BLE module of a connected cap. Each builds one AppBle under a fresh
// message id, frames it and writes it to the device's transmit characteristic without response;
// the reply comes back through a notification.
#include <string>
#include <vector>

#include "ble/lib.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "python/eeg_cap/py_eeg_cap_functions.hpp"
#include "python/py_args.hpp"
#include "python/py_boundary.hpp"
#include "python/py_enums.hpp"
#include "python/py_future.hpp"

namespace tevo::py {
namespace {

namespace pe = proto::eeg_cap;
namespace pb = eeg_cap_proto;

// What a request carries besides its id, taken from Python at call time.
struct request_args {
  // Taken from the Python argument id and handed to ble::write_value as the target of the write;
  // every entry point fills it.
  std::string id;
  // The remaining fields are read only by the two set_ builders; the three getters ignore
  // everything but id.
  std::string model, sn;                   // set_ble_device_info
  bool enable = false;                     // set_wifi_config
  // Range checked by to_enum against wifi_security_enum before wifi_config_set casts it to
  // pb::Security.
  std::uint8_t security = 0;               // set_wifi_config
  std::string ssid, password;              // set_wifi_config
};

using request_builder = pb::AppBle (*)(std::uint32_t msg_id, const request_args& a);

// Coroutine run by spawn_future. It builds the message with a placeholder id of 0 and lets
// encode_app_to_ble_with_next_id frame it under the next id. It then writes the frame and resolves
// the future with that id as an int.
asio::awaitable<result_maker> request_body(request_args args, request_builder build) {
  // The id is taken in the body, once the request is known to fit in a frame.
  auto encoded = pe::encode_app_to_ble_with_next_id(build(0, args));
  // A message that does not fit in a frame fails the future with ValueError carrying the encoder's
  // error text, and nothing is written.
  if (!encoded)
    throw task_exception(task_exception::kind::value_error, "Request too large: " + proto::to_string(encoded.error()));
  // Kept in a local so the result does not read encoded after its frame has been moved into the
  // write.
  std::uint32_t msg_id = encoded->msg_id;
  // The id is returned only once this write has come back to the coroutine.
  co_await ble::write_value(std::move(args.id), std::move(encoded->frame), 1);
  co_return int_result(msg_id);
}

// The getters leave the request_args parameter unnamed because they read nothing from it; they
// still match request_builder so they can be template arguments of id_request.
pb::AppBle device_info_req(std::uint32_t id, const request_args&) { return pe::request::get_ble_device_info(id); }
pb::AppBle wifi_config_req(std::uint32_t id, const request_args&) { return pe::request::get_wifi_config(id); }
pb::AppBle wifi_status_req(std::uint32_t id, const request_args&) { return pe::request::get_wifi_status(id); }
// Setters read their payload from the fields filled by their entry points.
pb::AppBle device_info_set(std::uint32_t id, const request_args& a) {
  return pe::request::set_ble_device_info(id, a.model, a.sn);
}
pb::AppBle wifi_config_set(std::uint32_t id, const request_args& a) {
  return pe::request::set_wifi_config(id, a.enable, static_cast<pb::Security>(a.security), a.ssid, a.password);
}

// Shared entry for the requests whose only argument is id. Build is fixed at compile time, so each
// getter gets its own instantiation. It returns nullptr with the Python error set when parsing or
// the string conversion fails, otherwise the future from spawn_future.
template <request_builder Build>
PyObject* id_request(const signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* id = nullptr;
  if (!parse_args(sig, args, nargs, kwnames, &id)) return nullptr;
  request_args a;
  if (!to_string(id, "id", a.id)) return nullptr;
  return spawn_future(request_body(std::move(a), Build));
}

using get_ble_device_info_decl = declared<"get_ble_device_info(id)">;
PyObject* get_ble_device_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return id_request<device_info_req>(get_ble_device_info_decl::sig, args, nargs, kwnames);
}
using get_wifi_config_decl = declared<"get_wifi_config(id)">;
PyObject* get_wifi_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return id_request<wifi_config_req>(get_wifi_config_decl::sig, args, nargs, kwnames);
}
using get_wifi_status_decl = declared<"get_wifi_status(id)">;
PyObject* get_wifi_status(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return id_request<wifi_status_req>(get_wifi_status_decl::sig, args, nargs, kwnames);
}

using set_ble_device_info_decl = declared<"set_ble_device_info(id, model, sn)">;
// Converted in the order id, model, sn; the || chain stops at the first conversion that fails and
// returns its error.
PyObject* set_ble_device_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const signature& sig = set_ble_device_info_decl::sig;
  PyObject* in[3] = {};
  if (!parse_args(sig, args, nargs, kwnames, in)) return nullptr;
  request_args a;
  if (!to_string(in[0], "id", a.id) || !to_string(in[1], "model", a.model) || !to_string(in[2], "sn", a.sn))
    return nullptr;
  return spawn_future(request_body(std::move(a), device_info_set));
}

using set_wifi_config_decl = declared<"set_wifi_config(id, enable, security, ssid, password)">;
PyObject* set_wifi_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const signature& sig = set_wifi_config_decl::sig;
  // Five slots, filled by parse_args in declaration order.
  PyObject* in[5] = {};
  if (!parse_args(sig, args, nargs, kwnames, in)) return nullptr;
  request_args a;
  // enable must convert to bool, and security must be a value of wifi_security_enum; the first
  // failure ends the call.
  if (!to_string(in[0], "id", a.id) || !to_bool(in[1], "enable", a.enable) ||
      !to_enum(in[2], wifi_security_enum, "security", a.security) || !to_string(in[3], "ssid", a.ssid) ||
      !to_string(in[4], "password", a.password))
    return nullptr;
  return spawn_future(request_body(std::move(a), wifi_config_set));
}

}  // namespace

// Ends with a null entry because init_eeg_cap_module walks each table until ml_name is null; a new
// request is one more entry above it.
PyMethodDef ble_request_functions[] = {
    method<get_ble_device_info_decl>(TEVO_ENTRY(get_ble_device_info)),
    method<get_wifi_config_decl>(TEVO_ENTRY(get_wifi_config)),
    method<get_wifi_status_decl>(TEVO_ENTRY(get_wifi_status)),
    method<set_ble_device_info_decl>(TEVO_ENTRY(set_ble_device_info)),
    method<set_wifi_config_decl>(TEVO_ENTRY(set_wifi_config)),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tevo::py
