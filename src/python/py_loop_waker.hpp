// Work handed straight to the thread of an asyncio loop: one eventfd per loop, registered with the
// loop (add_reader) when its first awaitable starts, and a queue of work that the loop's thread runs
// when the eventfd wakes it. An awaitable completes with one wake-up of the loop, instead of a
// delivery thread's wake-up, its wait for the interpreter lock and loop.call_soon_threadsafe.
//
// When the loop drops the reader (it closed), the waker retires: work still queued, and work handed
// to it later, goes another way. After os.fork() a waker of the parent is never used in the child.
#pragma once

#include <functional>
#include <memory>

#include "python/py_api.hpp"

namespace tevo::py {

class loop_waker;
using waker_ptr = std::shared_ptr<loop_waker>;

// Runs with the interpreter lock held: on the loop's thread (`in_loop` true), or, when the loop can
// no longer take it, once with `in_loop` false on whichever thread retires the waker: it must then
// run no Python code there and go another way (post itself to a delivery lane).
using loop_work = std::function<void(bool in_loop)>;

// With the interpreter lock, on the thread running `loop`: its waker, registered with the loop on
// first use; nullptr when the loop cannot take one (no add_reader, no weak reference, no eventfd):
// work then goes the thread-safe way. Leaves no Python error behind.
waker_ptr waker_for(PyObject* loop);

// From any thread, with or without the interpreter lock (it runs no Python code): queues `work` for
// the loop's thread and wakes the loop. False, with `work` left as it was, when the waker has
// retired: the caller goes another way.
bool hand_to_loop(const waker_ptr& waker, loop_work& work);

}  // namespace tevo::py
