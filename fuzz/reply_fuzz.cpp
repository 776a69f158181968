// The bus connection's reply loop against a peer that writes whatever the input says: messages
// with any type, flags, serial, reply serial, sender and signature, bodies valid for the reply
// type asked or not, lengths that lie, and raw bytes between them. The peer's side of a socket
// pair is written in full (authentication answer, Hello reply on a bus, then the messages) and
// closed for writing before the calls are made, so every call ends when the bytes run out: no
// thread, no sleep, and the same input always reads the same way.
//
// Demanded of every input: no crash or sanitizer report; a reply that counts has exactly the
// type asked; it came from a message that answers the call (its reply serial) from the
// connection asked (its sender, on a bus); the reply parsers take it without harm.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "fuzz/check.h"
#include "platform_linux/dbus/connection.h"
#include "platform_linux/dbus/tree.h"
#include "platform_linux/protocol.h"
#include "platform_linux/reply.h"
#include "platform_linux/windows/gnome/shell.h"

namespace {

using platform_linux::dbus::Answer;
using platform_linux::dbus::Connection;
using platform_linux::dbus::Targeted;

constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kTarget = ":1.5";
constexpr const char* kBystander = ":1.66";
constexpr const char* kOurName = ":1.9";
// What the peer writes at most, in one go before the connection reads: about half of what a
// socket pair holds by default. Whatever does not fit is left out rather than waited for.
constexpr std::size_t kMaxWritten = 96 * 1024;

// One call the backend makes: every entry of the protocol table (a property is read with
// Properties.Get, its reply (v)), then the window system's calls of its own. An entry added to the
// table is fuzzed with no list here to change; the seeds (reply_seeds.py) name calls by their
// place in this order.
struct Fuzzed {
  const char* interface;
  const char* member;
  std::string reply;
};

const std::vector<Fuzzed>& fuzzed_calls() {
  static const std::vector<Fuzzed> calls = [] {
    namespace protocol = platform_linux::protocol;
    std::vector<Fuzzed> all;
    for (const protocol::Method* method : protocol::kMethods)
      all.push_back({method->interface, method->member, method->reply});
    for (const protocol::Property* property : protocol::kPropertyTable) {
      (void)property;
      all.push_back({protocol::kGet.interface, protocol::kGet.member, protocol::kGet.reply});
    }
    all.push_back({platform_linux::windows::gnome::kInterface, "List",
                   platform_linux::windows::gnome::kListType});
    all.push_back({"org.gnome.Mutter.IdleMonitor", "GetIdletime", "(t)"});
    return all;
  }();
  return calls;
}

// The input, read from the front: each choice takes the next bytes (zeros once it ends), so a
// seed is written by hand as the choices it makes.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t remaining_bytes() const { return size_ - at_; }

  template <typename T>
  T ConsumeIntegral() {
    return static_cast<T>(bytes(sizeof(T)));
  }
  template <typename T>
  T ConsumeIntegralInRange(T low, T high) {
    using U = std::make_unsigned_t<T>;
    const uint64_t span = static_cast<uint64_t>(static_cast<U>(high) - static_cast<U>(low));
    const uint64_t v = bytes(span < 256 ? 1 : span < 65536 ? 2 : sizeof(T));
    return static_cast<T>(static_cast<U>(low) + static_cast<U>(v % (span + 1)));
  }
  bool ConsumeBool() { return (bytes(1) & 1) != 0; }
  // A length (one byte, or two past 255), then that many bytes.
  std::string ConsumeRandomLengthString(std::size_t max) {
    const std::size_t length =
        std::min<std::size_t>(bytes(max < 256 ? 1 : 2) % (max + 1), remaining_bytes());
    std::string out(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return out;
  }

 private:
  uint64_t bytes(std::size_t n) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < n && at_ < size_; ++i) v |= uint64_t{data_[at_++]} << (8 * i);
    return v;
  }
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Who the connection asks, and so whose replies count.
enum class Mode { target, daemon, peer_to_peer };

