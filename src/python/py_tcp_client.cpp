// PyTcpClient: connects a device's TCP stream to a MessageParser and sends it commands.
// PyTcpStream: an asynchronous iteration over the raw chunks a client reads.
//
// The calls convert their arguments and, for the commands, take the message id and build the
// frame on the calling thread; the bodies run on the runtime and work on C++ values only.
#include "python/py_tcp_client.hpp"

#include <memory>

#include "eeg_cap/data.hpp"
#include "log/log.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "python/eeg_cap/py_eeg_cap_functions.hpp"
#include "python/py_args.hpp"
#include "python/py_boundary.hpp"
#include "python/py_deliver.hpp"
#include "python/py_enum_class.hpp"
#include "python/py_enums.hpp"
#include "python/py_future.hpp"
#include "python/py_item_stream.hpp"
#include "python/py_msg_parser.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/fork_epoch.hpp"
#include "runtime/runtime.hpp"
#include "utils/tcp_client.hpp"

namespace tevo::py {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::python::py_tcp_client";

namespace pb = eeg_cap_proto;
namespace req = proto::eeg_cap::request;
using utils::tcp_chunk;

// The client behind its locks: connects are made by one holder at a time, and so are writes. Only
// writes wait for a write: a write the device does not read holds up no connect and no
// subscription (which takes no lock).
struct client_state {
  client_state(asio::ip::address addr, std::uint16_t port) : client(addr, port) {}
  // Replaced in a forked child by the child's first call (for_this_process).
  std::shared_ptr<rt::async_mutex> connect_lock = std::make_shared<rt::async_mutex>();
  std::shared_ptr<rt::async_mutex> write_lock = std::make_shared<rt::async_mutex>();
  unsigned epoch = rt::fork_epoch();
  utils::TcpClient client;
};

// A forked child's fresh lock; the old one is left as it is, never destroyed (waiters of the
// parent may be queued on it).
void replace_inherited(std::shared_ptr<rt::async_mutex>& lock) {
  static_cast<void>(new std::shared_ptr<rt::async_mutex>(std::move(lock)));
  lock = std::make_shared<rt::async_mutex>();
}

// The state for a call, with the interpreter lock held. A forked child never runs the parent's
// bodies again, so a lock one of them held at the fork would stay held: the child's first call
// gives the client fresh locks. Bodies of this process start only after that call.
const std::shared_ptr<client_state>& for_this_process(const std::shared_ptr<client_state>& state) {
  if (!rt::same_epoch(state->epoch)) {
    replace_inherited(state->connect_lock);
    replace_inherited(state->write_lock);
    state->epoch = rt::fork_epoch();
  }
  return state;
}

// The write lock, taken after every connect asked for before: a command sent while a connect is
// under way goes over that connection. The connect lock is let go of at once, so a connect never
// waits for a write.
asio::awaitable<rt::async_lock> lock_for_writing(const client_state& state) {
  { auto connects_before = co_await state.connect_lock->lock(); }
  co_return co_await state.write_lock->lock();
}

// A subscription that several __anext__ calls may read, one at a time.
using chunk_stream = item_stream<tcp_chunk>;

}  // namespace

struct tcp_client_value {
  std::shared_ptr<client_state> state;
};

using tcp_stream_value = item_stream_value<tcp_chunk>;

namespace {

[[noreturn]] void fail_send(const utils::tcp_error& e) {
  throw task_exception(task_exception::kind::runtime_error, "Failed to send command to TCP server: " + e.text);
}

// ---- constructor ------------------------------------------------------------------------------

using tcp_client_decl = declared<"PyTcpClient(addr, port)">;
PyObject* tcp_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const signature& sig = tcp_client_decl::sig;
  PyObject* a[2];
  std::string addr;
  std::uint16_t port = 0;
  if (!parse_args(sig, args, kwargs, a) || !to_string(a[0], "addr", addr) || !to_integer(a[1], "port", port))
    return nullptr;
  auto ip = utils::parse_ip_literal(addr);
  if (!ip) return raise(PyExc_ValueError, "invalid IP address syntax: ", addr);
  return new_instance(type, tcp_client_value{std::make_shared<client_state>(*ip, port)});
}

