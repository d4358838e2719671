// Finding an EEG cap on the local network by mDNS service discovery: the scan that completes with
// the address and port of the first matching device, and the stop that shuts discovery down.
//
// One discovery service serves the process, behind an asynchronous lock that a scan or a stop
// holds for its whole body, so only one runs at a time. A stop ends a pending scan ("No service
// found") and shuts the browser down; a later scan brings a fresh one up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "utils/result.hpp"

namespace tevo::mdns {

inline constexpr std::string_view MDNS_SERVICE_TYPE = "_korvane-eeg._tcp.local.";

struct scan_found {
  std::string address;  // dotted decimal or RFC 5952 text, without a zone
  std::uint16_t port = 0;
};

struct scan_error {
  enum class kind { failed, internal } what;
  std::string text;  // for `failed`, the whole message: "Failed to scan for mDNS service: ..."
};

// Taken when start_scan is called, in the caller's thread: the scan's place among stop requests.
// A scan called before a stop that it has not finished by then ends with "No service found".
std::uint64_t scan_ticket() noexcept;
// Called when stop_scan is called, in the caller's thread.
void note_stop_request() noexcept;

// `with_sn`: only a device whose "sn" property equals it is accepted (a device without one is
// accepted too); none accepts the first device with a usable address.
asio::awaitable<result<scan_found, scan_error>> start_scan(std::optional<std::string> with_sn,
                                                           std::uint64_t ticket);
asio::awaitable<void> stop_scan();

}  // namespace tevo::mdns