class Writer {
 public:
  explicit Writer(bool big_endian) : big_(big_endian) {}
  std::string& bytes() { return out_; }
  void align(std::size_t n) {
    while (out_.size() % n != 0) out_.push_back('\0');
  }
  void byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void word(uint64_t v, std::size_t size) {
    align(size);
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t shift = 8 * (big_ ? size - 1 - i : i);
      out_.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
  }
  void text(const std::string& s) {  // s, o
    word(s.size(), 4);
    out_ += s;
    out_.push_back('\0');
  }
  // Rewrites the 32-bit word at `at`, once its value is known.
  void patch(std::size_t at, uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t shift = 8 * (big_ ? 3 - i : i);
      out_[at + i] = static_cast<char>((v >> shift) & 0xFF);
    }
  }
  void signature(const std::string& s) {
    byte(static_cast<uint8_t>(s.size()));
    out_ += s;
    out_.push_back('\0');
  }

 private:
  bool big_;
  std::string out_;
};

std::string some_text(Input& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return "name";
    case 1:
      return std::string(in.ConsumeIntegralInRange<std::size_t>(4090, 4100), 'x');
    case 2:
      return "\xe2\x82\xac\xe2\x82\xac";
    default:
      return in.ConsumeRandomLengthString(64);
  }
}

std::string some_path(Input& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return "/";
    case 1:
      return "/org/a11y/atspi/accessible/1";
    case 2:
      return "/org/a11y/atspi/null";
    default:
      return in.ConsumeRandomLengthString(32);
  }
}

// The end of the complete type that starts at `at` in `type`.
std::size_t type_end(const std::string& type, std::size_t at) {
  if (at >= type.size()) return at;
  const char c = type[at];
  if (c == 'a') return type_end(type, at + 1);
  if (c == '(' || c == '{') {
    const char close = c == '(' ? ')' : '}';
    std::size_t i = at + 1;
    while (i < type.size() && type[i] != close) i = type_end(type, i);
    return i + 1;
  }
  return at + 1;
}

// A value of `type` (one complete type) in wire form, its contents taken from the input, mostly
// well formed: the peer's idea of a valid reply.
void value_of(Writer& w, const std::string& type, Input& in, int depth) {
  if (type.empty()) return;
  switch (type[0]) {
    case 'y':
      w.byte(in.ConsumeIntegral<uint8_t>());
      return;
    case 'b':
      w.word(in.ConsumeIntegralInRange<uint32_t>(0, 2), 4);  // 2 is no boolean
      return;
    case 'n':
    case 'q':
      w.word(in.ConsumeIntegral<uint16_t>(), 2);
      return;
    case 'i':
    case 'u':
      w.word(in.ConsumeIntegral<uint32_t>(), 4);
      return;
    case 'x':
    case 't':
    case 'd':
      w.word(in.ConsumeIntegral<uint64_t>(), 8);
      return;
    case 's':
      w.text(some_text(in));
      return;
    case 'o':
      w.text(some_path(in));
      return;
    case 'g':
      w.signature(in.ConsumeBool() ? "s" : in.ConsumeRandomLengthString(8));
      return;
    case 'v': {
      static const char* const kInner[] = {"s", "i", "d", "(so)", "u", "as", "v", "b"};
      const std::string inner =
          depth > 4 ? "s" : kInner[in.ConsumeIntegralInRange<std::size_t>(0, 7)];
      w.signature(inner);
      value_of(w, inner, in, depth + 1);
      return;
    }
    case 'a': {
      const std::string element = type.substr(1, type_end(type, 1) - 1);
      w.align(4);
      const std::size_t length_at = w.bytes().size();
      w.word(0, 4);
      const char first = element.empty() ? 's' : element[0];
      w.align(first == '(' || first == '{' || first == 'x' || first == 't' || first == 'd' ? 8
              : first == 'n' || first == 'q'                                               ? 2
              : first == 'y' || first == 'g' || first == 'v'                               ? 1
                                                                                           : 4);
      const std::size_t start = w.bytes().size();
      const std::size_t count = depth > 3 ? 0 : in.ConsumeIntegralInRange<std::size_t>(0, 4);
      for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i)
        value_of(w, element, in, depth + 1);
      uint32_t length = static_cast<uint32_t>(w.bytes().size() - start);
      if (in.ConsumeIntegralInRange<int>(0, 15) == 0) length = in.ConsumeIntegral<uint32_t>();
      w.patch(length_at, length);
      return;
    }
    case '(':
    case '{': {
      w.align(8);
      const std::size_t end = type_end(type, 0) - 1;
      for (std::size_t i = 1; i < end;) {
        const std::size_t next = type_end(type, i);
        value_of(w, type.substr(i, next - i), in, depth + 1);
        i = next;
      }
      return;
    }
    default:
      return;
  }
}