// ---- sending ----------------------------------------------------------------------------------

asio::awaitable<result_maker> send_body(std::shared_ptr<client_state> state, std::uint32_t msg_id,
                                        std::vector<std::uint8_t> bytes) {
  result<void, utils::tcp_error> sent;
  {
    auto lock = co_await lock_for_writing(*state);
    sent = co_await state->client.send(msg_id, bytes);
  }
  if (!sent) fail_send(sent.error());
  co_return int_result(msg_id);
}

PyObject* send_request(const tcp_client_value& value, std::uint32_t msg_id, std::vector<std::uint8_t> bytes) {
  return spawn_future(send_body(for_this_process(value.state), msg_id, std::move(bytes)));
}

// Frames a request for the main board (its record is written here) and sends it.
PyObject* send_app_main(const tcp_client_value& value, const pb::AppMain& msg) {
  auto encoded = proto::eeg_cap::encode_app_to_mcu(msg);
  if (!encoded) return raise_internal("request too long for a frame");
  return send_request(value, encoded->msg_id, std::move(encoded->frame));
}

using send_command_decl = declared<"PyTcpClient.send_command($self, msg_id, data)">;
PyObject* send_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  shared_borrow<tcp_client_value> value(self, tcp_client_class);
  if (!value) return nullptr;
  const signature& sig = send_command_decl::sig;
  PyObject* a[2];
  std::uint32_t msg_id = 0;
  std::span<const std::uint8_t> data;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_integer(a[0], "msg_id", msg_id) ||
      !to_bytes(a[1], "data", data))
    return nullptr;
  // Copied now: the body must not depend on the caller's object after the call.
  return send_request(*value, msg_id, std::vector<std::uint8_t>(data.begin(), data.end()));
}

// The commands without arguments: id, request, frame, send.
template <pb::AppMain (*Build)(std::uint32_t)>
PyObject* simple_request(PyObject* self, PyObject*) {
  shared_borrow<tcp_client_value> value(self, tcp_client_class);
  if (!value) return nullptr;
  return send_app_main(*value, Build(proto::eeg_cap::take_msg_id()));
}

using set_eeg_config_decl = declared<"PyTcpClient.set_eeg_config($self, fs, gain, signal)">;
PyObject* set_eeg_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  shared_borrow<tcp_client_value> value(self, tcp_client_class);
  if (!value) return nullptr;
  const signature& sig = set_eeg_config_decl::sig;
  PyObject* a[3];
  std::uint8_t fs = 0, gain = 0, signal = 0;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_enum(a[0], eeg_sample_rate_enum, "fs", fs) ||
      !to_enum(a[1], eeg_signal_gain_enum, "gain", gain) || !to_enum(a[2], eeg_signal_source_enum, "signal", signal))
    return nullptr;
  return send_app_main(*value, req::set_eeg_config(proto::eeg_cap::take_msg_id(), static_cast<pb::EegSr>(fs),
                                                   static_cast<pb::EegGain>(gain), static_cast<pb::EegSignal>(signal)));
}

using set_imu_config_decl = declared<"PyTcpClient.set_imu_config($self, fs)">;
PyObject* set_imu_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  shared_borrow<tcp_client_value> value(self, tcp_client_class);
  if (!value) return nullptr;
  const signature& sig = set_imu_config_decl::sig;
  PyObject* a[1];
  std::uint8_t fs = 0;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_enum(a[0], imu_sample_rate_enum, "fs", fs)) return nullptr;
  return send_app_main(*value, req::set_imu_config(proto::eeg_cap::take_msg_id(), static_cast<pb::ImuSr>(fs)));
}

// ---- connect and the feed -------------------------------------------------------------------

