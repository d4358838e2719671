/*
 * The BLE central, built on BlueZ over one system-bus connection. manager::create opens the
 * connection, subscribes to BlueZ's ObjectManager and PropertiesChanged signals and to its
 * NameOwnerChanged, then loads GetManagedObjects into a bus object's tree. Incoming signals pass
 * through bus::on_signal into the tree, and each resulting change is routed to event listeners
 * (keyed by adapter path), notification streams (keyed by device path) and connect waits. The free
 * functions read the tree and subscriber lists only inside conn->run, and send their requests to
 * BlueZ as method calls. Reads of ours are counted so that the value BlueZ announces just before a
 * read's answer is not handed on as a notification.
 */
#include "ble/central.hpp"

#include <atomic>
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/ble_thread.hpp"
#include "ble/bluez.hpp"
#include "ble/dbus_connection.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace tevo::ble::central {

namespace {

// peripheral_id::text strips this prefix, so "/org/bluez/hci0/dev_X" reads "hci0/dev_X".
constexpr std::string_view bluez_root = "/org/bluez/";
// BlueZ gives up on an LE connection after about this long; the module waits a little more.
constexpr int connect_timeout_ms = 30000;
// Counted from Connect's reply, and only when the services were not yet resolved by then; on
// expiry the wait receives timed_out.
constexpr auto services_resolved_timeout = std::chrono::seconds(30);

// What a connect waits for.
enum class device_signal { resolved, disconnected, removed, timed_out, bus_lost, replied, refused };

// The bus holds only a weak pointer to each stream, so a stream its owner dropped is pruned on the
// next publish or close_matching pass instead of being kept alive.
template <class T>
struct subscriber {
  std::string path;  // adapter (events) or device (notifications, connects)
  std::weak_ptr<event_stream<T>> stream;
};

// Pushes to the live subscribers that `match`, dropping those that went away.
template <class T, class Match, class Make>
void publish(std::vector<subscriber<T>>& subs, Match match, Make make) {
  // One erase_if pass both delivers and prunes: dead or closed streams are removed, and make is
  // called once per matching live stream, so each receives its own value.
  std::erase_if(subs, [&](subscriber<T>& s) {
    auto stream = s.stream.lock();
    if (!stream || stream->closed()) return true;
    if (match(s.path)) stream->push(make());
    return false;
  });
}

// Closes and removes the matching streams; non-matching live ones stay, while dead or closed ones
// are removed whatever their path.
template <class T, class Match>
void close_matching(std::vector<subscriber<T>>& subs, Match match) {
  std::erase_if(subs, [&](subscriber<T>& s) {
    auto stream = s.stream.lock();
    if (!stream || stream->closed()) return true;
    if (!match(s.path)) return false;
    stream->close();
    return true;
  });
}

// The text after the last slash, or the whole path when there is none: "/org/bluez/hci0" gives
// "hci0".
std::string node_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The call is addressed to BlueZ's bus name; a failure to build the message comes back as the
// result's error.
result<dbus::message> bluez_call(std::string_view path, std::string_view interface, std::string_view method) {
  return dbus::message::method_call(bluez::service, path, interface, method);
}

// a{sv} with one string entry, or none when `key` is null.
void options(dbus::writer& w, const char* key, const char* value) {
  // read passes a null key and sends an empty options dictionary; write passes "type".
  w.open(DBUS_TYPE_ARRAY, "{sv}");
  if (key) {
    w.open(DBUS_TYPE_DICT_ENTRY, nullptr).string(key).open(DBUS_TYPE_VARIANT, "s").string(value).close().close();
  }
  w.close();
}

}  // namespace

