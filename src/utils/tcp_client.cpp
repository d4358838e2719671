#include "utils/tcp_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "runtime/epoch_mutex.hpp"
#include "runtime/fork_epoch.hpp"
#include "runtime/runtime.hpp"

namespace tevo::utils {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::utils::tcp_client";

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string os_error_text(const std::error_code& ec) {
  return log::concat(ec.message(), " (os error ", ec.value(), ")");
}

unexpected<tcp_error> failure(std::string text) { return {tcp_error{std::move(text)}}; }

std::error_code errno_code() { return std::error_code(errno, std::system_category()); }

// Resumes once `fd` takes more bytes (or has failed: the next send tells which). A handle of its
// own is registered for the wait and closed after it.
asio::awaitable<std::error_code> writable(int fd) {
  const int waiting = ::dup(fd);
  if (waiting < 0) co_return errno_code();
  asio::posix::stream_descriptor handle(rt::executor());
  std::error_code ec;
  handle.assign(waiting, ec);
  if (ec) {
    ::close(waiting);
    co_return ec;
  }
  auto [wait_ec] = co_await handle.async_wait(asio::posix::descriptor_base::wait_write, use_tuple);
  co_return wait_ec;
}

struct keyed_feed {
  const void* key;
  chunk_feed take;
  feed_backlog backlog;
};

bool any_backlog(const std::vector<keyed_feed>& feeds) {
  for (const keyed_feed& f : feeds)
    if (f.backlog && f.backlog()) return true;
  return false;
}

// How long a connection lives on while the device answers nothing: 20 s, or less where a test asks
// for it (TEVO_TCP_TEST_SILENCE_MS, read at each connect).
constexpr int default_silence_ms = 20000;

int silence_limit_ms() {
  const char* env = std::getenv("TEVO_TCP_TEST_SILENCE_MS");
  if (!env || !*env) return default_silence_ms;
  char* end = nullptr;
  const long ms = std::strtol(env, &end, 10);
  return *end == '\0' && ms > 0 && ms <= default_silence_ms ? static_cast<int>(ms) : default_silence_ms;
}

// A device that vanished without closing (power lost, out of range) ends its connection within the
// limit. Keepalive probes find it when the connection is idle (no byte received for half the
// limit); the user timeout ends the connection once the limit passed with a probe or written bytes
// unanswered. Both are needed: no probe is sent while a write is unacknowledged, and
// retransmissions alone give up only after about 15 minutes.
std::error_code watch_for_silence(int fd) {
  const int limit_ms = silence_limit_ms();
  const int idle_s = std::max(1, limit_ms / 2000);
  const int interval_s = std::max(1, limit_ms / 10000);
  const int probes = std::clamp((limit_ms / 1000 - idle_s) / interval_s + 1, 1, 127);
  const unsigned user_timeout_ms = static_cast<unsigned>(limit_ms);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms) != 0)
    return errno_code();
  return {};
}

// Between two looks at the feeds' backlog while it lasts.
constexpr auto backlog_pause_first = std::chrono::milliseconds(1);
constexpr auto backlog_pause_max = std::chrono::milliseconds(50);

