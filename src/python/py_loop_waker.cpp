#include "python/py_loop_waker.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "python/py_boundary.hpp"
#include "python/py_ref.hpp"
#include "runtime/fork_epoch.hpp"

namespace tevo::py {
namespace {

constexpr const char* reader_capsule_name = "tevo.loop_waker";
constexpr const char* entry_capsule_name = "tevo.loop_waker.weak";

}  // namespace

class loop_waker {
 public:
  explicit loop_waker(int fd) : fd_(fd) {}
  ~loop_waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  loop_waker(const loop_waker&) = delete;
  loop_waker& operator=(const loop_waker&) = delete;

  // False for a waker made before a fork: the parent's (its lock may have been held at the fork,
  // its loop runs in the parent).
  bool ours() const { return rt::same_epoch(made_in_); }

  bool usable() {
    if (!ours()) return false;
    std::lock_guard lock(mutex_);
    return !retired_;
  }

  bool hand(loop_work& work) {
    if (!ours()) return false;
    std::lock_guard lock(mutex_);
    if (retired_) return false;
    queue_.push_back(std::move(work));
    if (!signalled_) {
      // Once per batch: the loop's thread clears the flag when it takes the batch.
      signalled_ = true;
      const std::uint64_t one = 1;
      if (::write(fd_, &one, sizeof one) < 0) {
        // Only a counter at its maximum refuses, and then the loop is already woken.
      }
    }
    return true;
  }

  // On the loop's thread: everything queued so far.
  std::vector<loop_work> take() {
    std::vector<loop_work> batch;
    std::lock_guard lock(mutex_);
    std::uint64_t count;
    if (fd_ >= 0 && ::read(fd_, &count, sizeof count) < 0) {
      // Nothing to clear: woken for a batch an earlier read already took.
    }
    signalled_ = false;
    batch.swap(queue_);
    return batch;
  }