// One private bus connection with BlueZ's object tree and who listens to it. Everything but the
// connection pointer is touched on the connection's strand only.
class bus : public std::enable_shared_from_this<bus> {
 public:
  std::shared_ptr<dbus::connection> conn;
  bluez::object_tree tree;
  std::vector<subscriber<event>> listeners;
  std::vector<subscriber<notification>> notification_streams;
  std::vector<subscriber<device_signal>> connect_waits;
  // Atomic because bus_generation reads it off the strand; both losses add one, so two equal
  // readings mean neither loss happened in between.
  std::atomic<std::uint64_t> generation{0};  // bus generation: counts losses of the connection or of BlueZ
  // Devices abandon() is disconnecting: their disconnection event is marked.
  std::set<std::string, std::less<>> abandoning;
  // Characteristics with reads of ours under way, and the values announced meanwhile: BlueZ
  // announces a value it read just before its answer, and that one is no notification.
  struct reads_under_way {
    // Reads of ours now outstanding on this characteristic; the entry is erased when this drops to
    // zero, so an entry exists only while a read is under way.
    unsigned count = 0;
    std::vector<bytes> announced;
  };
  std::map<std::string, reads_under_way, std::less<>> reads;

  // NameOwnerChanged is about BlueZ itself, not one of its objects, so it bypasses the tree; every
  // other signal is applied and its changes are routed in the order apply returned them.
  void on_signal(const dbus::message& m) {
    if (m.path().empty()) return;
    if (m.interface() == DBUS_INTERFACE_DBUS && m.member() == "NameOwnerChanged") {
      bluez_owner_changed(m);
      return;
    }
    for (const bluez::change& c : tree.apply(m)) route(c);
  }

  // BlueZ went away (or was replaced): its objects are gone with it, so its connected devices are
  // reported disconnected and every wait on them ends. A BlueZ that comes back announces its
  // objects anew.
  void bluez_owner_changed(const dbus::message& m) {
    // Arguments are name, old owner, new owner; an empty old owner means the name just gained an
    // owner, so nothing was lost and nothing is torn down.
    dbus::reader args(m);
    std::string name, old_owner;
    if (!args.string(name) || name != bluez::service) return;
    args.next();
    if (!args.string(old_owner) || old_owner.empty()) return;
    // Raised before the teardown, so a generation read after any of the events below already shows
    // the loss.
    generation.fetch_add(1, std::memory_order_acq_rel);
    // The tree is walked before it is cleared: connected devices get a disconnection event
    // (consuming any abandon mark), and every device ends its notification streams and connect
    // waits with removed.
    for (const auto& [path, obj] : tree.objects()) {
      if (!obj.device) continue;
      if (obj.device->connected) disconnected_event(path);
      device_gone(path, device_signal::removed);
    }
    tree.clear();
    abandoning.clear();
  }

  // The whole bus is gone, so listeners and notification streams are closed outright, while
  // connect waits get bus_lost so connect can report that particular error.
  void on_disconnect() {
    generation.fetch_add(1, std::memory_order_acq_rel);
    auto all = [](const std::string&) { return true; };
    close_matching(listeners, all);
    close_matching(notification_streams, all);
    publish(connect_waits, all, [] { return device_signal::bus_lost; });
    tree.clear();
    abandoning.clear();
  }

  template <class Make>
  void to_listeners(const std::string& device_path, Make make) {
    // A device event reaches each listener whose adapter path lies above the device's path.
    publish(listeners, [&](const std::string& adapter) { return bluez::is_below(device_path, adapter); }, make);
  }

  void device_event(event::kind k, const std::string& path, bool abandoned = false) {
    // The adapter state is Unknown and the data fields are empty; only the kind, the path and the
    // abandoned flag carry meaning.
    to_listeners(path, [&] { return event{k, {path}, CentralAdapterState::Unknown, {}, {}, {}, abandoned}; });
  }

  void disconnected_event(const std::string& path) {
    // Erasing the mark means one abandon marks at most one disconnection event.
    bool abandoned = abandoning.erase(path) > 0;
    device_event(event::kind::device_disconnected, path, abandoned);
  }

  void publish_value(const std::string& char_path, const uuid128& uuid, const bytes& value) {
    // Notification streams are keyed by device path, so a characteristic path below that device
    // matches.
    publish(notification_streams, [&](const std::string& device) { return bluez::is_below(char_path, device); },
            [&] { return notification{uuid, value}; });
  }

