// TcpClient against a real peer: a listening socket on loopback driven by the test thread.
#include "utils/tcp_client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace tevo::utils {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 and the connections it accepted; all closed at the end.
class peer {
 public:
  explicit peer(std::uint16_t port = 0) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~peer() {
    close_accepted();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  int accept() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    accepted_.push_back(fd);
    return fd;
  }
  void close_accepted() {
    for (int fd : accepted_) ::close(fd);
    accepted_.clear();
  }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Waits until a record with exactly this text has been captured.
bool wait_for_record(const test::log_capture& logs, const std::string& text) {
  for (int i = 0; i < 5000; ++i) {
    for (const auto& m : logs.messages())
      if (m == text) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

std::shared_ptr<TcpClient> client_for(const peer& p) {
  return std::make_shared<TcpClient>(asio::ip::make_address("127.0.0.1"), p.port());
}

bool connect(const std::shared_ptr<TcpClient>& c, chunk_feed feed = {}, const void* key = nullptr) {
  return test::run(
      [c, feed, key]() -> asio::awaitable<bool> { co_return (co_await c->connect(feed, key)).has_value(); });
}

std::string send(const std::shared_ptr<TcpClient>& c, std::vector<std::uint8_t> bytes) {
  return test::run([c, bytes]() -> asio::awaitable<std::string> {
    auto r = co_await c->send(1, bytes);
    co_return r ? std::string("sent") : r.error().text;
  });
}

// Waits until the client has no connection (a record of an end may be a late one of an earlier
// test's connection; a send without a connection tells for sure).
bool wait_until_ended(const std::shared_ptr<TcpClient>& c) {
  for (int i = 0; i < 5000; ++i) {
    if (send(c, {}) == "No active connection") return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// What /proc shows for the descriptors of this process's connection to `port` ("socket:[inode]"),
// or "" when there is none.
std::string socket_to(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer_addr{};
    socklen_t len = sizeof peer_addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_addr), &len) == 0 && peer_addr.sin_family == AF_INET &&
        ntohs(peer_addr.sin_port) == port) {
      std::error_code ec;
      return std::filesystem::read_symlink(entry.path(), ec).string();
    }
  }
  return "";
}

// How many descriptors of this process show `link`.
std::size_t descriptors_of(const std::string& link) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(entry.path(), ec).string() == link;
  }
  return n;
}

// Reads n bytes; fewer when the stream ends or nothing comes for 10 s.
std::vector<std::uint8_t> read_exactly(int fd, std::size_t n) {
  std::vector<std::uint8_t> got(n);
  std::size_t done = 0;
  while (done < n) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 10000) != 1) break;
    const ssize_t r = ::read(fd, got.data() + done, n - done);
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  got.resize(done);
  return got;
}

// A client connected to the peer; gives the peer's end of the connection.
int open_connection(peer& p, std::shared_ptr<TcpClient>& c, chunk_feed feed = {}) {
  c = client_for(p);
  EXPECT_TRUE(connect(c, std::move(feed)));
  return p.accept();
}