  // The loop dropped the reader: what is still queued, and whatever comes later, goes another way.
  // With the interpreter lock held.
  void retire() {
    if (!ours()) return;  // the parent's: its queue and lock are not this process's to touch
    std::vector<loop_work> left;
    {
      std::lock_guard lock(mutex_);
      retired_ = true;
      left.swap(queue_);
      // Nothing writes or reads it from now on: closed with the loop, not with the last call.
      ::close(fd_);
      fd_ = -1;
    }
    for (loop_work& work : left) {
      try {
        work(false);
      } catch (const std::exception&) {
        // No memory to post it: the completion is dropped; its loop is gone.
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<loop_work> queue_;
  bool signalled_ = false;
  bool retired_ = false;
  int fd_;  // -1 once retired
  const unsigned made_in_ = rt::fork_epoch();
};

namespace {

// The loop's reader: runs the queued work on the loop's thread. The first failure is raised to
// the loop (its exception handler, as for any callback); later ones go to the unraisable hook.
PyObject* run_queued(PyObject* capsule, PyObject*) {
  auto* waker = static_cast<waker_ptr*>(PyCapsule_GetPointer(capsule, reader_capsule_name));
  if (!waker) return nullptr;
  // The parent's, in a forked child: its counter is left for the parent to clear.
  if (!(*waker)->ours()) Py_RETURN_NONE;
  std::vector<loop_work> batch = (*waker)->take();
  PyObject* first_error = nullptr;
  for (loop_work& work : batch) {
    if (!detail::run_guarded([&] { work(true); }) || PyErr_Occurred()) {
      if (!first_error)
        first_error = PyErr_GetRaisedException();
      else
        PyErr_WriteUnraisable(nullptr);
    }
  }
  if (!first_error) Py_RETURN_NONE;
  PyErr_SetRaisedException(first_error);
  return nullptr;
}
PyMethodDef run_queued_def = {"_tevo_proto_sdk_completions", TEVO_ENTRY(run_queued), METH_NOARGS, nullptr};

// The reader holds the waker; when the loop lets go of it, the waker retires.
void destroy_reader_capsule(PyObject* capsule) {
  auto* waker = static_cast<waker_ptr*>(PyCapsule_GetPointer(capsule, reader_capsule_name));
  if (!waker) {
    PyErr_Clear();
    return;
  }
  waker_ptr held = std::move(*waker);
  delete waker;
  held->retire();
}

// The registry's entry for a loop holds its waker weakly: an entry must not keep the loop alive
// through work queued for it.
void destroy_entry_capsule(PyObject* capsule) {
  delete static_cast<std::weak_ptr<loop_waker>*>(PyCapsule_GetPointer(capsule, entry_capsule_name));
}

// loop -> entry: a weakly held waker, or False for a loop that cannot take one.
PyObject* registry() {
  static PyObject* made = nullptr;  // kept for the process
  if (made) return made;
  py_ref weakref = py_ref::steal(PyImport_ImportModule("weakref"));
  if (!weakref) return nullptr;
  made = PyObject_CallMethod(weakref.get(), "WeakKeyDictionary", nullptr);
  return made;
}

// A new waker registered with `loop`; nullptr (error set or not) when the loop does not take it.
waker_ptr register_waker(PyObject* loop, PyObject* entries) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto waker = std::make_shared<loop_waker>(fd);
  auto* held = new waker_ptr(waker);
  py_ref capsule = py_ref::steal(PyCapsule_New(held, reader_capsule_name, destroy_reader_capsule));
  if (!capsule) {
    delete held;
    return nullptr;
  }
  py_ref reader = py_ref::steal(PyCFunction_New(&run_queued_def, capsule.get()));
  if (!reader) return nullptr;
  py_ref added = py_ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", fd, reader.get()));
  if (!added) {
    // Not a selector loop (or a closed one): it completes the thread-safe way from now on.
    PyErr_Clear();
    PyObject_SetItem(entries, loop, Py_False);
    return nullptr;
  }
  py_ref entry = py_ref::steal(
      PyCapsule_New(new std::weak_ptr<loop_waker>(waker), entry_capsule_name, destroy_entry_capsule));
  // Without an entry the next call registers another waker: slower, still correct.
  if (entry) PyObject_SetItem(entries, loop, entry.get());
  return waker;
}

waker_ptr find_or_register(PyObject* loop) {
  PyObject* entries = registry();
  if (!entries) return nullptr;
  py_ref entry = py_ref::steal(PyObject_CallMethod(entries, "get", "O", loop));
  if (!entry) return nullptr;  // no weak reference to this loop
  if (entry.get() == Py_False) return nullptr;
  if (entry.get() != Py_None) {
    auto* weak = static_cast<std::weak_ptr<loop_waker>*>(PyCapsule_GetPointer(entry.get(), entry_capsule_name));
    if (!weak) return nullptr;
    waker_ptr waker = weak->lock();
    if (waker && waker->usable()) return waker;
    // The parent's loop, run in a forked child: the thread-safe way, rather than a second reader
    // on a selector the parent may share.
    if (waker && !waker->ours()) return nullptr;
  }
  return register_waker(loop, entries);
}

}  // namespace

waker_ptr waker_for(PyObject* loop) {
  // The loop this thread asked for last, most often the one it runs: found without Python code.
  // A loop that went away retired its waker first, so a new loop at the same address never gets it.
  struct last_asked {
    const PyObject* loop = nullptr;
    std::weak_ptr<loop_waker> waker;
  };
  thread_local last_asked t_last;
  if (loop == t_last.loop)
    if (waker_ptr known = t_last.waker.lock(); known && known->usable()) return known;
  PyObject* saved = PyErr_GetRaisedException();
  waker_ptr waker;
  try {
    waker = find_or_register(loop);
  } catch (const std::bad_alloc&) {
  }
  PyErr_Clear();
  PyErr_SetRaisedException(saved);
  t_last = {loop, waker};
  return waker;
}

bool hand_to_loop(const waker_ptr& waker, loop_work& work) {
  try {
    return waker->hand(work);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace tevo::py
