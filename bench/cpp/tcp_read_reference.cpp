// The floor for the TCP link's throughput: a plain blocking read of the device's socket into a
// buffer of the receive loop's size, frames cut at their prefix and checked with the CRC-16, and
// nothing else (no decode, no queue, no Python). Prints the frames checked and the seconds from
// the request's write to the end marker (the first frame from the BLE module).
//
//     tcp_read_reference PORT REQUEST_HEX
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/crc.hpp"
#include "utils/tcp_client.hpp"

namespace {

constexpr std::uint8_t prefix[] = {'K', 'R', 'V', 'N', 0x02, 0x0b};
constexpr std::size_t header_size = 11;
constexpr std::uint8_t ble_source = 1;

std::vector<std::uint8_t> from_hex(const char* text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; text[i] && text[i + 1]; i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT REQUEST_HEX\n", argv[0]);
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  const auto request = from_hex(argv[2]);
  const auto start = std::chrono::steady_clock::now();
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    std::perror("write");
    return 1;
  }
  // A frame's start that is not whole yet stays at the front; each read lands after it.
  constexpr std::size_t read_size = tevo::utils::TCP_READ_BUFFER_CAPACITY;
  std::vector<std::uint8_t> buf(read_size + header_size + 0xFFFF + 2);
  std::size_t kept = 0, frames = 0, bad = 0;
  for (bool ended = false; !ended;) {
    const ssize_t n = ::read(fd, buf.data() + kept, read_size);
    if (n <= 0) {
      std::fprintf(stderr, "the device closed before the end marker\n");
      return 1;
    }
    const std::size_t end = kept + static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (!ended && end - at >= header_size) {
      if (std::memcmp(&buf[at], prefix, sizeof prefix) != 0) {
        ++at;
        continue;
      }
      const std::size_t size = header_size + (buf[at + 6] | buf[at + 7] << 8) + 2;
      if (end - at < size) break;
      const std::uint16_t crc = tevo::utils::crc16(std::span(buf).subspan(at, size - 2));
      if ((buf[at + size - 2] | buf[at + size - 1] << 8) == crc) {
        ++frames;
        ended = buf[at + 8] == ble_source;
        at += size;
      } else {
        ++bad;
        ++at;
      }
    }
    kept = end - at;
    std::memmove(buf.data(), buf.data() + at, kept);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  std::printf("%zu %zu %.6f\n", frames, bad, elapsed.count());
  return 0;
}