// A descriptor closed with its holder, unless taken.
class owned_fd {
 public:
  explicit owned_fd(int fd) noexcept : fd_(fd) {}
  owned_fd(owned_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  owned_fd& operator=(owned_fd&&) = delete;
  ~owned_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// One open connection, with the feeds that take its chunks. `reader_fd` belongs to the receive
// loop, whose socket (registered with the loop's own thread) closes it when the loop ends;
// `writer_fd` (a duplicate descriptor of the same socket) to the holder of the client lock: two
// handles, so a read and a write can be pending at once without sharing one socket object between
// threads. Writes go straight to `writer_fd`; only a write that must wait registers a handle with
// the runtime, for that wait: a second handle registered for the connection's life would wake a
// worker on every read as well.
struct TcpClient::connection {
  connection(int reader, int writer, asio::ip::tcp protocol)
      : reader_fd(reader), writer_fd(writer), protocol(protocol) {}
  ~connection() { ::close(writer_fd); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Open while the connection is in its slot: the loop empties the slot before its socket closes.
  const int reader_fd;
  const int writer_fd;
  const asio::ip::tcp protocol;
  // The process that made it: in a forked child it is the parent's connection.
  const unsigned epoch = rt::fork_epoch();

  // Replaced, never changed in place, so the receive loop calls the feeds outside the mutex (a
  // feed may log, and records may need the interpreter lock).
  rt::epoch_mutex feeds_mutex;
  std::shared_ptr<const std::vector<keyed_feed>> feeds = std::make_shared<std::vector<keyed_feed>>();

  std::shared_ptr<const std::vector<keyed_feed>> current_feeds() {
    std::lock_guard lock(feeds_mutex);
    return feeds;
  }

  bool add_feed(chunk_feed feed, const void* key, feed_backlog backlog) {
    if (!feed) return false;
    std::lock_guard lock(feeds_mutex);
    for (const keyed_feed& f : *feeds)
      if (key && f.key == key) return false;
    auto more = std::make_shared<std::vector<keyed_feed>>(*feeds);
    more->push_back({key, std::move(feed), std::move(backlog)});
    feeds = std::move(more);
    return true;
  }

  // Ends the connection for both handles; pending operations on either fail. The descriptors
  // themselves are closed when the last holder lets go, so this never touches a reused number.
  void shut_down() noexcept { ::shutdown(writer_fd, SHUT_RDWR); }
};

// The live connection of a client, if any. Held only to look at or swap the pointer; a child
// forked meanwhile does not wait for the parent's holder.
struct TcpClient::stream_slot {
  rt::epoch_mutex mutex;
  std::shared_ptr<connection> conn;
};

namespace {

using connection = TcpClient::connection;
using stream_slot = TcpClient::stream_slot;

// A forked child's copy of the parent's connection: the child closes its copies of the
// descriptors and nothing else (a shutdown would end the parent's connection too). The object is
// never destroyed: its feeds belong to the parent's threads.
void forget_inherited(std::shared_ptr<connection> conn) {
  ::close(conn->reader_fd);
  ::close(conn->writer_fd);
  static_cast<void>(new std::shared_ptr<connection>(std::move(conn)));
}

// The slot's connection when it is this process's; an inherited one is forgotten.
std::shared_ptr<connection> current(stream_slot& slot) {
  std::shared_ptr<connection> conn, inherited;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.conn && !rt::same_epoch(slot.conn->epoch)) inherited = std::move(slot.conn);
    conn = slot.conn;
  }
  if (inherited) forget_inherited(std::move(inherited));
  return conn;
}

// The slot is emptied before the end is logged or reported: whoever learns of it finds the
// connection gone (a command fails, a connect connects again). The descriptors close once the
// last holder (the loop, a send under way) lets go; with them go the connection's feeds.
void end_connection(stream_slot& slot, const std::shared_ptr<connection>& conn) {
  {
    std::lock_guard lock(slot.mutex);
    if (slot.conn == conn) slot.conn.reset();
  }
  conn->shut_down();
}

// Runs on a thread of its own (rt::spawn_producer), with the connection's reading socket
// registered there: a read wakes this thread only, and the steps it starts (the routing of what
// the feeds published) run here too, with their callbacks: it reads on once Python took them.
asio::awaitable<void> tcp_receive_loop(std::shared_ptr<stream_slot> slot, std::shared_ptr<connection> conn,
                                       rt::publisher<tcp_chunk> chunks, asio::any_io_executor own_thread,
                                       owned_fd fd) {
  asio::ip::tcp::socket reader(own_thread);
  asio::steady_timer pause_timer(own_thread);
  std::error_code made;
  reader.assign(conn->protocol, fd.get(), made);
  if (!made) fd.release();
  std::vector<std::uint8_t> buf(TCP_READ_BUFFER_CAPACITY);
  // The connection's records that its peer can repeat with every read: only this loop logs them.
  log::record_budget records(log_target, __FILE__, __LINE__);
  for (;;) {
    TEVO_LOG_TRACE("tcp try_read_buf");
    // Waits for readability without holding anything a writer needs.
    std::error_code ec = made;
    std::size_t n = 0;
    if (!ec) std::tie(ec, n) = co_await reader.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) {
      end_connection(*slot, conn);
      records.report_held();
      if (ec == asio::error::eof) {
        TEVO_LOG_INFO("Connection closed by peer.");
      } else {
        TEVO_LOG_INFO("Failed to read: ", os_error_text(ec));
      }
      co_return;
    }
    const std::span<const std::uint8_t> got(buf.data(), n);
    TEVO_LOG_TRACE("tcp read ", n, " bytes");
    if (n > TCP_LARGE_READ_THRESHOLD) TEVO_LOG_BUDGETED(records, log::level::warning, "tcp read ", n, " bytes");
    TEVO_LOG_TRACE("Received data: ", log::dec_list{got});
    // Only this loop calls its connection's feeds, chunk by chunk in the order read.
    auto feeds = conn->current_feeds();
    for (const keyed_feed& feed : *feeds) feed.take(got);
    // The chunk is copied only for a subscription that reads it.
    if (!chunks.publish_made([&] { return tcp_chunk(got.begin(), got.end()); }) && feeds->empty())
      TEVO_LOG_BUDGETED(records, log::level::error, "Failed to send message: SendError(", log::dec_list{got}, ")");
    records.settle();
    // Reads no further while Python has not taken what this read produced: the device is slowed
    // by TCP itself instead of a queue growing.
    if (!rt::deliveries_caught_up()) co_await rt::deliveries_taken();
    // What a feed published is routed here, as it is published, unless its routing was busy
    // with what another thread fed the same parser: then the reading waits until the routing has
    // taken it. Looked at on a timer, since a wait on the queue would run this loop's next step
    // on the routing thread.
    for (auto pause = backlog_pause_first; any_backlog(*feeds); pause = std::min(pause * 2, backlog_pause_max)) {
      pause_timer.expires_after(pause);
      co_await pause_timer.async_wait(use_tuple);
    }
  }
}

}  // namespace

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
  // A zone index would be accepted by the IPv6 reader, and the readers stop at a NUL: the address
  // must be the literal alone.
  if (text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) return std::nullopt;
  std::string s(text);
  std::error_code ec;
  auto v4 = asio::ip::make_address_v4(s, ec);
  if (!ec) return asio::ip::address(v4);
  auto v6 = asio::ip::make_address_v6(s, ec);
  if (!ec) return asio::ip::address(v6);
  return std::nullopt;
}

