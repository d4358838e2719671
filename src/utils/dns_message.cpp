/*
 * Parses and builds DNS messages in the form multicast DNS uses. A private reader walks the bytes
 * with a cursor, and every read checks how many bytes are left rather than reading past the end.
 * Name reads follow compression pointers only backwards and charge their bytes to one budget per
 * message. parse_message reads the header, then the questions, then the records, with read_rdata
 * decoding known types into the rdata variant; any failure refuses the whole message. append_name
 * turns escaped name text back into labels, and build_query uses it to write a query.
 */
#include "utils/dns_message.hpp"

#include <algorithm>

namespace tevo::dns {
namespace {

constexpr std::size_t header_length = 12;
// A name has at most 127 labels; each pointer must go further back than the one before, so this
// many jumps can only come from a malformed name.
constexpr int max_pointer_jumps = 128;
// Name bytes one message may make us read in all, pointers followed included. A mDNS message
// holds at most 9000 bytes; without this, one made of names that each point to a long chain of
// others would cost hundreds of times its size.
constexpr std::size_t name_budget = 64 * 1024;

// A cursor over one message; a failed read leaves the position where it was. One reader serves a
// whole parse, so every name in the message shares its byte budget.
class reader {
 public:
  explicit reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t pos() const noexcept { return pos_; }
  std::size_t left() const noexcept { return bytes_.size() - pos_; }

  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    // Network byte order, high byte first: bytes 0x01 0x02 give 0x0102.
    v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = static_cast<std::uint32_t>(bytes_[pos_]) << 24 | static_cast<std::uint32_t>(bytes_[pos_ + 1]) << 16 |
        static_cast<std::uint32_t>(bytes_[pos_ + 2]) << 8 | bytes_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (left() < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // Reads a possibly compressed name at the current position; the position moves past the name as
  // it stands here (a pointer counts two bytes, whatever it points to).
  bool name(std::string& out) {
    out.clear();
    std::size_t at = pos_;
    // The first pointer must point before the name itself, and each later pointer before the
    // previous target. Targets therefore strictly decrease.
    std::size_t limit = pos_;  // a pointer must go strictly before this: no loop can form
    // Starts at 1 for the closing zero byte, and each label adds 1 + len. So "a.bc." counts 1 + 2
    // + 3 = 6.
    std::size_t wire_length = 1;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      if (at >= bytes_.size()) return false;
      const std::uint8_t len = bytes_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return false;
        // The target is 14 bits: the low six bits of the first byte, then the second byte. For
        // example, 0xC0 0x0C points to offset 12.
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | bytes_[at + 1];
        if (target >= limit || ++jumps > max_pointer_jumps) return false;
        // Only the first pointer sets where reading resumes; bytes reached through jumps never
        // move the cursor.
        if (!jumped) pos_ = at + 2;
        if (!spend(2)) return false;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // the extended label types are not in use
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        // The root name comes out as "." so the text is never empty.
        if (out.empty()) out.push_back('.');
        return true;
      }
      wire_length += 1 + len;
      if (wire_length > max_name_wire_length || at + 1 + len > bytes_.size() || !spend(1 + len)) return false;
      for (std::size_t i = at + 1; i <= at + len; ++i) {
        const char c = static_cast<char>(bytes_[i]);
        // Escaped as the header describes so that append_name can rebuild the same labels.
        if (c == '.' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('.');
      at += 1 + len;
    }
  }

 private:
  bool spend(std::size_t n) {
    // Once the budget is spent, this and every later name in the message fails.
    if (n > budget_) return false;
    budget_ -= n;
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::size_t budget_ = name_budget;
};

bool read_rdata(reader& r, std::uint16_t type, std::uint16_t length, rdata& out) {
  const std::size_t end = r.pos() + length;
  // Checked before any field is read, so no record's data can run past the message.
  if (r.left() < length) return false;
  switch (type) {
    case type_a: {
      std::span<const std::uint8_t> b;
      if (length != 4 || !r.take(4, b)) return false;
      a_data a;
      std::copy(b.begin(), b.end(), a.bytes.begin());
      out = a;
      return true;
    }
    case type_aaaa: {
      std::span<const std::uint8_t> b;
      if (length != 16 || !r.take(16, b)) return false;
      aaaa_data a;
      std::copy(b.begin(), b.end(), a.bytes.begin());
      out = a;
      return true;
    }
    case type_ptr: {
      ptr_data p;
      // The name must end exactly at the end of the record data; ending short or long refuses the
      // message.
      if (!r.name(p.target) || r.pos() != end) return false;
      out = std::move(p);
      return true;
    }
    case type_srv: {
      srv_data s;
      // With a length below 6, the fixed fields already run past the end. The pos() > end test
      // stops the name being read from the next record.
      if (!r.u16(s.priority) || !r.u16(s.weight) || !r.u16(s.port) || r.pos() > end || !r.name(s.target) ||
          r.pos() != end)
        return false;
      out = std::move(s);
      return true;
    }
    case type_txt: {
      txt_data t;
      while (r.pos() < end) {
        std::uint8_t n = 0;
        std::span<const std::uint8_t> b;
        // Each string's length byte must stay within the record. Zero-length strings are kept as
        // empty strings, and empty data gives no strings.
        if (!r.u8(n) || r.pos() + n > end || !r.take(n, b)) return false;
        t.strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      out = std::move(t);
      return true;
    }
    default: {
      std::span<const std::uint8_t> b;
      out = other_data{};
      // Unread types are skipped by their length, which keeps the cursor on the next record.
      return r.take(length, b);
    }
  }
}

}  // namespace

result<message, std::string> parse_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < header_length) return unexpected{std::string("short header")};
  reader r(bytes);
  message m;
  // Question, answer, authority and additional counts, in header order.
  std::uint16_t counts[4] = {};
  // These header reads cannot fail, because at least twelve bytes were checked for above.
  r.u16(m.id);
  r.u16(m.flags);
  for (auto& c : counts) r.u16(c);

