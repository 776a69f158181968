#include "src/mac_wire/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "unicode/utf.h"

namespace mac_wire {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Bytes written as they are: printable ASCII other than the quotation mark and the backslash.
bool is_plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text needs no escape: copy each plain run at once.
    std::size_t run = i;
    while (run < text.size() && is_plain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Strings are UTF-8 by contract; a byte that breaks it would make the line unreadable, so
      // it is written as U+FFFD instead of being passed through.
      if (std::optional<unicode::Decoded> next = unicode::decode_utf8(text, i)) {
        out.append(text.substr(i, next->length));
        i += next->length;
      } else {
        unicode::append_utf8(out, unicode::kReplacement);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:  // the other control characters
        out.append("\\u00");
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0x0F]);
    }
    ++i;
  }
  out.push_back('"');
}

template <typename Integer>
void write_integer(Integer value, std::string& out) {
  std::array<char, 24> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), end);
}

void write_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    // Not representable in JSON; null keeps the line valid.
    out.append("null");
    return;
  }
  // Scientific form without a precision gives the shortest digits that read back as the same
  // double: "-d.ddde±xx". The layout is then ours.
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::scientific);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

  std::size_t pos = 0;
  const bool negative = text[pos] == '-';
  if (negative) ++pos;
  // At most 17 significant digits; kept on the stack.
  std::array<char, 32> digit_buffer{};
  std::size_t digit_length = 0;
  while (pos < text.size() && text[pos] != 'e') {
    if (text[pos] != '.') digit_buffer[digit_length++] = text[pos];
    ++pos;
  }
  const std::string_view digits(digit_buffer.data(), digit_length);
  int exponent = 0;
  std::from_chars(text.data() + pos + 1 + (text[pos + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);

  if (negative) out.push_back('-');
  const auto digit_count = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    } else if (digit_count <= exponent + 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exponent + 1 - digit_count), '0');
      out.append(".0");
    } else {
      const auto integer_digits = static_cast<std::size_t>(exponent + 1);
      out.append(digits.substr(0, integer_digits));
      out.push_back('.');
      out.append(digits.substr(integer_digits));
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  write_integer(exponent < 0 ? -exponent : exponent, out);
}

}  // namespace

void write_json(const Json& value, std::string& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          write_integer(v, out);
        } else if constexpr (std::is_same_v<T, double>) {
          write_double(v, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_string(v, out);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out.push_back('[');
          bool first = true;
          for (const Json& element : v) {
            if (!first) out.push_back(',');
            first = false;
            write_json(element, out);
          }
          out.push_back(']');
        } else {
          static_assert(std::is_same_v<T, JsonObject>);
          // The map already iterates in byte order of its keys.
          out.push_back('{');
          bool first = true;
          for (const auto& [key, member] : v) {
            if (!first) out.push_back(',');
            first = false;
            write_string(key, out);
            out.push_back(':');
            write_json(member, out);
          }
          out.push_back('}');
        }
      },
      value.value());
}

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace mac_wire
