/*
 * Wraps libdbus messages: a message owns its DBusMessage reference and drops it when destroyed or
 * overwritten, method calls are built only after their object path checks out, and error replies
 * become a name plus text. The writer appends typed arguments through a fixed stack of libdbus
 * iterators, one per open container, so containers must close in the order they opened. Any failed
 * append throws std::bad_alloc. Reader methods return false and leave the output untouched when
 * the current argument has another type, so a caller can try several readings in turn.
 */
#include "ble/dbus_message.hpp"

#include <new>
#include <stdexcept>
#include <utility>

namespace tevo::ble::dbus {

// With no error name only the text is returned: {"", "No reply"} gives "No reply", and a named
// error gives "name: text".
std::string error::text() const { return name.empty() ? message : name + ": " + message; }

void append(std::string& out, const error& e) { out += e.text(); }

bool valid_path(std::string_view path) {
  std::string s(path);  // libdbus wants a terminated text; an embedded NUL fails validation below
  // length() stops at the first NUL. "/a\0b" has size 4 but length 2, so it is rejected here
  // rather than validated by libdbus as the shorter "/a".
  if (s.size() != std::char_traits<char>::length(s.c_str())) return false;
  return dbus_validate_path(s.c_str(), nullptr);
}

message& message::operator=(message&& o) noexcept {
  // Without this guard, self-assignment would unref m_ and then store that same, possibly freed,
  // pointer back.
  if (this != &o) {
    if (m_) dbus_message_unref(m_);
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

message::~message() {
  if (m_) dbus_message_unref(m_);
}

result<message> message::method_call(std::string_view destination, std::string_view path,
                                     std::string_view interface, std::string_view method) {
  // A bad path yields an error result instead of a message. The destination, interface and method
  // go to libdbus as given.
  if (!valid_path(path)) return unexpected{error{"", "Invalid object path: " + std::string(path)}};
  DBusMessage* m = dbus_message_new_method_call(std::string(destination).c_str(), std::string(path).c_str(),
                                                std::string(interface).c_str(), std::string(method).c_str());
  if (!m) throw std::bad_alloc();
  return message(m);
}

namespace {
std::string_view view(const char* s) noexcept { return s ? std::string_view(s) : std::string_view(); }
}  // namespace

std::string_view message::path() const noexcept { return view(dbus_message_get_path(m_)); }
std::string_view message::interface() const noexcept { return view(dbus_message_get_interface(m_)); }
std::string_view message::member() const noexcept { return view(dbus_message_get_member(m_)); }

// The name comes from the reply's error name. The text is taken only when the first argument is a
// string, so any other first argument leaves it empty.
error message::as_error() const {
  error e{std::string(view(dbus_message_get_error_name(m_))), ""};
  DBusMessageIter it;
  if (dbus_message_iter_init(m_, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
    const char* text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    e.message = view(text);
  }
  return e;
}

// ---- writer -------------------------------------------------------------------------------------

namespace {
void check(dbus_bool_t ok) {
  if (!ok) throw std::bad_alloc();  // libdbus fails appends only when memory runs out
}
}  // namespace

// stack_[0] is the top-level iterator, and depth_ is the index of the iterator currently appended
// to.
writer::writer(message& m) { dbus_message_iter_init_append(m.get(), &stack_[0]); }

writer& writer::string(std::string_view s) {
  // The copy supplies the terminating NUL, because libdbus reads a const char* and a string_view
  // need not end in one.
  std::string copy(s);
  const char* p = copy.c_str();
  check(dbus_message_iter_append_basic(&top(), DBUS_TYPE_STRING, &p));
  return *this;
}

writer& writer::boolean(bool b) {
  dbus_bool_t v = b ? TRUE : FALSE;
  check(dbus_message_iter_append_basic(&top(), DBUS_TYPE_BOOLEAN, &v));
  return *this;
}

writer& writer::byte_array(std::span<const std::uint8_t> bytes) {
  open(DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING);
  const std::uint8_t* p = bytes.data();
  check(dbus_message_iter_append_fixed_array(&top(), DBUS_TYPE_BYTE, &p, static_cast<int>(bytes.size())));
  return close();
}

writer& writer::open(int type, const char* contained_signature) {
  // The deepest slot of stack_ is kept free for the inner iterator. If it were used, open would
  // write the inner iterator past the end of the stack.
  if (depth_ + 1 >= stack_.size()) throw std::length_error("D-Bus arguments nested too deep");
  check(dbus_message_iter_open_container(&stack_[depth_], type, contained_signature, &stack_[depth_ + 1]));
  ++depth_;
  return *this;
}

writer& writer::close() {
  // The parent iterator at depth_ - 1 closes the container whose iterator sits at depth_, and
  // appending then resumes on the parent.
  check(dbus_message_iter_close_container(&stack_[depth_ - 1], &stack_[depth_]));
  --depth_;
  return *this;
}

// ---- reader -------------------------------------------------------------------------------------

reader::reader(const message& m) {
  if (!dbus_message_iter_init(m.get(), &it_)) {
    // No arguments: an iterator over an empty argument list reports DBUS_TYPE_INVALID.
    dbus_message_iter_init(m.get(), &it_);
  }
}

int reader::type() const { return dbus_message_iter_get_arg_type(&it_); }

reader reader::recurse() const {
  reader sub;
  dbus_message_iter_recurse(&it_, &sub.it_);
  return sub;
}

bool reader::string(std::string& out) const {
  std::string_view s;
  if (!string(s)) return false;
  out = s;
  return true;
}

bool reader::string(std::string_view& out) const {
  int t = type();
  if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH && t != DBUS_TYPE_SIGNATURE) return false;
  const char* s = nullptr;
  dbus_message_iter_get_basic(&it_, &s);
  out = view(s);
  return true;
}

bool reader::boolean(bool& out) const {
  if (type() != DBUS_TYPE_BOOLEAN) return false;
  dbus_bool_t v = FALSE;
  dbus_message_iter_get_basic(&it_, &v);
  out = v != FALSE;
  return true;
}

bool reader::integer(std::int64_t& out) const {
  DBusBasicValue v{};
  switch (type()) {
    // Each case reads the DBusBasicValue field that matches the wire type and widens it to 64
    // bits. UINT64, DOUBLE and other types fall through to false.
    case DBUS_TYPE_BYTE: dbus_message_iter_get_basic(&it_, &v); out = v.byt; return true;
    case DBUS_TYPE_INT16: dbus_message_iter_get_basic(&it_, &v); out = v.i16; return true;
    case DBUS_TYPE_UINT16: dbus_message_iter_get_basic(&it_, &v); out = v.u16; return true;
    case DBUS_TYPE_INT32: dbus_message_iter_get_basic(&it_, &v); out = v.i32; return true;
    case DBUS_TYPE_UINT32: dbus_message_iter_get_basic(&it_, &v); out = v.u32; return true;
    case DBUS_TYPE_INT64: dbus_message_iter_get_basic(&it_, &v); out = v.i64; return true;
    default: return false;
  }
}

bool reader::byte_array(std::vector<std::uint8_t>& out) const {
  if (type() != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(&it_) != DBUS_TYPE_BYTE) return false;
  reader sub = recurse();
  const std::uint8_t* p = nullptr;
  int n = 0;
  // For an empty array sub is at its end, so p stays null and n stays 0, and out becomes empty.
  if (sub.type() == DBUS_TYPE_BYTE) dbus_message_iter_get_fixed_array(&sub.it_, &p, &n);
  out.assign(p, p + n);
  return true;
}

bool reader::string_array(std::vector<std::string>& out) const {
  if (type() != DBUS_TYPE_ARRAY) return false;
  int element = dbus_message_iter_get_element_type(&it_);
  if (element != DBUS_TYPE_STRING && element != DBUS_TYPE_OBJECT_PATH) return false;
  out.clear();
  for (reader sub = recurse(); !sub.at_end(); sub.next()) {
    std::string s;
    // Object paths are accepted by string(), so both element kinds are copied as plain text.
    sub.string(s);
    out.push_back(std::move(s));
  }
  return true;
}

}  // namespace tevo::ble::dbus
