// The Python face of a queue subscription as an asynchronous iterator (MessageStream over a
// parser's messages, PyTcpStream over a client's chunks): one piece that both are made of.
//
// Several __anext__ calls may be pending; they read one at a time, in call order. An item leaves
// the stream only with the call that returns it, as asyncio.Queue.get: the body waits until
// something is there and renders it without taking it; the future (an asyncio.Future of a kind of
// our own) completes with a ticket for the item. The item is taken when the result is read (for
// the awaiting task's wake-up, or by result()) and goes to the task as it resumes. A task
// cancelled before it resumed (asyncio.wait_for's timeout can come between the completion and the
// resumption) gives the ticket back, and an item taken for its wake-up goes back to the front of
// the stream; a future cancelled before it completed gets no ticket. The stream stays locked until
// the item was handed over (a loop turn after its result was read, at the latest) or given back,
// so the next call reads on from exactly there.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "python/py_boundary.hpp"
#include "python/py_class.hpp"
#include "python/py_errors.hpp"
#include "python/py_future.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"

namespace tevo::py {

// A subscription that several __anext__ calls read, one at a time.
template <class T>
struct item_stream {
  explicit item_stream(rt::subscription<T> s) : sub(std::move(s)) {}
  rt::async_mutex mutex;
  rt::subscription<T> sub;
  // Under the mutex: an item taken for a call whose task was cancelled; it is read before the
  // subscription.
  std::optional<rt::received<T>> returned;
};

template <class T>
struct item_stream_value {
  std::shared_ptr<item_stream<T>> stream;
};

// What a stream makes of what it reads: the result of __anext__, or nothing for an item it skips
// (which is then taken by the call that skipped it).
template <class T>
using item_render = std::optional<result_maker> (*)(const rt::received<T>&);

// The kind of future __anext__ returns (borrowed; made on first use, kept for the process), or
// nullptr with the Python error.
PyObject* item_future_type();

// What a ticket does, with the interpreter lock. Holding one keeps the stream locked.
class item_ticket {
 public:
  virtual ~item_ticket() = default;
  // The result, taking the item from the stream. Called once.
  virtual PyObject* take() = 0;
  // The result went to the awaiting task (or the ticket was not used): the stream is let go.
  virtual void release() noexcept = 0;
  // The awaiting task was cancelled before it resumed: an item taken already goes back to the
  // front of the stream, which is let go.
  virtual void give_back() noexcept = 0;
};

// The result of a future of item_future_type(): a ticket.
result_maker ticket_result(std::shared_ptr<item_ticket> ticket);

namespace detail {

template <class T, item_render<T> Render>
class stream_ticket final : public item_ticket {
 public:
  stream_ticket(std::shared_ptr<item_stream<T>> stream, rt::async_lock lock, rt::received<T> seen, result_maker made,
                bool returned)
      : stream_(std::move(stream)), lock_(std::move(lock)), seen_(std::move(seen)), made_(std::move(made)),
        returned_(returned) {}

  PyObject* take() override {
    if (returned_) {
      taken_ = std::move(*stream_->returned);
      stream_->returned.reset();
    } else {
      taken_ = stream_->sub.try_recv();
    }
    if (taken_.status == rt::recv_status::item && taken_.item == seen_.item) return made_();
    // Not the item seen: a flood overwrote it meanwhile (a lag report now), or a lag grew.
    if (auto now = Render(taken_)) return (*now)();
    return raise_internal("a stream's item changed while it was locked");
  }

  void release() noexcept override {
    taken_ = {};
    lock_ = rt::async_lock();
    released_ = true;
  }

  void give_back() noexcept override {
    if (!released_ && taken_.status != rt::recv_status::empty) stream_->returned = std::move(taken_);
    release();
  }

 private:
  std::shared_ptr<item_stream<T>> stream_;
  rt::async_lock lock_;
  rt::received<T> seen_;
  result_maker made_;
  bool returned_;
  rt::received<T> taken_;
  bool released_ = false;  // the stream is let go: what is taken is the reader's
};

template <class T, item_render<T> Render>
asio::awaitable<result_maker> next_item(std::shared_ptr<item_stream<T>> stream) {
  rt::async_lock lock = co_await stream->mutex.lock();
  for (;;) {
    const bool returned = stream->returned.has_value();
    if (!returned) co_await stream->sub.ready();
    rt::received<T> seen = returned ? *stream->returned : stream->sub.peek();
    std::optional<result_maker> made = Render(seen);
    if (!made) {  // skipped: taken by this call
      if (returned)
        stream->returned.reset();
      else
        stream->sub.try_recv();
      continue;
    }
    co_return ticket_result(std::make_shared<stream_ticket<T, Render>>(stream, std::move(lock), std::move(seen),
                                                                       std::move(*made), returned));
  }
}

}  // namespace detail

template <class T, class_def& Def>
PyObject* stream_aiter(PyObject* self) {
  shared_borrow<item_stream_value<T>> value(self, Def);
  if (!value) return nullptr;
  return Py_NewRef(self);
}

template <class T, class_def& Def, item_render<T> Render>
PyObject* stream_anext(PyObject* self) {
  std::shared_ptr<item_stream<T>> stream;
  {
    exclusive_borrow<item_stream_value<T>> value(self, Def);
    if (!value) return nullptr;
    stream = value->stream;
  }
  PyObject* future_type = item_future_type();
  if (!future_type) return nullptr;
  // No borrow while the loop's methods run.
  return spawn_future(detail::next_item<T, Render>(std::move(stream)), future_type);
}

// The class's slots: no constructor of its own, the iterator protocol.
template <class T, class_def& Def, item_render<T> Render>
PyType_Slot item_stream_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TEVO_ENTRY(no_constructor))},
    {Py_tp_dealloc, reinterpret_cast<void*>(TEVO_ENTRY(dealloc<item_stream_value<T>>))},
    {Py_am_aiter, reinterpret_cast<void*>(TEVO_ENTRY(stream_aiter<T, Def>))},
    {Py_am_anext, reinterpret_cast<void*>(TEVO_ENTRY(stream_anext<T, Def, Render>))},
    {0, nullptr},
};

}  // namespace tevo::py
