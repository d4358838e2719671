// The BLE central's own thread. It drives every D-Bus connection of the central (reads, dispatch,
// calls, timeouts) and runs the central's background tasks (the event listener and the
// notification tasks). A notification is read, parsed and handed to its task on this one thread:
// on the runtime's pool each read would also wake a second worker to wait for the next one.
// Nothing that runs here waits: a step that needs something else suspends.
#pragma once

#include <asio/any_io_executor.hpp>

namespace tevo::ble {

// The thread's executor. The first call in a process (or in a forked child) starts the thread,
// which runs until the process ends and never enters Python.
asio::any_io_executor ble_thread_executor();

}  // namespace tevo::ble