// One message (or raw bytes) from the input appended to `out`, answering one of `cookies` or not,
// from `asked` or not.
void message(std::string& out, Input& in, const std::string& reply_type,
             const std::vector<uint32_t>& cookies, const char* asked) {
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  if (choice < 24) {  // raw bytes, framed or not
    out += in.ConsumeRandomLengthString(16384);
    return;
  }
  const bool big = in.ConsumeBool();
  uint8_t type = choice < 160 ? 2 : choice < 200 ? 3 : choice < 230 ? 4 : choice % 6;
  uint32_t serial = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
  std::optional<uint32_t> reply_serial;
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
    case 1:
    case 2:
      reply_serial = cookies[in.ConsumeIntegralInRange<std::size_t>(0, cookies.size() - 1)];
      break;
    case 3:
      reply_serial = cookies.front() + in.ConsumeIntegralInRange<uint32_t>(0, 8) - 1;
      break;
    case 4:
      reply_serial = in.ConsumeIntegral<uint32_t>();
      break;
    default:
      break;
  }
  std::optional<std::string> sender;
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
    case 1:
      sender = asked != nullptr ? asked : kTarget;
      break;
    case 2:
      sender = kBystander;
      break;
    case 3:
      sender = kDaemon;
      break;
    case 4:
      sender = in.ConsumeRandomLengthString(16);
      break;
    default:
      break;
  }
  const std::string body_type = reply_type.substr(1, reply_type.size() - 2);
  std::string signature = body_type;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) signature = in.ConsumeRandomLengthString(16);
  const uint8_t flags = in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint8_t>();

  Writer body(big);
  if (in.ConsumeIntegralInRange<int>(0, 4) == 0) {
    body.bytes() = in.ConsumeRandomLengthString(128);
  } else {
    // The members of the body's type, each from the input.
    for (std::size_t i = 0; i < signature.size() && in.remaining_bytes() > 0;) {
      const std::size_t next = type_end(signature, i);
      value_of(body, signature.substr(i, next - i), in, 0);
      i = next;
    }
  }

  Writer w(big);
  w.byte(big ? 'B' : 'l');
  w.byte(type);
  w.byte(flags);
  w.byte(in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegral<uint8_t>() : 1);
  uint32_t body_length = static_cast<uint32_t>(body.bytes().size());
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
    body_length = body_length + in.ConsumeIntegralInRange<uint32_t>(0, 16) - 8;
  w.word(body_length, 4);
  w.word(serial, 4);
  const std::size_t fields_at = w.bytes().size();
  w.word(0, 4);
  const std::size_t fields_start = w.bytes().size();
  auto field = [&](uint8_t code, const char* sig) {
    w.align(8);
    w.byte(code);
    w.signature(sig);
  };
  if (reply_serial) {
    field(5, "u");
    w.word(*reply_serial, 4);
  }
  if (sender) {
    field(7, "s");
    w.text(*sender);
  }
  if (type == 3) {
    field(4, "s");
    w.text(in.ConsumeBool() ? "org.freedesktop.DBus.Error.Failed" : "not an error name");
  }
  if (type == 1 || type == 4) {
    field(1, "o");
    w.text("/a");
    if (type == 4 || in.ConsumeBool()) {
      field(2, "s");
      w.text("test.Iface");
    }
    field(3, "s");
    w.text("Member");
  }
  if (in.ConsumeBool()) {
    field(6, "s");
    w.text(in.ConsumeBool() ? kOurName : ":1.77");
  }
  if (!signature.empty() || in.ConsumeBool()) {
    field(8, "g");
    w.signature(signature);
  }
  uint32_t fields_length = static_cast<uint32_t>(w.bytes().size() - fields_start);
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
    fields_length = fields_length + in.ConsumeIntegralInRange<uint32_t>(0, 16) - 8;
  w.patch(fields_at, fields_length);
  w.align(8);
  out += w.bytes();
  out += body.bytes();
}

