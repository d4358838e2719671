// The Python face of a queue subscription as an asynchronous iterator (MessageStream over a
// parser's messages, PyTcpStream over a client's chunks): one piece that both are made of.
//
// Several __anext__ calls may be pending; they read one at a time, in call order. An item leaves
// the stream only with the call that returns it, as asyncio.Queue.get: the body waits until
// something is there and renders it without taking it; the item is taken when the result is made,
// on the loop's thread as the future gets it, and no result is made for a future that was
// cancelled (py_future.hpp). The stream stays locked until that call's result was made or given
// up, so the next call reads on from exactly there.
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
};

template <class T>
struct item_stream_value {
  std::shared_ptr<item_stream<T>> stream;
};

// What a stream makes of what it reads: the result of __anext__, or nothing for an item it skips
// (which is then taken by the call that skipped it).
template <class T>
using item_render = std::optional<result_maker> (*)(const rt::received<T>&);

namespace detail {

template <class T, item_render<T> Render>
asio::awaitable<result_maker> next_item(std::shared_ptr<item_stream<T>> stream) {
  // Held until the result is made or given up: see above.
  auto lock = std::make_shared<rt::async_lock>(co_await stream->mutex.lock());
  for (;;) {
    co_await stream->sub.ready();
    rt::received<T> seen = stream->sub.peek();
    std::optional<result_maker> made = Render(seen);
    if (!made) {
      stream->sub.try_recv();
      continue;
    }
    co_return [stream, lock, seen = std::move(seen), made = std::move(*made)]() -> PyObject* {
      rt::received<T> taken = stream->sub.try_recv();
      if (taken.status == rt::recv_status::item && taken.item == seen.item) return made();
      // Not the item seen: a flood overwrote it meanwhile (a lag report now), or a lag grew.
      if (auto now = Render(taken)) return (*now)();
      return raise_internal("a stream's item changed while it was locked");
    };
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
  return spawn_future(detail::next_item<T, Render>(std::move(stream)));  // no borrow while the loop's methods run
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