  // The answer to a read of ours: the value announced last before it is the read's own; the
  // others were notifications, handed on now in the order they came.
  void read_answered(const std::string& char_path, const result<dbus::message>& reply) {
    // Without an entry there are no held values to sort out.
    auto it = reads.find(char_path);
    if (it == reads.end()) return;
    reads_under_way& r = it->second;
    bytes value;
    // Example: announced holds A then B and the reply carries B, so B is dropped as the read's own
    // value and A is kept as a notification. A failed reply, or one that differs from the last
    // value, drops nothing.
    if (reply && !r.announced.empty() && dbus::reader(*reply).byte_array(value) && r.announced.back() == value)
      r.announced.pop_back();
    // While other reads on this characteristic are still running, the held values keep waiting;
    // only the last answer releases them.
    if (--r.count > 0) return;
    std::vector<bytes> held = std::move(r.announced);
    reads.erase(it);
    // The characteristic may have vanished meanwhile; its held values are then dropped.
    const bluez::object* obj = tree.find(char_path);
    if (!obj || !obj->characteristic) return;
    for (const bytes& v : held) publish_value(char_path, obj->characteristic->uuid, v);
  }

  void device_gone(const std::string& path, device_signal why) {
    // Notification streams are closed, while connect waits only receive the reason; they stay
    // listed until connect closes its stream.
    auto same = [&](const std::string& p) { return p == path; };
    close_matching(notification_streams, same);
    publish(connect_waits, same, [why] { return why; });
  }

  void route(const bluez::change& c) {
    using k = bluez::change::kind;
    // The lookup happens after the tree applied the change, so the data read here is the new
    // value; obj is null once the object is gone.
    const bluez::object* obj = tree.find(c.path);
    const bluez::Device1* dev = obj && obj->device ? &*obj->device : nullptr;
    switch (c.what) {
      case k::adapter_powered: {
        auto state = c.flag ? CentralAdapterState::PoweredOn : CentralAdapterState::PoweredOff;
        // Power state goes only to listeners registered on exactly this adapter's path, not to
        // those below or above it.
        publish(listeners, [&](const std::string& a) { return a == c.path; },
                [&] { return event{event::kind::state_update, {c.path}, state, {}, {}, {}}; });
        break;
      }
      case k::device_added: device_event(event::kind::device_discovered, c.path); break;
      case k::device_updated: device_event(event::kind::device_updated, c.path); break;
      case k::device_connected:
        if (c.flag) {
          device_event(event::kind::device_connected, c.path);
        } else {
          // The event goes out first, then the device's streams and waits end.
          disconnected_event(c.path);
          device_gone(c.path, device_signal::disconnected);
        }
        break;
      case k::device_removed:
        // The flag says the device was still connected, so a disconnection event precedes the
        // removal; the abandon mark is dropped either way.
        if (c.flag) disconnected_event(c.path);
        abandoning.erase(c.path);
        device_gone(c.path, device_signal::removed);
        break;
      case k::services_resolved:
        // ServicesResolved turning false is ignored; only true wakes the connect waits on this
        // exact device path.
        if (c.flag)
          publish(connect_waits, [&](const std::string& p) { return p == c.path; },
                  [] { return device_signal::resolved; });
        break;
      case k::manufacturer_data:
        // An empty map produces no event.
        if (dev && !dev->manufacturer_data.empty())
          to_listeners(c.path, [&] {
            return event{event::kind::manufacturer_data, {c.path}, CentralAdapterState::Unknown, dev->manufacturer_data, {}, {}};
          });
        break;
      case k::service_data:
        if (dev && !dev->service_data.empty())
          to_listeners(c.path, [&] {
            return event{event::kind::service_data, {c.path}, CentralAdapterState::Unknown, {}, dev->service_data, {}};
          });
        break;
      case k::services:
        if (dev && !dev->uuids.empty())
          to_listeners(c.path, [&] {
            return event{event::kind::services, {c.path}, CentralAdapterState::Unknown, {}, {}, dev->uuids};
          });
        break;
      case k::value:
        if (obj && obj->characteristic) {
          // While a read of ours is under way the value is held in announced for read_answered to
          // sort; otherwise it is a notification and goes out at once.
          if (auto r = reads.find(c.path); r != reads.end())
            r->second.announced.push_back(obj->characteristic->value);
          else
            publish_value(c.path, obj->characteristic->uuid, obj->characteristic->value);
        }
        break;
    }
  }

