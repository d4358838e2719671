// MessageParser and MessageStream: the Python face of one device's frame parser and of an
// asynchronous iteration over its decoded messages.
#include "python/py_msg_parser.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include "eeg_cap/data.hpp"
#include "proto/msg_parser.hpp"
#include "python/py_args.hpp"
#include "python/py_boundary.hpp"
#include "python/py_enums.hpp"
#include "python/py_future.hpp"
#include "python/py_item_stream.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/fork_epoch.hpp"
#include "runtime/runtime.hpp"

namespace tevo::py {
namespace {

using proto::ParsedMessage;

using shared_stream = item_stream<ParsedMessage>;

// The copy of the parser that start_message_stream's body works on.
struct parser_copy {
  explicit parser_copy(const proto::MessageParser& p) : parser(p) {}
  rt::async_mutex mutex;
  std::optional<proto::MessageParser> parser;
};

}  // namespace

struct message_parser_value {
  message_parser_value(std::string device_id, proto::MsgType type)
      : parser(std::move(device_id), type), stream(std::make_shared<shared_stream>(parser.subscribe_passive())) {}

  proto::MessageParser parser;
  // Subscribed at construction and never read: passive, so it keeps no message alive.
  std::shared_ptr<shared_stream> stream;
  // One routing loop per parser queue: a second one would route every message twice.
  std::shared_ptr<std::atomic<bool>> routing_started = std::make_shared<std::atomic<bool>>(false);
  unsigned epoch = rt::fork_epoch();
};

namespace {

// In a forked child a parser starts as new: its queue would keep the parent's readers (a routing
// loop's subscription, copied as a reader that never reads, so a connection's feed would wait for
// it for good) and the flag that routing was started. The parent's parts are left as they are,
// never destroyed: they belong to the parent's threads. Called with the interpreter lock, at the
// start of each use.
const message_parser_value& for_this_process(const message_parser_value& value) {
  if (rt::same_epoch(value.epoch)) return value;
  auto& renewed = const_cast<message_parser_value&>(value);  // an instance's value, borrowed as const
  std::string device_id = value.parser.device_id();
  const proto::MsgType type = value.parser.msg_type();
  new (&renewed) message_parser_value(std::move(device_id), type);
  return renewed;
}

using message_parser_decl = declared<"MessageParser(device_id, msg_type)">;
PyObject* message_parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const signature& sig = message_parser_decl::sig;
  PyObject* a[2];
  std::string device_id;
  std::uint8_t family = 0;
  if (!parse_args(sig, args, kwargs, a) || !to_string(a[0], "device_id", device_id) ||
      !to_enum(a[1], msg_type_enum, "msg_type", family))
    return nullptr;
  return new_instance(type, message_parser_value(std::move(device_id), static_cast<proto::MsgType>(family)));
}

using receive_data_decl = declared<"MessageParser.receive_data($self, data)">;
PyObject* receive_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  exclusive_borrow<message_parser_value> value(self, message_parser_class);
  if (!value) return nullptr;
  const signature& sig = receive_data_decl::sig;
  PyObject* a[1];
  std::span<const std::uint8_t> data;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_bytes(a[0], "data", data)) return nullptr;
  for_this_process(*value);
  value->parser.receive_data(data);
  Py_RETURN_NONE;
}

asio::awaitable<result_maker> start_routing(std::shared_ptr<parser_copy> copy,
                                            std::shared_ptr<std::atomic<bool>> started) {
  {
    auto lock = co_await copy->mutex.lock();
    // Subscribed now, when the body runs: earlier messages are not routed by this loop.
    auto sub = copy->parser->subscribe();
    if (!started->exchange(true)) {
      // The loop runs on a thread of its own, which also makes its callbacks and records: a
      // callback that blocks holds up this parser's routing only.
      rt::spawn_producer("message routing", eeg_cap::routing_loop(std::move(sub)));
    }
    copy->parser.reset();
  }
  co_return unit_result();
}

// The borrows end before spawn_future runs Python code (the loop's methods): another thread's
// receive_data is never refused meanwhile.
PyObject* start_message_stream(PyObject* self, PyObject*) {
  std::shared_ptr<parser_copy> copy;
  std::shared_ptr<std::atomic<bool>> started;
  {
    shared_borrow<message_parser_value> value(self, message_parser_class);
    if (!value) return nullptr;
    const message_parser_value& current = for_this_process(*value);
    copy = std::make_shared<parser_copy>(current.parser);
    started = current.routing_started;
  }
  return spawn_future(start_routing(std::move(copy), std::move(started)));
}

PyMethodDef message_parser_methods[] = {
    method<receive_data_decl>(TEVO_ENTRY(receive_data)),
    method<"MessageParser.start_message_stream($self)">(TEVO_ENTRY(start_message_stream)),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot message_parser_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TEVO_ENTRY(message_parser_new))},
    {Py_tp_dealloc, reinterpret_cast<void*>(TEVO_ENTRY(dealloc<message_parser_value>))},
    {Py_tp_methods, message_parser_methods},
    {0, nullptr},
};

// ---- MessageStream ----------------------------------------------------------------------------

// The next message as JSON text (one without JSON text is skipped); a lag or the end of the queue
// ends the iteration with a value.
std::optional<result_maker> render_message(const rt::received<ParsedMessage>& r) {
  switch (r.status) {
    case rt::recv_status::item: {
      auto json = proto::to_json(r.item->message);
      if (!json) return std::nullopt;
      return bytes_result("{\"Halvard\":" + *json + "}");
    }
    case rt::recv_status::lagged:
      return error_value_result("Lagged(" + std::to_string(r.missed) + ")");
    case rt::recv_status::closed:
    case rt::recv_status::empty:
      break;
  }
  return error_value_result("Stream ended unexpectedly");
}

}  // namespace

std::shared_ptr<proto::MessageParser> copy_parser_argument(PyObject* o, const char* name) {
  auto value = borrow_argument_mut<message_parser_value>(o, message_parser_class, name);
  if (!value) return nullptr;
  return std::make_shared<proto::MessageParser>(for_this_process(*value).parser);
}

class_def message_parser_class(message_parser_decl::name, message_parser_decl::doc,
                               sizeof(instance<message_parser_value>), message_parser_slots);
class_def message_stream_class("MessageStream", nullptr, sizeof(instance<item_stream_value<ParsedMessage>>),
                               item_stream_slots<ParsedMessage, message_stream_class, render_message>);

}  // namespace tevo::py
