// Setting up the central adapter: the first of BlueZ's adapters, and its event listener.
#include "ble/core_shared.hpp"

#include "ble/ble_thread.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace tevo::ble {

using namespace detail;

namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::ble::core";

}  // namespace

asio::awaitable<result<void, error_text>> init_central_adapter() {
  auto m = co_await central::manager::create();
  if (!m) co_return unexpected{m.error().text()};
  auto adapters = co_await m->adapters();
  if (!adapters) co_return unexpected{adapters.error().text()};
  if (adapters->empty()) co_return unexpected{error_text("No Bluetooth adapters found.")};
  central::adapter chosen = adapters->front();

  if (log::enabled(log::level::info, log_target)) {
    auto text = co_await central::describe(chosen);
    if (!text) co_return unexpected{text.error().text()};
    TEVO_LOG_INFO("Using adapter: ", *text);
  }
  if (log::enabled(log::level::debug, log_target)) {
    for (std::size_t i = 1; i < adapters->size(); ++i) {
      auto text = co_await central::describe((*adapters)[i]);
      if (!text) co_return unexpected{text.error().text()};
      TEVO_LOG_DEBUG("Other adapter: ", *text);
    }
  }

  // The listener's events are subscribed to before the set-up completes: a scan started right
  // after it misses nothing.
  auto stream = co_await central::events(chosen);
  auto lock = co_await state().adapter_mutex.lock();
  state().adapter = chosen;
  TEVO_LOG_INFO("Central adapter initialized.");
  // One listener at a time: the one started before ends, so each event is handled once.
  if (state().listener) state().listener->stop();
  state().listener = std::make_shared<listener_control>();
  rt::spawn_detached(ble_thread_executor(), "central_event_listener",
                     central_event_listener(chosen, state().listener, std::move(stream)));
  co_return result<void, error_text>{};
}

}  // namespace tevo::ble
