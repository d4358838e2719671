// The host end of a device's TCP connection: opens a connection when asked, publishes every block
// of bytes it reads on a per-client chunk queue, and writes frames that callers have built.
//
// Reads and writes never wait on each other: the receive loop reads through one socket handle and
// writes go through a second handle on the same connection, so a device that stops reading while
// we write does not stop our reads. A connection ends when the device ends it, a read fails (also
// when the device answered nothing for 20 s: keepalive and a user timeout on every connection) or
// a write fails: it is then closed and its slot emptied, so a later connect connects again. The
// receive loop holds its connection: dropping the client closes nothing. A connection inherited
// by a forked child is the parent's: the child only closes its copies of the descriptors.
//
// connect is called by one holder at a time, and so is send (the caller's two locks: a connect
// must not wait for a write the device does not read); subscribe by anyone at any time.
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

// Takes every chunk of one connection in the order read, on the receive loop's thread, before the
// chunk is published: it cannot fall behind, so it never loses a chunk. It is dropped when its
// connection ends.
using chunk_feed = std::function<void(std::span<const std::uint8_t>)>;
// True while what a feed took still waits for its readers: the connection reads no further
// meanwhile, so the device is slowed by TCP instead of a queue overflowing.
using feed_backlog = std::function<bool()>;

// A failed connect or send: "No active connection", or the operating system's description
// followed by " (os error N)".
struct tcp_error {
  std::string text;
};

// An IPv4 dotted-decimal or IPv6 literal and nothing else (no port, brackets, zone, spaces or NUL).
std::optional<asio::ip::address> parse_ip_literal(std::string_view text);

class TcpClient {
 public:
  TcpClient(asio::ip::address addr, std::uint16_t port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Opens a connection and starts its receive loop; only logs when a live connection exists.
  // `feed`, if given, takes every chunk of the live or new connection (of a new one from its first
  // byte), unless a feed with the same non-null `feed_key` already does; `backlog`, if given, is
  // the feed's. Gives whether `feed` was taken; a failed connect keeps no feed.
  asio::awaitable<result<bool, tcp_error>> connect(chunk_feed feed = {}, const void* feed_key = nullptr,
                                                   feed_backlog backlog = {});
  // A new reader of the chunk queue: sees the chunks read from now on, over every connection.
  rt::subscription<tcp_chunk> subscribe() const;
  // Writes all bytes to the connection; `msg_id` is only logged. Once a byte is written, the
  // caller's cancellation no longer stops the write: the frame goes out whole. A failed write ends
  // the connection.
  asio::awaitable<result<void, tcp_error>> send(std::uint32_t msg_id, std::span<const std::uint8_t> bytes);

  const asio::ip::address& addr() const noexcept { return addr_; }
  std::uint16_t port() const noexcept { return port_; }

  struct connection;
  struct stream_slot;

 private:
  std::shared_ptr<stream_slot> slot_;
  rt::publisher<tcp_chunk> chunks_;
  std::uint16_t port_;
  asio::ip::address addr_;
};

}  // namespace tevo::utils