// What the reader of the written bytes can say of one message in them, read the way the wire
// format frames it.
struct Frame {
  bool understood = false;  // false: could be anything
  uint8_t type = 0;
  std::optional<uint32_t> reply_serial;
  std::optional<std::string> sender;
};

uint32_t read_word(const std::string& s, std::size_t at, bool big) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const uint32_t b = static_cast<unsigned char>(s[at + i]);
    v |= b << (8 * (big ? 3 - i : i));
  }
  return v;
}

// The header fields of the message at `at`, spanning `fields_length` bytes after the fixed part.
Frame frame_at(const std::string& s, std::size_t at, uint32_t fields_length, bool big) {
  Frame frame;
  frame.type = static_cast<uint8_t>(s[at + 1]);
  const std::size_t end = at + 16 + fields_length;
  std::size_t i = at + 16;
  auto aligned = [&](std::size_t n) { i = at + ((i - at + n - 1) / n) * n; };
  bool seen_serial = false;
  bool seen_sender = false;
  while (i < end) {
    aligned(8);
    if (i + 3 > end) return frame;
    const uint8_t code = static_cast<uint8_t>(s[i]);
    const std::size_t sig_length = static_cast<unsigned char>(s[i + 1]);
    if (i + 2 + sig_length + 1 > end) return frame;
    const std::string sig = s.substr(i + 2, sig_length);
    i += 2 + sig_length + 1;
    if (sig == "u" || sig == "i") {
      aligned(4);
      if (i + 4 > end) return frame;
      if (code == 5) {
        if (seen_serial) return frame;
        seen_serial = true;
        frame.reply_serial = read_word(s, i, big);
      }
      i += 4;
    } else if (sig == "s" || sig == "o") {
      aligned(4);
      if (i + 4 > end) return frame;
      const std::size_t length = read_word(s, i, big);
      if (length > end - i - 4 || i + 4 + length + 1 > end) return frame;
      if (code == 7) {
        if (seen_sender) return frame;
        seen_sender = true;
        frame.sender = s.substr(i + 4, length);
      }
      i += 4 + length + 1;
    } else if (sig == "g") {
      if (i + 1 > end) return frame;
      const std::size_t length = static_cast<unsigned char>(s[i]);
      i += 1 + length + 1;
    } else {
      return frame;  // a field of a type no message of ours has: not followed further
    }
    if (code == 5 && sig != "u") return frame;
    if (code == 7 && sig != "s") return frame;
  }
  if (i != end) return frame;
  frame.understood = true;
  return frame;
}

// The messages in `s` from `at` on, as the wire format frames them. `*lost` is set when the
// rest could not be framed.
std::vector<Frame> frames_of(const std::string& s, std::size_t at, bool* lost) {
  std::vector<Frame> frames;
  *lost = false;
  while (at + 16 <= s.size()) {
    const char endian = s[at];
    if (endian != 'l' && endian != 'B') {
      *lost = true;
      return frames;
    }
    const bool big = endian == 'B';
    const uint64_t body_length = read_word(s, at + 4, big);
    const uint64_t fields_length = read_word(s, at + 12, big);
    const uint64_t total = 16 + ((fields_length + 7) / 8) * 8 + body_length;
    if (total > s.size() - at) return frames;  // never complete: never read
    frames.push_back(frame_at(s, at, static_cast<uint32_t>(fields_length), big));
    at += static_cast<std::size_t>(total);
  }
  return frames;
}

// Every parser of replies of this type, for what it does with whatever counted.
void parse(const std::string& type, GVariant* value) {
  namespace reply = platform_linux::reply;
  if (type == "(s)") {
    (void)reply::text(value);
  } else if (type == "(v)") {
    (void)reply::text_property(value);
    (void)reply::count_property(value);
    (void)reply::offset_property(value);
    (void)reply::number_property(value);
    (void)reply::object_property(value, kTarget);
  } else if (type == "(i)") {
    (void)reply::integer(value);
  } else if (type == "(u)") {
    (void)reply::unsigned_integer(value);
    (void)reply::role(value);
  } else if (type == "(b)") {
    (void)reply::boolean(value);
  } else if (type == "(au)") {
    (void)reply::states(value);
  } else if (type == "(as)") {
    (void)reply::interfaces(value);
  } else if (type == "((so))") {
    (void)reply::object_reply(value, kTarget);
  } else if (type == "((iiii))") {
    (void)reply::extents(value);
  } else if (type == "(ii)") {
    (void)reply::range(value);
  } else if (type == "(a(so))") {
    (void)reply::applications(value);
  } else if (type == "(a((so)(so)(so)iiassusau))") {
    (void)reply::cache_items(value, kTarget, 4096);
  } else if (type == platform_linux::windows::gnome::kListType) {
    (void)platform_linux::windows::gnome::parse_list(value);
  }
}