namespace {
std::size_t chunk_bytes(const tcp_chunk& chunk) { return sizeof(tcp_chunk) + chunk.size(); }
}  // namespace

TcpClient::TcpClient(asio::ip::address addr, std::uint16_t port)
    : slot_(std::make_shared<stream_slot>()),
      chunks_(TCP_DATA_CHANNEL_CAPACITY, rt::queue_byte_capacity, &chunk_bytes),
      port_(port),
      addr_(addr) {}

// Closes nothing: a live connection's receive loop holds it until the device ends it. Only a
// connection inherited from a parent process is let go of here.
TcpClient::~TcpClient() { current(*slot_); }

asio::awaitable<result<bool, tcp_error>> TcpClient::connect(chunk_feed feed, const void* feed_key,
                                                            feed_backlog backlog) {
  // The feed is this call's subscription to the connection's chunks.
  if (feed) TEVO_LOG_INFO("tcp data stream subscribe");
  if (auto live = current(*slot_)) {
    // Should its loop end meanwhile, the feed goes with it, as every feed of that connection.
    TEVO_LOG_WARN("Connection already exists.");
    co_return live->add_feed(std::move(feed), feed_key, std::move(backlog));
  }
  TEVO_LOG_INFO("Connecting to ", addr_.to_string(), ":", port_);
  asio::ip::tcp::socket socket(rt::executor());
  auto [ec] = co_await socket.async_connect(asio::ip::tcp::endpoint(addr_, port_), use_tuple);
  if (ec) co_return failure(os_error_text(ec));
  if (auto watch_ec = watch_for_silence(socket.native_handle())) co_return failure(os_error_text(watch_ec));

  const int fd = ::dup(socket.native_handle());
  if (fd < 0) co_return failure(os_error_text(errno_code()));
  const asio::ip::tcp protocol = addr_.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
  // The runtime lets go of the socket: the receive loop registers it with its own thread.
  owned_fd reader(socket.release());
  auto conn = std::make_shared<connection>(reader.get(), fd, protocol);
  const bool fed = conn->add_feed(std::move(feed), feed_key, std::move(backlog));
  // Stored before the loop starts, so a loop that ends at once always finds it to remove.
  {
    std::lock_guard lock(slot_->mutex);
    slot_->conn = conn;
  }
  TEVO_LOG_DEBUG("tcp enable_listening");
  try {
    rt::spawn_producer("tcp receive loop", [&](const asio::any_io_executor& own_thread) {
      return tcp_receive_loop(slot_, conn, chunks_, own_thread, std::move(reader));
    });
  } catch (const std::system_error& e) {  // no thread for the loop: the connection cannot be read
    end_connection(*slot_, conn);
    co_return failure(os_error_text(e.code()));
  }
  co_return fed;
}

