// A device's battery level and pairing flag from its advertisement.
#include "ble/core_shared.hpp"

#include "log/log.hpp"

namespace tevo::ble {

using namespace detail;

namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::ble::core";

}  // namespace

// Only devices advertising one of the two vendor services are classified; the others get battery 0
// and pairing false without a warning. The data is looked up under the company id, then under its
// byte-swapped form. For example, with is_vntr and data {0x40, 0x01}, the result is battery 64 and
// pairing true. is_pelmar uses bytes 6 and 7 and needs at least 8 bytes. When both flags hold, the
// is_vntr layout is tried first.
classification classify(const std::vector<uuid128>& services,
                        const std::map<std::uint16_t, std::vector<std::uint8_t>>& manufacturer_data,
                        log::record_budget& records) {
  bool is_vntr = false;
  bool is_pelmar = false;
  for (const auto& u : services) {
    is_vntr = is_vntr || u == VANTOR_SERVICE_UUID;
    is_pelmar = is_pelmar || u == PELMAR_SERVICE_UUID;
  }
  if (!is_vntr && !is_pelmar) return {};
  TEVO_LOG_BUDGETED(records, log::level::warning, "is_vntr: ", is_vntr, ", is_pelmar: ", is_pelmar);
  auto it = manufacturer_data.find(VENDOR_COMPANY_ID);
  if (it == manufacturer_data.end()) it = manufacturer_data.find(VENDOR_COMPANY_ID_SWAPPED);
  if (it == manufacturer_data.end()) {
    TEVO_LOG_BUDGETED(records, log::level::warning, "No manufacturer data found.");
    return {};
  }
  const auto& data = it->second;
  if (is_vntr && data.size() >= 2) return {data[0], data[1] == 1};
  if (is_pelmar && data.size() >= 8) return {data[6], data[7] == 1};
  return {};
}

}  // namespace tevo::ble