  // A method call whose reply only matters for its success.
  asio::awaitable<result<void>> call_void(result<dbus::message> msg, int timeout_ms = 0) {
    // A message that failed to build is reported like a failed call, and a successful reply's body
    // is discarded.
    if (!msg) co_return unexpected{msg.error()};
    auto reply = co_await conn->call(std::move(*msg), timeout_ms);
    if (!reply) co_return unexpected{reply.error()};
    co_return result<void>{};
  }
};

// ---- ids and debug forms ----------------------------------------------------------------------

std::string peripheral_id::text() const {
  std::string_view p = path;
  // A path outside bluez_root is returned whole.
  if (p.substr(0, bluez_root.size()) == bluez_root) p.remove_prefix(bluez_root.size());
  return std::string(p);
}

void append(std::string& out, const peripheral_id& id) {
  // The debug form keeps the full object path, prefix included.
  out += "PeripheralId(";
  out += id.path;
  out += ')';
}

void append(std::string& out, const characteristic& c) {
  out += "Characteristic { uuid: " + c.uuid.text() + ", service_uuid: " + c.service_uuid.text() + ", properties: ";
  log::append(out, static_cast<unsigned>(c.properties));
  out += " }";
}

namespace {

// What a peer advertises, in a record: at most the first log::shown_items entries, then the count.
template <class Range, class AppendItem>
std::string bounded_text(const Range& items, char open, char close, AppendItem append_item) {
  // With five entries and a limit of three, three entries are written and then the elided note for
  // five; n stops at the limit because the break comes before the increment.
  std::string out(1, open);
  std::size_t n = 0;
  for (const auto& item : items) {
    if (n == log::shown_items) break;
    if (n++ > 0) out += ", ";
    append_item(out, item);
  }
  if (n < items.size()) log::append_elided(out, n, items.size(), "entries");
  out += close;
  return out;
}

}  // namespace

std::string debug_text(const std::map<std::uint16_t, bytes>& manufacturer_data) {
  return bounded_text(manufacturer_data, '{', '}', [](std::string& out, const auto& entry) {
    log::append(out, entry.first);
    out += ": ";
    log::append(out, log::dec_list{entry.second});
  });
}

std::string debug_text(const std::map<std::string, bytes>& service_data) {
  return bounded_text(service_data, '{', '}', [](std::string& out, const auto& entry) {
    log::append(out, log::escaped{entry.first});
    out += ": ";
    log::append(out, log::dec_list{entry.second});
  });
}

std::string debug_text(const std::vector<uuid128>& uuids) {
  return bounded_text(uuids, '[', ']', [](std::string& out, const uuid128& u) { out += u.text(); });
}

// ---- manager and adapters -----------------------------------------------------------------------