// Collects what a feed receives.
struct fed_bytes {
  std::mutex mutex;
  tcp_chunk bytes;
  chunk_feed feed() {
    return [this](std::span<const std::uint8_t> chunk) {
      std::lock_guard lock(mutex);
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    };
  }
  bool wait_for(std::size_t n) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (bytes.size() >= n) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

TEST(TcpClient, ParsesOnlyIpLiterals) {
  EXPECT_TRUE(parse_ip_literal("10.0.0.1"));
  EXPECT_TRUE(parse_ip_literal("::1"));
  EXPECT_TRUE(parse_ip_literal("::ffff:1.2.3.4"));
  for (const char* bad : {"localhost", "1.2.3.4:80", "[::1]", "fe80::1%lo", " 1.2.3.4", "1.2.3", ""})
    EXPECT_FALSE(parse_ip_literal(bad)) << bad;
  EXPECT_FALSE(parse_ip_literal(std::string_view("127.0.0.1\0junk", 14)));
  EXPECT_FALSE(parse_ip_literal(std::string_view("::1\0", 4)));
}

TEST(TcpClient, SendWithoutAConnectionFails) {
  peer p;
  auto c = client_for(p);
  auto text = test::run([c]() -> asio::awaitable<std::string> {
    const std::uint8_t b[] = {1};
    auto r = co_await c->send(1, b);
    co_return r ? std::string() : r.error().text;
  });
  EXPECT_EQ(text, "No active connection");
}

TEST(TcpClient, AChunkWithNoSubscriberIsLoggedAndDroppedAndTheLoopGoesOn) {
  test::log_capture logs;
  peer p;
  std::shared_ptr<TcpClient> c;
  int fd = open_connection(p, c);
  write_all(fd, {1, 2, 3});
  EXPECT_TRUE(wait_for_record(logs, "Failed to send message: SendError([1, 2, 3])"));

  // A long chunk is shown by its first bytes only.
  write_all(fd, std::vector<std::uint8_t>(100, 7));
  std::string shown = "Failed to send message: SendError([7";
  for (int i = 1; i < 64; ++i) shown += ", 7";
  EXPECT_TRUE(wait_for_record(logs, shown + ", ... (100 bytes)])"));

  auto sub = c->subscribe();
  write_all(fd, {4, 5});
  auto got = test::run([&sub]() -> asio::awaitable<tcp_chunk> {
    auto r = co_await sub.recv();
    co_return r.item ? *r.item : tcp_chunk{};
  });
  EXPECT_EQ(got, (tcp_chunk{4, 5}));
}

TEST(TcpClient, ASecondConnectOnALiveConnectionOnlyWarns) {
  test::log_capture logs;
  peer p;
  std::shared_ptr<TcpClient> c;
  open_connection(p, c);
  ASSERT_TRUE(connect(c));
  EXPECT_EQ(logs.messages(log::level::warning), std::vector<std::string>{"Connection already exists."});
  EXPECT_EQ(logs.matching("Connecting to ").size(), 1u);
}

TEST(TcpClient, AfterThePeerClosesAConnectConnectsAgain) {
  test::log_capture logs;
  peer p;
  std::shared_ptr<TcpClient> c;
  open_connection(p, c);
  p.close_accepted();
  ASSERT_TRUE(wait_for_record(logs, "Connection closed by peer."));
  ASSERT_TRUE(wait_until_ended(c));
  ASSERT_TRUE(connect(c));
  int fd = p.accept();
  auto sent = test::run([c]() -> asio::awaitable<bool> {
    const std::uint8_t b[] = {9, 8};
    co_return (co_await c->send(5, b)).has_value();
  });
  EXPECT_TRUE(sent);
  std::uint8_t buf[2] = {};
  EXPECT_EQ(::read(fd, buf, 2), 2);
  EXPECT_EQ(buf[0], 9);
  EXPECT_TRUE(logs.matching("Connection already exists.").empty());
}

// A write far larger than both socket buffers waits for the peer: every byte arrives in order once
// it reads; a peer that goes away while a write waits fails that write with the system's reason.
TEST(TcpClient, AWriteThatMustWaitGoesOnWhenThePeerReadsAndFailsWhenItLeaves) {
  peer p;
  std::shared_ptr<TcpClient> c;
  int fd = open_connection(p, c);
  std::vector<std::uint8_t> big(16 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  auto sending = test::spawn([c, &big]() -> asio::awaitable<std::string> {
    auto r = co_await c->send(1, big);
    co_return r ? std::string("sent") : r.error().text;
  });
  EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);  // the peer has not read yet
  std::vector<std::uint8_t> got(big.size());
  std::size_t n = 0;
  while (n < got.size()) {
    const ssize_t r = ::read(fd, got.data() + n, got.size() - n);
    ASSERT_GT(r, 0);
    n += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(sending.get(), "sent");
  EXPECT_TRUE(got == big);

  auto waiting = test::spawn([c, &big]() -> asio::awaitable<std::string> {
    auto r = co_await c->send(2, big);
    co_return r ? std::string("sent") : r.error().text;
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  p.close_accepted();  // unread bytes: the connection is reset
  const std::string text = waiting.get();
  EXPECT_NE(text, "sent");
  EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
}

// The receive loop holds its connection: without the client it goes on feeding until the peer
// ends it, and then no descriptor is left.
TEST(TcpClient, DroppingTheClientClosesNothing) {
  peer p;
  std::shared_ptr<TcpClient> c;
  fed_bytes fed;
  int fd = open_connection(p, c, fed.feed());
  const std::string client_socket = socket_to(p.port());
  ASSERT_NE(client_socket, "");
  EXPECT_EQ(descriptors_of(client_socket), 2u);  // the reader's and the writer's
  c.reset();
  write_all(fd, {1, 2});
  ASSERT_TRUE(fed.wait_for(2));
  ::shutdown(fd, SHUT_WR);
  std::uint8_t buf[1];
  EXPECT_EQ(::read(fd, buf, 1), 0);  // the loop saw the end and ended its side
  for (int i = 0; i < 5000 && descriptors_of(client_socket) != 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(descriptors_of(client_socket), 0u);
}

// A failed write ends the connection at once, as the end of the receive loop does: the next
// connect connects again.
TEST(TcpClient, AFailedWriteEndsTheConnection) {
  test::log_capture logs;
  peer p;
  std::shared_ptr<TcpClient> c;
  int fd = open_connection(p, c);
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  p.close_accepted();
  std::string text;
  for (int i = 0; i < 100 && (text = send(c, {1})) == "sent"; ++i) std::this_thread::sleep_for(1ms);
  if (text != "No active connection") {  // this write saw the reset before the receive loop did
    EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
    EXPECT_EQ(send(c, {1}), "No active connection");
  }
  ASSERT_TRUE(connect(c));
  int again = p.accept();
  EXPECT_EQ(send(c, {9}), "sent");
  EXPECT_EQ(read_exactly(again, 1), (std::vector<std::uint8_t>{9}));
  EXPECT_TRUE(logs.matching("Connection already exists.").empty());
}

// Once a write has begun, cancelling its caller abandons the wait, never the bytes: the peer gets
// the whole frame, and the connection goes on.
TEST(TcpClient, ACancelledWriteStillWritesEveryByte) {
  peer p;
  std::shared_ptr<TcpClient> c;
  int fd = open_connection(p, c);
  std::vector<std::uint8_t> big(16 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  auto strand = asio::make_strand(rt::executor());
  asio::cancellation_signal signal;
  auto ended = test::spawn_cancellable(strand, signal, [c, &big]() -> asio::awaitable<void> {
    co_await c->send(1, big);
  });
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);  // the peer has not read yet
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::all); });
  EXPECT_TRUE(read_exactly(fd, big.size()) == big);
  EXPECT_EQ(ended.get(), std::error_code());
  // The connection goes on.
  EXPECT_EQ(send(c, {42}), "sent");
  EXPECT_EQ(read_exactly(fd, 1), (std::vector<std::uint8_t>{42}));
}

TEST(TcpClient, AFeedTakesTheConnectionFromItsFirstByte) {
  test::log_capture logs;
  peer p;
  std::shared_ptr<TcpClient> c;
  fed_bytes fed;
  int fd = open_connection(p, c, fed.feed());
  write_all(fd, {1, 2, 3});
  write_all(fd, {4});
  ASSERT_TRUE(fed.wait_for(4));
  EXPECT_EQ(fed.bytes, (tcp_chunk{1, 2, 3, 4}));
  // A chunk that a feed took was received, even with no subscriber.
  EXPECT_TRUE(logs.matching("Failed to send message").empty());
}

TEST(TcpClient, AFeedWithABacklogHoldsTheReadingUpUntilItIsTaken) {
  peer p;
  auto c = client_for(p);
  fed_bytes fed;
  std::atomic<bool> behind{true};
  ASSERT_TRUE(test::run([&]() -> asio::awaitable<bool> {
    co_return (co_await c->connect(fed.feed(), nullptr, [&] { return behind.load(); })).has_value();
  }));
  const int fd = p.accept();
  write_all(fd, {1, 2, 3});
  ASSERT_TRUE(fed.wait_for(3));
  write_all(fd, {4});
  std::this_thread::sleep_for(200ms);  // the loop looks at the backlog many times meanwhile
  {
    std::lock_guard lock(fed.mutex);
    EXPECT_EQ(fed.bytes, (tcp_chunk{1, 2, 3}));  // not read while the first chunk waits
  }
  behind = false;
  ASSERT_TRUE(fed.wait_for(4));
  EXPECT_EQ(fed.bytes, (tcp_chunk{1, 2, 3, 4}));
}

TEST(TcpClient, AFailedConnectLeavesNoFeed) {
  std::uint16_t port;
  {
    peer p;
    port = p.port();
  }
  auto c = std::make_shared<TcpClient>(asio::ip::make_address("127.0.0.1"), port);
  fed_bytes refused, accepted;
  ASSERT_FALSE(connect(c, refused.feed()));
  peer p(port);
  ASSERT_TRUE(connect(c, accepted.feed()));
  write_all(p.accept(), {7, 7});
  ASSERT_TRUE(accepted.wait_for(2));
  EXPECT_TRUE(refused.bytes.empty());
}

// A feed belongs to the connection it was given for: the next connection is fed only by the
// feeds of its own connect. On a live connection a feed is added unless its key already feeds it.
TEST(TcpClient, FeedsEndWithTheirConnection) {
  test::log_capture logs;
  peer p;
  std::shared_ptr<TcpClient> c;
  fed_bytes first, second, same_key, after;
  const int key = 0;
  int fd = open_connection(p, c, first.feed());
  ASSERT_TRUE(connect(c, second.feed(), &key));
  ASSERT_TRUE(connect(c, same_key.feed(), &key));
  write_all(fd, {1, 2});
  ASSERT_TRUE(first.wait_for(2));
  ASSERT_TRUE(second.wait_for(2));
  p.close_accepted();
  ASSERT_TRUE(wait_until_ended(c));
  ASSERT_TRUE(connect(c, after.feed(), &key));
  write_all(p.accept(), {3});
  ASSERT_TRUE(after.wait_for(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(first.bytes, (tcp_chunk{1, 2}));
  EXPECT_EQ(second.bytes, (tcp_chunk{1, 2}));
  EXPECT_TRUE(same_key.bytes.empty());
  EXPECT_EQ(after.bytes, (tcp_chunk{3}));
  // Each connect with a feed subscribes before it connects.
  auto all = logs.messages();
  std::vector<std::string> mine;
  for (const auto& m : all)
    if (m == "tcp data stream subscribe" || m.starts_with("Connecting to ")) mine.push_back(m.substr(0, 14));
  EXPECT_EQ(mine, (std::vector<std::string>{"tcp data strea", "Connecting to ", "tcp data strea", "tcp data strea",
                                            "tcp data strea", "Connecting to "}));
}

TEST(TcpClient, RefusedConnectReportsTheOsError) {
  std::uint16_t port;
  {
    peer p;
    port = p.port();
  }
  auto c = std::make_shared<TcpClient>(asio::ip::make_address("127.0.0.1"), port);
  auto text = test::run([c]() -> asio::awaitable<std::string> {
    auto r = co_await c->connect();
    co_return r ? std::string() : r.error().text;
  });
  EXPECT_EQ(text, "Connection refused (os error 111)");
}

}  // namespace
}  // namespace tevo::utils