// What the records of a tree reply may hold: no more objects and properties than the shape
// takes, each key once and only in a type it asks, texts within the bounds and whole characters.
void check_records(const std::vector<platform_linux::dbus::TreeObject>& objects,
                   const platform_linux::dbus::TreeShape& shape) {
  namespace dbus = platform_linux::dbus;
  const dbus::Limits limits;
  auto text = [&](const std::string& value, std::size_t bound) {
    if (value.size() > bound) fuzz::fail("a text past its bound in a record");
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
      fuzz::fail("a record's text is no UTF-8");
  };
  if (objects.size() > shape.objects) fuzz::fail("more records than asked");
  for (const dbus::TreeObject& object : objects) {
    text(object.path, limits.path_bytes);
    if (object.path.empty() || object.path == shape.no_object) fuzz::fail("a record of no object");
    if (object.properties.size() > shape.properties) fuzz::fail("more properties than asked");
    std::vector<bool> seen(shape.keys.size(), false);
    for (const dbus::TreeProperty& property : object.properties) {
      if (property.key >= shape.keys.size() || seen[property.key])
        fuzz::fail("a property not asked, or twice");
      seen[property.key] = true;
      const std::vector<std::string>& types = shape.keys[property.key].types;
      auto asks = [&](const char* type) {
        return std::find(types.begin(), types.end(), type) != types.end();
      };
      const dbus::TreeValue& value = property.value;
      if (const auto* string = std::get_if<std::string>(&value)) {
        if (!asks("s")) fuzz::fail("a text where none was asked");
        text(*string, limits.string_bytes);
      } else if (std::holds_alternative<int32_t>(value) && !asks("i")) {
        fuzz::fail("a number where none was asked");
      } else if (std::holds_alternative<double>(value) && !asks("d")) {
        fuzz::fail("a double where none was asked");
      } else if (const auto* reference = std::get_if<dbus::ObjectRef>(&value)) {
        if (!asks("(so)")) fuzz::fail("a reference where none was asked");
        text(reference->name, limits.string_bytes);
        text(reference->path, limits.path_bytes);
      } else if (std::holds_alternative<dbus::Quad>(value) && !asks("(iiii)") && !asks("(uuuu)")) {
        fuzz::fail("four numbers where none were asked");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Input in(data, size);
  const Mode mode = static_cast<Mode>(in.ConsumeIntegralInRange<int>(0, 2));
  const std::vector<Fuzzed>& fuzzed = fuzzed_calls();
  const Fuzzed& asked_call = fuzzed[in.ConsumeIntegralInRange<std::size_t>(0, fuzzed.size() - 1)];
  const std::string& reply_type = asked_call.reply;
  const std::size_t call_count = in.ConsumeIntegralInRange<std::size_t>(1, 3);
  const std::size_t in_flight = in.ConsumeIntegralInRange<std::size_t>(1, 3);
  const bool bus = mode != Mode::peer_to_peer;
  const char* asked = mode == Mode::target ? kTarget : mode == Mode::daemon ? kDaemon : nullptr;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::fail("socketpair");
  // The authentication answer (the library sends AUTH EXTERNAL without its data, then empty
  // data, then BEGIN, all at once), then on a bus the daemon's reply to Hello (the first call,
  // serial 1), which names us.
  std::string out = "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\n";
  if (bus) {
    Writer hello(false);
    Writer body(false);
    body.text(kOurName);
    hello.byte('l');
    hello.byte(2);
    hello.byte(1);
    hello.byte(1);
    hello.word(body.bytes().size(), 4);
    hello.word(1, 4);
    const std::size_t fields_at = hello.bytes().size();
    hello.word(0, 4);
    const std::size_t fields_start = hello.bytes().size();
    hello.byte(5);
    hello.signature("u");
    hello.word(1, 4);
    hello.align(8);
    hello.byte(7);
    hello.signature("s");
    hello.text(kDaemon);
    hello.align(8);
    hello.byte(6);
    hello.signature("s");
    hello.text(kOurName);
    hello.align(8);
    hello.byte(8);
    hello.signature("g");
    hello.signature("s");
    const uint32_t fields_length = static_cast<uint32_t>(hello.bytes().size() - fields_start);
    hello.patch(fields_at, fields_length);
    hello.align(8);
    out += hello.bytes();
    out += body.bytes();
  }
  const std::size_t messages_at = out.size();
  // Our calls' serials: the library numbers them from 1, Hello first.
  std::vector<uint32_t> cookies;
  for (std::size_t i = 0; i < call_count; ++i)
    cookies.push_back(static_cast<uint32_t>(i + (bus ? 2 : 1)));
  while (in.remaining_bytes() > 0 && out.size() < kMaxWritten)
    message(out, in, reply_type, cookies, asked);
  if (out.size() > kMaxWritten) out.resize(kMaxWritten);

  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) fuzz::fail("a non-blocking peer");
  std::size_t written = 0;
  while (written < out.size()) {
    const ssize_t n = write(fds[1], out.data() + written, out.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // What was written is all the connection can read, and all the checks below look at.
  if (written < messages_at) fuzz::fail("the handshake did not fit the socket");
  out.resize(written);
  // The rest is the end of the stream: every wait of the connection ends when it is read.
  shutdown(fds[1], SHUT_WR);

  std::optional<Connection> connection = Connection::start(fds[0], bus, 2000);
  if (!connection) fuzz::fail("the connection did not start on a valid handshake");
  if (bus && connection->unique_name() != kOurName) fuzz::fail("unique name", out);

  // A tree reply is read into records, as the backend reads it: a few objects, and fewer
  // properties of each than are asked, so that both bounds are met.
  platform_linux::dbus::TreeShape shape;
  shape.connection = kTarget;
  shape.no_object = std::string(platform_linux::reply::kNullPath);
  for (const platform_linux::protocol::Property* property :
       platform_linux::protocol::kTreeProperties) {
    platform_linux::dbus::TreeKey key{platform_linux::protocol::tree_key(*property),
                                      {property->type}};
    if (property->tree_type != nullptr) key.types.emplace_back(property->tree_type);
    shape.keys.push_back(std::move(key));
  }
  shape.objects = 3;
  shape.properties = 5;
  const bool records = reply_type == platform_linux::dbus::kTreeType;
  std::vector<Targeted> calls(
      call_count, Targeted{"/org/a11y/atspi/accessible/root",
                           {asked_call.interface, asked_call.member, nullptr,
                            G_VARIANT_TYPE(reply_type.c_str()), records ? &shape : nullptr}});
  std::vector<Answer> answers =
      connection->calls(asked != nullptr ? asked : nullptr, asked, calls, 2000, in_flight);
  if (answers.size() != call_count) fuzz::fail("answers for every call");

  bool lost = false;
  const std::vector<Frame> frames = frames_of(out, messages_at, &lost);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& answer = answers[i];
    if (!answer.reply && !answer.tree) continue;
    GVariant* reply = answer.reply.get();
    if (records) {
      if (reply != nullptr) fuzz::fail("a value where records were asked");
      check_records(*answer.tree, shape);
    } else {
      if (answer.tree) fuzz::fail("records where a value was asked");
      if (reply_type != g_variant_get_type_string(reply))
        fuzz::fail("a reply of another type counted", g_variant_get_type_string(reply));
      if (!g_variant_is_normal_form(reply)) fuzz::fail("a reply not in normal form");
    }
    bool answered = lost;
    for (const Frame& frame : frames) {
      if (!frame.understood) {
        answered = true;
        continue;
      }
      if (frame.type != 2 || frame.reply_serial != cookies[i]) continue;
      if (asked != nullptr && frame.sender != std::string(asked)) continue;
      answered = true;
    }
    if (!answered)
      fuzz::fail("a reply counted that no message from the one asked, to this call, carried");
    if (reply != nullptr) parse(reply_type, reply);
  }
  close(fds[1]);
  return 0;
}