asio::awaitable<result<manager>> manager::create() {
  auto b = std::make_shared<bus>();
  // The handlers capture only a weak pointer, so they never keep the bus alive; once it is
  // destroyed, signals and disconnects are ignored.
  std::weak_ptr<bus> weak = b;
  dbus::connection::signal_handler on_signal = [weak](const dbus::message& m) {
    if (auto s = weak.lock()) s->on_signal(m);
  };
  dbus::connection::disconnect_handler on_disconnect = [weak] {
    if (auto s = weak.lock()) s->on_disconnect();
  };
  asio::any_io_executor ex = ble_thread_executor();
  auto opened = co_await dbus::connection::open_system_bus(std::move(ex), std::move(on_signal), std::move(on_disconnect));
  if (!opened) co_return unexpected{opened.error()};
  b->conn = *opened;
  // The bus requires this registration before any other call on the connection.
  auto hello = co_await b->conn->register_with_bus();
  if (!hello) co_return unexpected{hello.error()};

  // Subscribe before reading the objects, so no change between the two is missed.
  for (const char* rule : {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager'",
                           "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                           "member='PropertiesChanged'",
                           "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                           "member='NameOwnerChanged',arg0='org.bluez'"}) {
    // Each rule is added separately, and the first failure aborts create; the NameOwnerChanged
    // rule's arg0 limits it to BlueZ's own name.
    auto add = dbus::message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
    dbus::writer(*add).string(rule);
    auto done = co_await b->call_void(std::move(add));
    if (!done) co_return unexpected{done.error()};
  }
  // GetManagedObjects is asked of the root path, so it lists every BlueZ object.
  auto get_objects = bluez_call("/", bluez::object_manager_interface, "GetManagedObjects");
  auto objects = co_await b->conn->call(std::move(*get_objects));
  if (!objects) co_return unexpected{objects.error()};
  // load runs on the strand, where the tree lives, and replaces whatever the tree held.
  auto on_strand = [b, reply = std::make_shared<dbus::message>(std::move(*objects))] {
    b->tree.load(*reply);
    return true;
  };
  co_await b->conn->run(std::move(on_strand));
  manager m;
  m.conn_ = std::move(b);
  co_return m;
}

asio::awaitable<result<std::vector<adapter>>> manager::adapters() const {
  auto b = conn_;
  // Each object that has an Adapter1 record becomes an adapter, in the tree's path order.
  auto on_strand = [b]() -> result<std::vector<adapter>> {
    std::vector<adapter> out;
    for (const auto& [path, obj] : b->tree.objects())
      if (obj.adapter) out.push_back(adapter{b, path});
    return out;
  };
  co_return co_await b->conn->run(std::move(on_strand));
}

// Callers compare two readings; a difference means the connection or BlueZ was lost in between.
std::uint64_t bus_generation(const adapter& a) { return a.conn->generation.load(std::memory_order_acquire); }

asio::awaitable<result<std::string>> describe(const adapter& a) {
  auto b = a.conn;
  auto on_strand = [b, path = a.path]() -> result<std::string> {
    // The result is the adapter's node name followed by its modalias in parentheses; it fails once
    // the adapter has left the tree.
    const bluez::object* obj = b->tree.find(path);
    if (!obj || !obj->adapter) return unexpected{error{"", "Adapter " + path + " is gone"}};
    return node_name(path) + " (" + obj->adapter->modalias + ")";
  };
  co_return co_await b->conn->run(std::move(on_strand));
}

asio::awaitable<result<event_stream_ptr>> events(const adapter& a) {
  auto b = a.conn;
  auto on_strand = [b, path = a.path]() -> result<event_stream_ptr> {
    // Refused when the connection is down, because on_disconnect already closed the listeners and
    // nothing would ever close this one.
    if (!b->conn->connected()) return unexpected{error{DBUS_ERROR_DISCONNECTED, "Not connected to the system bus"}};
    auto stream = std::make_shared<event_stream<event>>();
    b->listeners.push_back({path, stream});
    return stream;
  };
  co_return co_await b->conn->run(std::move(on_strand));
}

// ---- peripherals --------------------------------------------------------------------------------

asio::awaitable<result<peripheral>> find_peripheral(const adapter& a, const peripheral_id& id) {
  // The id's path is checked before it is used anywhere, including in the lookup.
  if (!dbus::valid_path(id.path)) co_return unexpected{error{"", "Invalid object path: " + id.path}};
  auto b = a.conn;
  auto look_up = [b, adapter_path = a.path, id]() -> result<peripheral> {
    const bluez::object* obj = b->tree.find(id.path);
    // The device must also lie below this adapter's path; a device of another adapter counts as
    // not found.
    if (!obj || !obj->device || !bluez::is_below(id.path, adapter_path))
      return unexpected{error{"", "Device " + id.path + " not found"}};
    return peripheral{b, id, {}};
  };
  // look_up is passed by copy here so it can run again after the ping.
  auto found = co_await b->conn->run(look_up);
  if (found) co_return found;
  // A device BlueZ announced a moment ago may still be on its way to us. The bus keeps one
  // sender's messages in order, so once BlueZ answered a ping, every signal it sent before has
  // reached the tree.
  auto ping = dbus::message::method_call(bluez::service, "/", DBUS_INTERFACE_PEER, "Ping");
  // If the ping fails, the first not-found result is returned.
  if (!co_await b->call_void(std::move(ping))) co_return found;
  co_return co_await b->conn->run(std::move(look_up));
}

asio::awaitable<result<std::optional<properties>>> properties_of(const peripheral& p) {
  auto b = p.conn;
  auto on_strand = [b, path = p.id.path]() -> result<std::optional<properties>> {
    const bluez::object* obj = b->tree.find(path);
    // A missing device yields an empty optional, not an error.
    if (!obj || !obj->device) return std::optional<properties>{};
    const bluez::Device1& d = *obj->device;
    return std::optional<properties>{
        properties{d.address, d.name, d.rssi, d.uuids, d.manufacturer_data, d.service_data, d.connected}};
  };
  co_return co_await b->conn->run(std::move(on_strand));
}

// Connect's reply, handed to the connect waiting on `stream` (which may have ended by then).
asio::awaitable<void> send_connect(std::shared_ptr<bus> b, dbus::message msg,
                                   std::shared_ptr<event_stream<device_signal>> stream,
                                   std::shared_ptr<std::optional<error>> refusal) {
  // Runs detached; the shared_ptrs keep the stream and refusal alive even after connect has
  // returned.
  auto reply = co_await b->conn->call(std::move(msg), connect_timeout_ms);
  if (!reply) *refusal = reply.error();  // written before the push that announces it
  stream->push(reply ? device_signal::replied : device_signal::refused);
}

asio::awaitable<connect_outcome> connect(const peripheral& p) {
  auto b = p.conn;
  // Listen before asking, so the resolution cannot slip by between the reply and the wait.
  auto listen = [b, path = p.id.path]() -> std::pair<bool, std::shared_ptr<event_stream<device_signal>>> {
    // The wait is registered first, and the same strand step reports whether the device is already
    // connected with its services resolved.
    auto stream = std::make_shared<event_stream<device_signal>>();
    b->connect_waits.push_back({path, stream});
    const bluez::object* obj = b->tree.find(path);
    return {obj && obj->device && obj->device->connected && obj->device->services_resolved, stream};
  };
  auto waiting = co_await b->conn->run(std::move(listen));
  auto stream = waiting.second;
  // The stream is closed on every exit, so later pushes from send_connect, the timer or the bus
  // reach no one, and the bus prunes the wait.
  struct closer {
    std::shared_ptr<event_stream<device_signal>> s;
    ~closer() { s->close(); }
  } close_on_exit{stream};

  auto connect_call = bluez_call(p.id.path, bluez::device_interface, "Connect");
  if (!connect_call) co_return connect_outcome{unexpected{connect_call.error()}};
  // The reply is awaited beside the device's own signals: a device that disconnects or vanishes
  // ends the wait even while BlueZ keeps the call unanswered.
  auto refusal = std::make_shared<std::optional<error>>();
  // Detached, so this loop keeps reading device signals while Connect is pending.
  rt::spawn_detached(rt::executor(), "send_connect", send_connect(b, std::move(*connect_call), stream, refusal));

  bool replied = false;
  bool resolved = waiting.first;
  std::shared_ptr<asio::steady_timer> timer;
  // Holds a reference to timer, declared above it, and cancels any pending timeout on exit; the
  // timer handler also checks its weak stream.
  struct timer_cancel {
    std::shared_ptr<asio::steady_timer>& t;
    ~timer_cancel() {
      if (t) t->cancel();
    }
  } cancel_on_exit{timer};

  // The outcome records whether Connect had already replied when the wait failed.
  auto failed = [&replied](error e) { return connect_outcome{unexpected{std::move(e)}, replied}; };
  for (;;) {
    // Success needs both Connect's reply and resolved services, in either order.
    if (replied && resolved) co_return connect_outcome{result<void>{}, true};
    auto sig = co_await stream->next();
    // An empty result means the stream was closed.
    if (!sig) co_return failed(error{"", "Connection wait ended"});
    switch (*sig) {
      case device_signal::replied: {
        replied = true;
        // The device may have resolved its services before Connect returned.
        auto check = [b, path = p.id.path] {
          const bluez::object* obj = b->tree.find(path);
          return obj && obj->device && obj->device->services_resolved;
        };
        resolved = resolved || co_await b->conn->run(std::move(check));
        if (!resolved) {
          // The timeout starts only after the reply and only if the services are not yet resolved.
          timer = std::make_shared<asio::steady_timer>(rt::executor(), services_resolved_timeout);
          timer->async_wait([weak = std::weak_ptr(stream)](std::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->push(device_signal::timed_out);
          });
        }
        break;
      }
      case device_signal::resolved: resolved = true; break;
      // send_connect wrote the refusal before pushing refused, so it is set here; the fallback
      // covers an empty one.
      case device_signal::refused: co_return failed(refusal->value_or(error{"", "Connect failed"}));
      case device_signal::disconnected: co_return failed(error{"", "Device disconnected before its services were resolved"});
      case device_signal::removed: co_return failed(error{"", "Device disappeared before its services were resolved"});
      case device_signal::timed_out: co_return failed(error{"", "Timed out waiting for the services to be resolved"});
      case device_signal::bus_lost: co_return failed(error{DBUS_ERROR_DISCONNECTED, "Connection to the system bus lost"});
    }
  }
}

asio::awaitable<result<void>> disconnect(const peripheral& p) {
  auto request = bluez_call(p.id.path, bluez::device_interface, "Disconnect");
  co_return co_await p.conn->call_void(std::move(request));
}

asio::awaitable<void> abandon(const peripheral& p) {
  auto b = p.conn;
  // Only a connected device is marked; the mark is set before Disconnect so the disconnection
  // event already carries abandoned.
  auto mark = [b, path = p.id.path] {
    const bluez::object* obj = b->tree.find(path);
    if (!obj || !obj->device || !obj->device->connected) return false;
    b->abandoning.insert(path);
    return true;
  };
  if (!co_await b->conn->run(std::move(mark))) co_return;
  auto done = co_await disconnect(p);
  if (done) co_return;
  // Disconnect failed, so the mark is removed and a later, unrelated disconnection is not reported
  // as abandoned.
  auto unmark = [b, path = p.id.path] { return b->abandoning.erase(path) > 0; };
  co_await b->conn->run(std::move(unmark));
}

asio::awaitable<result<void>> discover_services(peripheral& p) {
  auto b = p.conn;
  // Every characteristic whose path lies below the device is collected; its service UUID comes
  // from the object its service path names, or a default uuid128 when that object is missing.
  auto on_strand = [b, path = p.id.path]() -> result<characteristic_set> {
    const bluez::object* dev = b->tree.find(path);
    if (!dev || !dev->device) return unexpected{error{"", "Device " + path + " not found"}};
    characteristic_set out;
    for (const auto& [cpath, obj] : b->tree.objects()) {
      if (!obj.characteristic || !bluez::is_below(cpath, path)) continue;
      const bluez::object* service = b->tree.find(obj.characteristic->service);
      uuid128 service_uuid = service && service->gatt_service ? service->gatt_service->uuid : uuid128{};
      out.insert(characteristic{obj.characteristic->uuid, service_uuid, obj.characteristic->properties, cpath});
    }
    return out;
  };
  auto found = co_await b->conn->run(std::move(on_strand));
  if (!found) co_return unexpected{found.error()};
  // The characteristics are replaced only on success; on failure the peripheral keeps its old set.
  p.characteristics = std::move(*found);
  co_return result<void>{};
}

asio::awaitable<result<void>> subscribe(const peripheral& p, const characteristic& c) {
  auto request = bluez_call(c.path, bluez::gatt_characteristic_interface, "StartNotify");
  co_return co_await p.conn->call_void(std::move(request));
}

asio::awaitable<result<bytes>> read(const peripheral& p, const characteristic& c) {
  auto msg = bluez_call(c.path, bluez::gatt_characteristic_interface, "ReadValue");
  if (!msg) co_return unexpected{msg.error()};
  dbus::writer w(*msg);
  options(w, nullptr, nullptr);
  auto b = p.conn;
  // The count is raised before ReadValue is sent, so a value BlueZ announces before its answer is
  // held rather than published.
  auto reading = [b, path = c.path] { return ++b->reads[path].count; };
  co_await b->conn->run(std::move(reading));
  // The callback hands the reply to read_answered through a weak pointer, so a bus already
  // destroyed is skipped.
  auto answered = [weak = std::weak_ptr<bus>(b), path = c.path](const result<dbus::message>& r) {
    if (auto s = weak.lock()) s->read_answered(path, r);
  };
  auto reply = co_await b->conn->call(std::move(*msg), 0, std::move(answered));
  if (!reply) co_return unexpected{reply.error()};
  bytes value;
  if (!dbus::reader(*reply).byte_array(value))
    co_return unexpected{error{DBUS_ERROR_INVALID_ARGS, "ReadValue did not answer with bytes"}};
  co_return value;
}

asio::awaitable<result<void>> write(const peripheral& p, const characteristic& c, std::span<const std::uint8_t> data,
                                    write_type type) {
  auto msg = bluez_call(c.path, bluez::gatt_characteristic_interface, "WriteValue");
  if (!msg) co_return unexpected{msg.error()};
  dbus::writer w(*msg);
  w.byte_array(data);
  // With-response writes are sent as type "request", all others as "command".
  options(w, "type", type == write_type::with_response ? "request" : "command");
  co_return co_await p.conn->call_void(std::move(msg));
}

asio::awaitable<result<notification_stream_ptr>> notifications(const peripheral& p) {
  auto b = p.conn;
  auto on_strand = [b, path = p.id.path]() -> result<notification_stream_ptr> {
    const bluez::object* obj = b->tree.find(path);
    if (!obj || !obj->device) return unexpected{error{"", "Device " + path + " not found"}};
    auto stream = std::make_shared<event_stream<notification>>();
    // A device that is not connected, or a bus that is down, gets a stream that is closed at once.
    if (obj->device->connected && b->conn->connected())
      b->notification_streams.push_back({path, stream});
    else
      stream->close();  // nothing will come from a device that is not connected
    return stream;
  };
  co_return co_await b->conn->run(std::move(on_strand));
}

// ---- scanning -----------------------------------------------------------------------------------

asio::awaitable<result<void>> start_scan(const adapter& a, const std::vector<uuid128>& services) {
  auto b = a.conn;
  // An adapter that is powered off is first switched on through Properties.Set, then the discovery
  // filter is set, then discovery starts; each step's failure ends the scan there.
  auto on_strand = [b, path = a.path] {
    const bluez::object* obj = b->tree.find(path);
    return obj && obj->adapter && obj->adapter->powered;
  };
  bool powered = co_await b->conn->run(std::move(on_strand));
  if (!powered) {
    auto set = bluez_call(a.path, bluez::properties_interface, "Set");
    if (!set) co_return unexpected{set.error()};
    dbus::writer(*set).string(bluez::adapter_interface).string("Powered").open(DBUS_TYPE_VARIANT, "b").boolean(true).close();
    auto done = co_await b->call_void(std::move(set));
    if (!done) co_return done;
  }

  auto filter = bluez_call(a.path, bluez::adapter_interface, "SetDiscoveryFilter");
  if (!filter) co_return unexpected{filter.error()};
  dbus::writer w(*filter);
  // An empty services list sends an empty UUIDs array; the four closes end the string array, the
  // variant, the dictionary entry and the outer dictionary.
  w.open(DBUS_TYPE_ARRAY, "{sv}").open(DBUS_TYPE_DICT_ENTRY, nullptr).string("UUIDs").open(DBUS_TYPE_VARIANT, "as");
  w.open(DBUS_TYPE_ARRAY, "s");
  for (const auto& u : services) w.string(u.text());
  w.close().close().close().close();
  auto filtered = co_await b->call_void(std::move(filter));
  if (!filtered) co_return filtered;

  auto request = bluez_call(a.path, bluez::adapter_interface, "StartDiscovery");

  co_return co_await b->call_void(std::move(request));
}

asio::awaitable<result<void>> stop_scan(const adapter& a) {
  // Only the reply's success is reported; the discovery filter set by start_scan is left as it
  // was.
  auto request = bluez_call(a.path, bluez::adapter_interface, "StopDiscovery");
  co_return co_await a.conn->call_void(std::move(request));
}

}  // namespace tevo::ble::central
