#include "utils/tcp_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.hpp"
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

}  // namespace

// One open connection. `reader` belongs to the receive loop; `writer_fd` (a duplicate descriptor
// of the same socket) to the holder of the client lock: two handles, so a read and a write can be
// pending at once without sharing one socket object between threads. Writes go straight to
// `writer_fd`; only a write that must wait registers a handle with the runtime, for that wait: a
// second handle registered for the connection's life would wake a worker on every read as well.
struct TcpClient::connection {
  connection(asio::ip::tcp::socket s, int fd) : reader(std::move(s)), writer_fd(fd) {}
  ~connection() { ::close(writer_fd); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  asio::ip::tcp::socket reader;
  const int writer_fd;
  std::atomic<bool> closed_by_us{false};

  // Ends the connection for both handles; pending operations on either fail. The descriptors
  // themselves are closed when the last holder lets go, so this never touches a reused number.
  void shut_down() noexcept { ::shutdown(writer_fd, SHUT_RDWR); }
};

// The connection of a client, if any. Held only to look at or swap the pointer.
struct TcpClient::stream_slot {
  std::mutex mutex;
  std::shared_ptr<connection> conn;
};

// The feeds of a client. Replaced, never changed in place, so the receive loop calls them outside
// the mutex (a feed may log, and records may need the interpreter lock).
struct TcpClient::feed_list {
  std::mutex mutex;
  std::shared_ptr<const std::vector<chunk_feed>> feeds = std::make_shared<std::vector<chunk_feed>>();

  std::shared_ptr<const std::vector<chunk_feed>> current() {
    std::lock_guard lock(mutex);
    return feeds;
  }
};

namespace {

using connection = TcpClient::connection;
using stream_slot = TcpClient::stream_slot;
using feed_list = TcpClient::feed_list;

asio::awaitable<void> tcp_receive_loop(std::shared_ptr<stream_slot> slot, std::shared_ptr<connection> conn,
                                       std::shared_ptr<feed_list> feeds, rt::publisher<tcp_chunk> chunks) {
  std::vector<std::uint8_t> buf(TCP_READ_BUFFER_CAPACITY);
  for (;;) {
    TEVO_LOG_TRACE("tcp try_read_buf");
    // Waits for readability without holding anything a writer needs.
    auto [ec, n] = co_await conn->reader.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) {
      // The slot is emptied before the end is logged: whoever reads the record finds the
      // connection gone (a command fails, a connect connects again).
      {
        std::lock_guard lock(slot->mutex);
        if (slot->conn == conn) slot->conn.reset();
      }
      conn->shut_down();
      if (conn->closed_by_us.load(std::memory_order_acquire)) {
        TEVO_LOG_DEBUG("tcp connection closed");
      } else if (ec == asio::error::eof) {
        TEVO_LOG_INFO("Connection closed by peer.");
      } else {
        TEVO_LOG_INFO("Failed to read: ", os_error_text(ec));
      }
      co_return;
    }
    const std::span<const std::uint8_t> got(buf.data(), n);
    TEVO_LOG_TRACE("tcp read ", n, " bytes");
    if (n > TCP_LARGE_READ_THRESHOLD) TEVO_LOG_WARN("tcp read ", n, " bytes");
    TEVO_LOG_TRACE("Received data: ", log::dec_list{got});
    // Only this loop calls the feeds, and one loop runs at a time: a loop has called its last
    // feed before its connection leaves the slot, and only then can another connection start one.
    auto current = feeds->current();
    for (const chunk_feed& feed : *current) feed(got);
    if (!chunks.publish(tcp_chunk(got.begin(), got.end())) && current->empty())
      TEVO_LOG_ERROR("Failed to send message: SendError(", log::dec_list{got}, ")");
    // Reads no further while Python has not taken what this read produced: the device is slowed
    // by TCP itself instead of a queue growing.
    co_await rt::deliveries_taken();
  }
}

}  // namespace

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
  // A zone index would be accepted by the IPv6 reader; the address must be the literal alone.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  std::error_code ec;
  auto v4 = asio::ip::make_address_v4(s, ec);
  if (!ec) return asio::ip::address(v4);
  auto v6 = asio::ip::make_address_v6(s, ec);
  if (!ec) return asio::ip::address(v6);
  return std::nullopt;
}