  // Counts are not trusted for sizing: every entry is read from bytes that are there.
  for (unsigned i = 0; i < counts[0]; ++i) {
    question q;
    std::uint16_t klass = 0;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass)) return unexpected{std::string("bad question")};
    // In a question, the top bit of the class is the unicast-response bit, not part of the class.
    q.unicast_response = (klass & 0x8000) != 0;
    q.klass = klass & 0x7FFF;
    m.questions.push_back(std::move(q));
  }
  // Summed as unsigned, so three counts of 65535 cannot wrap a 16-bit total.
  const unsigned record_count = unsigned{counts[1]} + counts[2] + counts[3];
  for (unsigned i = 0; i < record_count; ++i) {
    record rec;
    std::uint16_t klass = 0;
    std::uint16_t length = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(length))
      return unexpected{std::string("bad record header")};
    rec.cache_flush = (klass & 0x8000) != 0;
    rec.klass = klass & 0x7FFF;
    if (!read_rdata(r, rec.type, length, rec.data)) return unexpected{std::string("bad record data")};
    m.records.push_back(std::move(rec));
  }
  return m;
}

bool append_name(std::vector<std::uint8_t>& out, std::string_view name) {
  if (name == ".") {
    out.push_back(0);
    return true;
  }
  // Built apart so that `out` is untouched when the name is refused.
  std::vector<std::uint8_t> wire;
  std::string label;
  auto flush = [&] {
    // An empty label comes from ".." or a leading dot.
    if (label.empty() || label.size() > max_label_length) return false;
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    label.clear();
    return true;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\\') {
      // A backslash at the very end escapes nothing.
      if (++i == name.size()) return false;
      label.push_back(name[i]);
    } else if (c == '.') {
      if (!flush()) return false;
    } else {
      label.push_back(c);
    }
  }
  // "a.b" and "a.b." give the same wire form.
  if (!label.empty() && !flush()) return false;  // a name without the trailing dot
  wire.push_back(0);
  // The limit counts the closing zero byte, as the parser's count does.
  if (wire.size() > max_name_wire_length) return false;
  out.insert(out.end(), wire.begin(), wire.end());
  return true;
}

bool build_query(std::span<const question> questions, std::vector<std::uint8_t>& out) {
  // A zeroed header: id 0 and no flags. Only the question count, bytes 4 and 5, is filled in, high
  // byte first.
  out.assign(header_length, 0);
  if (questions.size() > 0xFFFF) return false;
  out[4] = static_cast<std::uint8_t>(questions.size() >> 8);
  out[5] = static_cast<std::uint8_t>(questions.size());
  for (const question& q : questions) {
    if (!append_name(out, q.name)) return false;
    // The QU bit goes back into the top bit of the class, mirroring what the parser splits out.
    const std::uint16_t klass = static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0));
    for (std::uint16_t v : {q.type, klass}) {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return true;
}

std::string name_key(std::string_view name) {
  std::string key(name);
  // Only ASCII letters change; other bytes, UTF-8 among them, stay as they are.
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace tevo::dns
