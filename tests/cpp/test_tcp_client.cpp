// TcpClient against a real peer: a listening socket on loopback driven by the test thread.
#include "utils/tcp_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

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

bool connect(const std::shared_ptr<TcpClient>& c, chunk_feed feed = {}) {
  return test::run([c, feed]() -> asio::awaitable<bool> { co_return (co_await c->connect(feed)).has_value(); });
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

TEST(TcpClient, DroppingTheClientClosesItsConnection) {
  test::log_capture logs;
  peer p;
  std::shared_ptr<TcpClient> c;
  int fd = open_connection(p, c);
  c.reset();
  std::uint8_t buf[1];
  EXPECT_EQ(::read(fd, buf, 1), 0);  // the peer sees the end of the stream
  EXPECT_TRUE(wait_for_record(logs, "tcp connection closed"));
  EXPECT_TRUE(logs.matching("Connection closed by peer.").empty());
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