TcpClient::TcpClient(asio::ip::address addr, std::uint16_t port)
    : slot_(std::make_shared<stream_slot>()),
      feeds_(std::make_shared<feed_list>()),
      chunks_(TCP_DATA_CHANNEL_CAPACITY), port_(port), addr_(addr) {}

TcpClient::~TcpClient() {
  std::shared_ptr<connection> conn;
  {
    std::lock_guard lock(slot_->mutex);
    conn = std::move(slot_->conn);
  }
  if (!conn) return;
  // Nobody can use the connection any more: end it, and with it the receive loop.
  conn->closed_by_us.store(true, std::memory_order_release);
  conn->shut_down();
}

asio::awaitable<result<void, tcp_error>> TcpClient::connect(chunk_feed feed) {
  bool live;
  {
    std::lock_guard lock(slot_->mutex);
    live = slot_->conn != nullptr;
  }
  // Logged outside the lock. Should the loop end meanwhile, the feed still serves the client's
  // next connection: feeds last for the client's whole life.
  if (live) {
    TEVO_LOG_WARN("Connection already exists.");
    if (feed) add_feed(std::move(feed));
    co_return result<void, tcp_error>();
  }
  TEVO_LOG_INFO("Connecting to ", addr_.to_string(), ":", port_);
  asio::ip::tcp::socket socket(rt::executor());
  auto [ec] = co_await socket.async_connect(asio::ip::tcp::endpoint(addr_, port_), use_tuple);
  if (ec) co_return failure(os_error_text(ec));

  const int fd = ::dup(socket.native_handle());
  if (fd < 0) co_return failure(os_error_text(errno_code()));
  auto conn = std::make_shared<connection>(std::move(socket), fd);
  // Stored before the loop starts, so a loop that ends at once always finds it to remove.
  {
    std::lock_guard lock(slot_->mutex);
    slot_->conn = conn;
  }
  if (feed) add_feed(std::move(feed));
  TEVO_LOG_DEBUG("tcp enable_listening");
  rt::spawn_detached(conn->reader.get_executor(), "tcp receive loop", tcp_receive_loop(slot_, conn, feeds_, chunks_));
  co_return result<void, tcp_error>();
}

rt::subscription<tcp_chunk> TcpClient::subscribe() const {
  TEVO_LOG_INFO("tcp data stream subscribe");
  return chunks_.subscribe();
}

void TcpClient::add_feed(chunk_feed feed) {
  std::lock_guard lock(feeds_->mutex);
  auto more = std::make_shared<std::vector<chunk_feed>>(*feeds_->feeds);
  more->push_back(std::move(feed));
  feeds_->feeds = std::move(more);
}

asio::awaitable<result<void, tcp_error>> TcpClient::send(std::uint32_t msg_id, std::span<const std::uint8_t> bytes) {
  std::shared_ptr<connection> conn;
  {
    std::lock_guard lock(slot_->mutex);
    conn = slot_->conn;
  }
  if (!conn) co_return failure("No active connection");
  TEVO_LOG_TRACE("Sending message with ID: ", msg_id);
  // Sends use MSG_NOSIGNAL: a closed peer is an error (broken pipe), never a signal. A frame
  // usually fits the socket buffer: written at once, without a trip through the runtime's queue.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(conn->writer_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return failure("Write accepted zero bytes");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return failure(os_error_text(errno_code()));
    // The rest waits while the peer does not read.
    if (auto ec = co_await writable(conn->writer_fd)) co_return failure(os_error_text(ec));
  }
  co_return result<void, tcp_error>();
}

}  // namespace tevo::utils