rt::subscription<tcp_chunk> TcpClient::subscribe() const {
  TEVO_LOG_INFO("tcp data stream subscribe");
  return chunks_.subscribe();
}

asio::awaitable<result<void, tcp_error>> TcpClient::send(std::uint32_t msg_id, std::span<const std::uint8_t> bytes) {
  auto conn = current(*slot_);
  if (!conn) co_return failure("No active connection");
  TEVO_LOG_TRACE("Sending message with ID: ", msg_id);
  // Sends use MSG_NOSIGNAL: a closed peer is an error (broken pipe), never a signal. A frame
  // usually fits the socket buffer: written at once, without a trip through the runtime's queue.
  std::size_t done = 0;
  bool begun = false;
  std::optional<std::string> error;
  while (done < bytes.size()) {
    const ssize_t n = ::send(conn->writer_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (!begun) {
        // Half a frame would make the device take the next frames as its rest: from the first
        // byte on, a cancelled caller abandons its wait, never the bytes.
        begun = true;
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      }
      continue;
    }
    if (n == 0) {
      error = "Write accepted zero bytes";
      break;
    }
    const std::error_code sent_ec = errno_code();
    if (sent_ec == std::errc::interrupted) continue;
    if (sent_ec != std::errc::resource_unavailable_try_again && sent_ec != std::errc::operation_would_block) {
      error = os_error_text(sent_ec);
      break;
    }
    // The rest waits while the peer does not read.
    if (auto ec = co_await writable(conn->writer_fd)) {
      if (!begun) {
        if (ec == asio::error::operation_aborted) throw std::system_error(ec);  // cancelled, nothing written
        co_return failure(os_error_text(ec));  // the wait could not be made; the connection is as it was
      }
      error = os_error_text(ec);
      break;
    }
  }
  if (begun) co_await asio::this_coro::reset_cancellation_state();
  if (error) {
    // The connection is dead, or holds part of a frame: nothing more can go over it.
    end_connection(*slot_, conn);
    co_return failure(std::move(*error));
  }
  co_return result<void, tcp_error>();
}

}  // namespace tevo::utils
