// The inner steps of disconnecting a device and of writing to it.
#include "ble/core_shared.hpp"

#include <algorithm>
#include <span>

#include "ble/bluez.hpp"
#include "ble/lib.hpp"
#include "log/log.hpp"

namespace tevo::ble {

using namespace detail;

namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::ble::core";

}  // namespace

// Returns the first characteristic, in set order, that sits in a vendor service and has the write
// property; nullptr when none matches, which write_to_peripheral turns into an error.
const central::characteristic* find_tx(const central::characteristic_set& set) {
  for (const auto& c : set)
    if (is_vendor_service(c.service_uuid) && (c.properties & bluez::prop_write)) return &c;
  return nullptr;
}

// Looks the device up on the adapter, then asks for the disconnection; either failure comes back
// as its text.
asio::awaitable<result<void, error_text>> disconnect_peripheral(const central::adapter& a,
                                                                const central::peripheral_id& id) {
  auto found = co_await central::find_peripheral(a, id);
  if (!found) co_return unexpected{error_text("Peripheral not found.")};
  auto done = co_await central::disconnect(*found);
  if (!done) co_return unexpected{done.error().text()};
  co_return result<void, error_text>{};
}

asio::awaitable<result<void, error_text>> write_to_peripheral(const central::adapter& a, const central::peripheral_id& id,
                                                              std::vector<std::uint8_t> data, std::uint8_t write_type) {
  TEVO_LOG_TRACE("Writing value to peripheral: ", id, ", data: ", log::hex_list{data});
  auto found = co_await central::find_peripheral(a, id);
  if (!found) co_return unexpected{error_text("Peripheral not found.")};
  auto discovered = co_await central::discover_services(*found);
  if (!discovered) co_return unexpected{discovered.error().text()};
  // The lookup reads found->characteristics only after service discovery has run on the same
  // peripheral.
  const central::characteristic* tx = find_tx(found->characteristics);
  if (!tx) {
    std::string text = log::concat("TX characteristic not found for peripheral: ", id);
    TEVO_LOG_ERROR(text);
    co_return unexpected{std::move(text)};
  }
  // Only 0 selects a write with response; any other value, not just 1, selects one without.
  auto type = write_type == 0 ? central::write_type::with_response : central::write_type::without_response;
  // Pieces go in order, WRITE_CHUNK_SIZE bytes each: 45 bytes go as 20, 20, 5. Empty data writes
  // nothing and succeeds.
  for (std::size_t at = 0; at < data.size(); at += WRITE_CHUNK_SIZE) {
    std::size_t n = std::min(WRITE_CHUNK_SIZE, data.size() - at);
    auto written = co_await central::write(*found, *tx, std::span(data).subspan(at, n), type);
    // The first failed piece ends the write; the pieces before it stay written.
    if (!written) {
      TEVO_LOG_WARN("Failed to write value to peripheral: ", id, ", error: ", written.error());
      co_return unexpected{written.error().text()};
    }
  }
  co_return result<void, error_text>{};
}

}  // namespace tevo::ble
