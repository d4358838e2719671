// The host end of one TCP connection to a device: opens the connection when asked, publishes every
// block of bytes it reads on a per-client chunk queue, and writes frames that callers have built.
//
// Reads and writes never wait on each other: the receive loop reads through one socket handle and
// writes go through a second handle on the same connection, so a device that stops reading while
// we write does not stop our reads. When the receive loop ends (the peer closed, a read failed) the
// connection is closed and its slot emptied, so a later connect connects again. When the client is
// gone, its connection is closed and its receive loop ends.
//
// connect, subscribe and send are called by one holder at a time (the caller's client lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "runtime/broadcast.hpp"
#include "utils/result.hpp"

namespace tevo::utils {

inline constexpr std::size_t TCP_DATA_CHANNEL_CAPACITY = 16384;
inline constexpr std::size_t TCP_READ_BUFFER_CAPACITY = 40960;
inline constexpr std::size_t TCP_LARGE_READ_THRESHOLD = 40000;

// The bytes of one read, in the order received.
using tcp_chunk = std::vector<std::uint8_t>;

// Takes every chunk of the client's connections in the order read, on the receive loop's thread,
// before the chunk is published: it cannot fall behind, so it never loses a chunk.
using chunk_feed = std::function<void(std::span<const std::uint8_t>)>;

// A failed connect or send: "No active connection", or the operating system's description
// followed by " (os error N)".
struct tcp_error {
  std::string text;
};

// An IPv4 dotted-decimal or IPv6 literal and nothing else (no port, brackets, zone or spaces).
std::optional<asio::ip::address> parse_ip_literal(std::string_view text);

class TcpClient {
 public:
  TcpClient(asio::ip::address addr, std::uint16_t port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Opens the connection and starts the receive loop; only logs when a live connection exists.
  // On success `feed`, if given, takes every chunk read from then on (from the connection's first
  // byte when this call opened it); a failed connect leaves no feed behind.
  asio::awaitable<result<void, tcp_error>> connect(chunk_feed feed = {});
  // A new reader of the chunk queue: sees the chunks read from now on.
  rt::subscription<tcp_chunk> subscribe() const;
  // Writes all bytes to the connection; `msg_id` is only logged.
  asio::awaitable<result<void, tcp_error>> send(std::uint32_t msg_id, std::span<const std::uint8_t> bytes);

  const asio::ip::address& addr() const noexcept { return addr_; }
  std::uint16_t port() const noexcept { return port_; }

 private:
  void add_feed(chunk_feed feed);

 public:

  struct connection;
  struct stream_slot;
  struct feed_list;

 private:
  std::shared_ptr<stream_slot> slot_;
  std::shared_ptr<feed_list> feeds_;
  rt::publisher<tcp_chunk> chunks_;
  std::uint16_t port_;
  asio::ip::address addr_;
};

}  // namespace tevo::utils
