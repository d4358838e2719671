// D-Bus messages: an owning handle, a writer for the arguments of outgoing calls and a reader for
// the arguments of replies and signals. Object paths are validated before libdbus sees them
// (libdbus aborts the process on an invalid one).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <dbus/dbus.h>

#include "utils/result.hpp"

namespace tevo::ble::dbus {

// A failed D-Bus operation: the error name (empty for failures of our own) and its message.
struct error {
  std::string name;
  std::string message;
  // "name: message", or the message alone when there is no name.
  std::string text() const;
};

// Log pieces: an error by its text.
void append(std::string& out, const error& e);

template <class T>
using result = tevo::result<T, error>;

bool valid_path(std::string_view path);

class message {
 public:
  message() = default;
  static message steal(DBusMessage* m) noexcept { return message(m); }
  message(message&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  message& operator=(message&& o) noexcept;
  message(const message&) = delete;
  message& operator=(const message&) = delete;
  ~message();

  // A method call; fails for a path that is not a valid object path.
  static result<message> method_call(std::string_view destination, std::string_view path,
                                     std::string_view interface, std::string_view method);

  DBusMessage* get() const noexcept { return m_; }
  explicit operator bool() const noexcept { return m_ != nullptr; }
  int type() const noexcept { return dbus_message_get_type(m_); }
  // Empty views when the header field is absent.
  std::string_view path() const noexcept;
  std::string_view interface() const noexcept;
  std::string_view member() const noexcept;
  // The error carried by an error reply.
  error as_error() const;

 private:
  explicit message(DBusMessage* m) noexcept : m_(m) {}
  DBusMessage* m_ = nullptr;
};

// Appends arguments to a message. Containers are opened and closed in nesting order.
class writer {
 public:
  explicit writer(message& m);
  writer& string(std::string_view s);
  writer& boolean(bool b);
  writer& byte_array(std::span<const std::uint8_t> bytes);
  writer& open(int type, const char* contained_signature);  // array, variant, dict entry
  writer& close();

 private:
  DBusMessageIter& top() { return stack_[depth_]; }
  std::array<DBusMessageIter, 8> stack_{};
  std::size_t depth_ = 0;
};

// Reads the arguments of a message, or the contents of one container.
class reader {
 public:
  explicit reader(const message& m);
  int type() const;  // DBUS_TYPE_INVALID at the end
  bool at_end() const { return type() == DBUS_TYPE_INVALID; }
  void next() { dbus_message_iter_next(&it_); }
  reader recurse() const;
  // The value at the current position, when it has the expected kind.
  bool string(std::string& out) const;  // s, o, g
  bool string(std::string_view& out) const;  // the same, valid while the message lives
  bool boolean(bool& out) const;
  bool integer(std::int64_t& out) const;  // y, n, q, i, u, x
  bool byte_array(std::vector<std::uint8_t>& out) const;  // ay
  bool string_array(std::vector<std::string>& out) const;  // as, ao

 private:
  reader() = default;
  mutable DBusMessageIter it_{};
};

}  // namespace tevo::ble::dbus
