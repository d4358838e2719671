// The states the BLE link reports, each listed once: the enum classes, their Python members and
// the names records give them come from the same table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/enum_member.hpp"

namespace tevo::ble {

#define TEVO_CONNECTION_STATES(X) X(Connecting, 0) X(Connected, 1) X(Disconnecting, 2) X(Disconnected, 3)
// An adapter's power state: named in records, offered to Python; no operation reports it.
#define TEVO_CENTRAL_ADAPTER_STATES(X) X(Unknown, 0) X(PoweredOn, 1) X(PoweredOff, 2)

enum class ConnectionState : std::uint8_t { TEVO_CONNECTION_STATES(TEVO_ENUM_VALUE) };
enum class CentralAdapterState : std::uint8_t { TEVO_CENTRAL_ADAPTER_STATES(TEVO_ENUM_VALUE) };

inline constexpr utils::enum_member connection_state_members[] = {TEVO_CONNECTION_STATES(TEVO_ENUM_MEMBER)};
inline constexpr utils::enum_member central_adapter_state_members[] = {TEVO_CENTRAL_ADAPTER_STATES(TEVO_ENUM_MEMBER)};

inline void append(std::string& out, ConnectionState s) {
  out += utils::member_name(connection_state_members, static_cast<std::uint8_t>(s));
}
inline void append(std::string& out, CentralAdapterState s) {
  out += utils::member_name(central_adapter_state_members, static_cast<std::uint8_t>(s));
}

}  // namespace tevo::ble
