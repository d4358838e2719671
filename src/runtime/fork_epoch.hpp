// The process's fork epoch: 0 in the process that loaded the module, one more in each forked child.
//
// A child has only the thread that called fork(). Whatever the parent's other threads owned (a
// held lock, a connection's socket, a D-Bus connection, a delivery thread) belongs to an earlier
// epoch: a component that remembers the epoch its state was made in leaves such state untouched in
// the child and starts afresh. One counter that every component checks, instead of one fork handler
// each.
#pragma once

namespace tevo::rt {

// The current epoch. Cheap (one relaxed atomic load); safe from any thread.
unsigned fork_epoch() noexcept;

// True when state made in `epoch` belongs to this process (no fork happened since).
inline bool same_epoch(unsigned epoch) noexcept { return epoch == fork_epoch(); }

}  // namespace tevo::rt