asio::awaitable<result_maker> connect_body(std::shared_ptr<client_state> state,
                                           std::shared_ptr<proto::MessageParser> parser) {
  auto lock = co_await state->connect_lock->lock();
  // The parser copy is fed by the receive loop itself, chunk by chunk in the order read: it cannot
  // fall behind and lose chunks. One feed per connection and parser queue: a second would parse
  // every chunk twice and route every message twice. The feed ends with its connection, so a new
  // connection is parsed by the copy of its own connect, from a clean state.
  const void* queue = parser->queue_id();
  // What the parser logs goes to the receive loop's lane, in the order read: the loop reads on only
  // once Python took it.
  utils::chunk_feed feed = [parser](std::span<const std::uint8_t> chunk) { parser->receive_data(chunk); };
  utils::feed_backlog backlog = [parser] { return parser->unread() != 0; };
  auto connected = co_await state->client.connect(std::move(feed), queue, std::move(backlog));
  if (!connected)
    throw task_exception(task_exception::kind::runtime_error,
                         "Failed to connect to TCP server: " + connected.error().text);
  if (*connected) TEVO_LOG_DEBUG("Starting receive tcp data");
  co_return unit_result();
}

using connect_decl = declared<"PyTcpClient.connect($self, py_parser)">;
PyObject* connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  shared_borrow<tcp_client_value> value(self, tcp_client_class);
  if (!value) return nullptr;
  const signature& sig = connect_decl::sig;
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  auto parser = copy_parser_argument(a[0], "py_parser");
  if (!parser) return nullptr;
  return spawn_future(connect_body(for_this_process(value->state), std::move(parser)));
}

// ---- get_data_stream --------------------------------------------------------------------------

asio::awaitable<result_maker> data_stream_body(std::shared_ptr<client_state> state) {
  auto stream = std::make_shared<chunk_stream>(state->client.subscribe());
  co_return [stream = std::move(stream)]() mutable { return wrap(tcp_stream_class, tcp_stream_value{std::move(stream)}); };
}

PyObject* get_data_stream(PyObject* self, PyObject*) {
  shared_borrow<tcp_client_value> value(self, tcp_client_class);
  if (!value) return nullptr;
  return spawn_future(data_stream_body(for_this_process(value->state)));
}

// ---- lead-off check ---------------------------------------------------------------------------

// Sends the next chip's lead-off configuration; a failure is logged, nothing waits for it.
asio::awaitable<void> leadoff_task(std::shared_ptr<client_state> state, std::uint8_t chip, std::uint8_t freq,
                                   std::uint8_t current, std::uint64_t run) {
  result<void, utils::tcp_error> sent;
  {
    auto lock = co_await lock_for_writing(*state);
    // Checked under the lock every request goes out under: a stop (or a new start) that came
    // first is already on its way, and this step must not follow it and start the chip again.
    if (!eeg_cap::leadoff_run_active(run)) co_return;
    auto frames = proto::eeg_cap::build_lead_off_frames(static_cast<pb::Chip>(chip), static_cast<pb::AcFreq>(freq),
                                                        static_cast<pb::Current>(current));
    sent = co_await state->client.send(frames.msg_id, frames.frame);
  }
  if (!sent) TEVO_LOG_ERROR("Failed to send lead-off configuration: ", sent.error().text);
}

// The closure the impedance computation calls when a looping check moves to the next chip. It
// holds the client weakly: a check never keeps a client (and its connection) alive.
eeg_cap::leadoff_closure leadoff_closure_for(std::weak_ptr<client_state> weak) {
  return [weak = std::move(weak)](std::uint8_t chip, std::uint8_t freq, std::uint8_t current, std::uint64_t run) {
    auto state = weak.lock();
    if (!state) {
      TEVO_LOG_ERROR("Failed to send lead-off configuration: ", "the client is gone");
      return;
    }
    rt::spawn_detached("lead-off", leadoff_task(std::move(state), chip, freq, current, run));
  };
}

using start_leadoff_check_decl = declared<"PyTcpClient.start_leadoff_check($self, loop_check, freq, current)">;
PyObject* start_leadoff_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  shared_borrow<tcp_client_value> value(self, tcp_client_class);
  if (!value) return nullptr;
  const signature& sig = start_leadoff_check_decl::sig;
  PyObject* a[3];
  bool loop_check = false;
  std::uint8_t freq = 0, current = 0;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_bool(a[0], "loop_check", loop_check) ||
      !to_enum(a[1], lead_off_freq_enum, "freq", freq) || !to_enum(a[2], lead_off_current_enum, "current", current))
    return nullptr;
  eeg_cap::begin_leadoff_check(loop_check, freq, current);
  eeg_cap::set_leadoff_loop_closure(leadoff_closure_for(value->state));
  auto frames = proto::eeg_cap::build_lead_off_frames(pb::Chip::Chip1, static_cast<pb::AcFreq>(freq),
                                                      static_cast<pb::Current>(current));
  return send_request(*value, frames.msg_id, std::move(frames.frame));
}

PyObject* stop_leadoff_check(PyObject* self, PyObject*) {
  shared_borrow<tcp_client_value> value(self, tcp_client_class);
  if (!value) return nullptr;
  clear_imp_data_callback();
  // Before the stop request: late lead-off data must not start the next chip again.
  eeg_cap::end_leadoff_loop();
  return send_app_main(*value, req::stop_eeg_stream(proto::eeg_cap::take_msg_id()));
}

PyMethodDef tcp_client_methods[] = {
    method<send_command_decl>(TEVO_ENTRY(send_command)),
    method<connect_decl>(TEVO_ENTRY(connect)),
    method<"PyTcpClient.get_data_stream($self)">(TEVO_ENTRY(get_data_stream)),
    method<"PyTcpClient.get_device_info($self)">(TEVO_ENTRY(simple_request<req::device_info>)),
    method<start_leadoff_check_decl>(TEVO_ENTRY(start_leadoff_check)),
    method<"PyTcpClient.stop_leadoff_check($self)">(TEVO_ENTRY(stop_leadoff_check)),
    method<"PyTcpClient.start_eeg_stream($self)">(TEVO_ENTRY(simple_request<req::start_eeg_stream>)),
    method<"PyTcpClient.stop_eeg_stream($self)">(TEVO_ENTRY(simple_request<req::stop_eeg_stream>)),
    method<"PyTcpClient.start_imu_stream($self)">(TEVO_ENTRY(simple_request<req::start_imu_stream>)),
    method<"PyTcpClient.stop_imu_stream($self)">(TEVO_ENTRY(simple_request<req::stop_imu_stream>)),
    method<"PyTcpClient.get_eeg_config($self)">(TEVO_ENTRY(simple_request<req::get_eeg_config>)),
    method<"PyTcpClient.get_imu_config($self)">(TEVO_ENTRY(simple_request<req::get_imu_config>)),
    method<set_eeg_config_decl>(TEVO_ENTRY(set_eeg_config)),
    method<set_imu_config_decl>(TEVO_ENTRY(set_imu_config)),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot tcp_client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TEVO_ENTRY(tcp_client_new))},
    {Py_tp_dealloc, reinterpret_cast<void*>(TEVO_ENTRY(dealloc<tcp_client_value>))},
    {Py_tp_methods, tcp_client_methods},
    {0, nullptr},
};

// ---- PyTcpStream ------------------------------------------------------------------------------

// The next chunk; a lag or the end of the client ends the iteration with a value.
std::optional<result_maker> render_chunk(const rt::received<tcp_chunk>& r) {
  if (r.status != rt::recv_status::item) return error_value_result("Stream ended unexpectedly");
  TEVO_LOG_DEBUG("Received data: ", log::dec_list{*r.item});
  return bytes_result(std::string(r.item->begin(), r.item->end()));
}

}  // namespace

class_def tcp_client_class(tcp_client_decl::name, tcp_client_decl::doc, sizeof(instance<tcp_client_value>),
                           tcp_client_slots);
class_def tcp_stream_class("PyTcpStream", nullptr, sizeof(instance<tcp_stream_value>),
                           item_stream_slots<tcp_chunk, tcp_stream_class, render_chunk>);

}  // namespace tevo::py
