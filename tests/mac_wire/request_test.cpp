/*
 * Pins down what decode_request takes from one line of input and what it refuses. An accepted line
 * is decoded into a Request variant, which the describe functions turn back into text so that a
 * table row can state the whole expected result as one string. A refused line has to yield an
 * empty result. The separate tests cover what a table states badly: nesting deep enough to exhaust
 * a stack, a very long text, and the wire spelling of each name.
 */
#include "src/mac_wire/request.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace mac_wire {
namespace {

// A readable, complete rendering of a decoded request, so tables can state what they expect.
std::string describe(const Operation& operation) {
  // get_if gives null when the variant holds another alternative, so falling through means the
  // operation is a SetString. A further alternative added to Operation would compile here but
  // throw std::bad_variant_access at the std::get below.
  if (const auto* action = std::get_if<Action>(&operation)) {
    return "action " + std::string(name_of(action->action));
  }
  const auto& set = std::get<SetString>(operation);
  // The brackets mark where the text starts and ends, so an empty text shows as "[]" and a
  // trailing space or control character cannot go unnoticed.
  return "set_string " + std::string(name_of(set.attribute)) + " [" + set.text + "]";
}

// Dispatches with std::visit on a local functor. It needs one overload for each alternative of
// Request, so a new member stops this test from compiling until it has a rendering of its own.
std::string describe(const Request& request) {
  struct Describe {
    std::string operator()(const HumanInput& r) const { return "human_input [" + r.request + "]"; }
    std::string operator()(const Snapshot& r) const { return "snapshot [" + r.request + "]"; }
    std::string operator()(const Inspect& r) const {
      return "inspect [" + r.request + "] [" + r.handle + "]";
    }
    std::string operator()(const Perform& r) const {
      // The nested operation goes through the Operation overload above. For example, id "r3",
      // handle "H" and a press come out as "perform [r3] [H] action AXPress".
      return "perform [" + r.request + "] [" + r.handle + "] " + describe(r.operation);
    }
    std::string operator()(const Close& r) const { return "close [" + r.request + "]"; }
  };
  return std::visit(Describe{}, request);
}

// One row: the exact bytes handed to the decoder, and the rendering expected back. Both are
// std::string because a row may contain a NUL, which a plain C string would cut short.
struct Accepted {
  std::string line;
  std::string decoded;
};

TEST(DecodeRequest, AcceptsBothFormsOfEveryMember) {
  const Accepted cases[] = {
      // The object form, as a controlling process writes it.
      {R"({"op":"snapshot","request":"r1"})"
       "\n",
       "snapshot [r1]"},
      {R"({"op":"inspect","request":"r2","handle":"H"})"
       "\n",
       "inspect [r2] [H]"},
      {R"({"op":"perform","request":"r3","handle":"H","operation":{"kind":"action","action":"AXPress"}})"
       "\n",
       "perform [r3] [H] action AXPress"},
      {R"({"op":"perform","request":"r4","handle":"H","operation":{"kind":"set_string","attribute":"AXValue","text":"hello"}})"
       "\n",
       "perform [r4] [H] set_string AXValue [hello]"},
      {R"({"op":"human_input","request":"r5"})"
       "\n",
       "human_input [r5]"},
      {R"({"op":"close","request":"r6"})"
       "\n",
       "close [r6]"},
      // Keys in any order, at both levels.
      {R"({"operation":{"text":"t","attribute":"AXSelectedText","kind":"set_string"},"handle":"H","request":"r","op":"perform"})",
       "perform [r] [H] set_string AXSelectedText [t]"},
      {R"({"request":"r","op":"close"})", "close [r]"},
      // The positional form.
      {R"(["human_input","r"])", "human_input [r]"},
      {R"(["snapshot","r"])", "snapshot [r]"},
      {R"(["inspect","r","H"])", "inspect [r] [H]"},
      {R"(["close","r"])", "close [r]"},
      {R"(["perform","r","H",["action","AXPress"]])", "perform [r] [H] action AXPress"},
      {R"(["perform","r","H",["set_string","AXValue","x"]])",
       "perform [r] [H] set_string AXValue [x]"},
      // Forms mixed across levels; the kind as its integer.
      {R"(["perform","r","H",{"kind":0,"action":"AXPress"}])", "perform [r] [H] action AXPress"},
      {R"({"op":"perform","request":"r","handle":"H","operation":[1,"AXValue",""]})",
       "perform [r] [H] set_string AXValue []"},
      {R"({"op":"perform","request":"r","handle":"H","operation":{"kind":1,"attribute":"AXValue","text":"t"}})",
       "perform [r] [H] set_string AXValue [t]"},
      // Names as one-key objects whose value is null or empty; the deepest valid nesting.
      {R"(["perform","r","H",["action",{"AXPress":null}]])", "perform [r] [H] action AXPress"},
      {R"(["perform","r","H",["action",{"AXPress":{}}]])", "perform [r] [H] action AXPress"},
      {R"(["perform","r","H",["set_string",{"AXValue":null},"t"]])",
       "perform [r] [H] set_string AXValue [t]"},
      {R"(["perform","r","H",["set_string",{"AXSelectedText":{ }},"t"]])",
       "perform [r] [H] set_string AXSelectedText [t]"},
      // Any string decodes as an id or a handle; the loop judges ids afterwards.
      {R"({"op":"close","request":""})", "close []"},
      {R"({"op":"inspect","request":"a b.c","handle":""})", "inspect [a b.c] []"},
      // Whitespace around and between tokens; CR LF.
      {" \t{ \"op\" : \"close\" ,\r\n\"request\" : \"r\" } \t\r\n", "close [r]"},
      {"[\"close\",\"r\"]\r\n", "close [r]"},
      // Escapes are resolved, in keys and values alike.
      {R"({"\u006fp":"close","request":"\u0041"})", "close [A]"},
      {R"({"op":"close","request":"\"\\\/\b\f\n\r\t"})", "close [\"\\/\b\f\n\r\t]"},
      {R"({"op":"close","request":"\u00e9\u00E9\u20ac"})", "close [\xc3\xa9\xc3\xa9\xe2\x82\xac]"},
      {R"({"op":"close","request":"\ud83d\ude00\uD83D\uDE00"})",
       "close [\xf0\x9f\x98\x80\xf0\x9f\x98\x80]"},
      {R"({"op":"close","request":"a\u0000b"})", std::string("close [a\0b]", 11)},
      {R"({"op":"close","request":"\u001f\u007f"})", "close [\x1f\x7f]"},
      // Raw UTF-8 up to the last code point, and DEL, pass unchanged.
      {"{\"op\":\"close\",\"request\":"
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f\"}",
       "close [\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f]"},
      {"{\"op\":\"close\",\"request\":\"\xee\x80\x80\xef\xbf\xbf\xed\x9f\xbf\"}",
       "close [\xee\x80\x80\xef\xbf\xbf\xed\x9f\xbf]"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_request(c.line);
    // A fatal assertion, because the next line dereferences the optional. The input line is
    // printed to tell which row failed.
    ASSERT_TRUE(decoded.has_value()) << c.line;
    // One string comparison covers which member was chosen and each of its fields, so the object
    // and positional forms of a request are held to the same result.
    EXPECT_EQ(describe(*decoded), c.decoded) << c.line;
  }
}

// Many rows are an accepted line with one thing changed, so the refusal can be put down to that
// change. When adding a row, keep the rest of the line valid, or it may be refused for a reason
// other than the one it is listed under.
TEST(DecodeRequest, RefusesEverythingOutsideTheSchema) {
  // This line is valid as it stands, so where it is combined with other bytes below, those added
  // bytes are the reason for the refusal.
  const std::string close_line = R"({"op":"close","request":"r"})";
  // The rows are std::string so that NUL bytes survive: "\0garbage" is given as 8 bytes and the
  // raw NUL inside an id as a line of 29 bytes. The two huge kinds are 2^64 + 1 and 2^32 + 1. Cut
  // down to 64 or 32 bits, both would become 1, the valid integer for set_string, so the decoder
  // has to notice the overflow. Kinds such as 1.0, 1e0 and -0 equal a valid integer in value but
  // are not written as one, and are refused for their spelling.
  const std::string cases[] = {
      // Not exactly one JSON text surrounded by space, tab, LF or CR.
      "",
      "\n",
      " \t\r\n",
      close_line + close_line + "\n",
      close_line + " " + close_line,
      close_line + "\n" + close_line + "\n",
      close_line + "x",
      close_line + ",",
      "\f" + close_line,
      close_line + "\v",
      "\xc2\xa0" + close_line,
      "\xef\xbb\xbf" + close_line,
      close_line + std::string(1, '\0'),
      close_line + std::string("\0garbage", 8),
      std::string(1, '\0') + close_line,
      "/*c*/" + close_line,
      close_line + "//c",
      close_line + "#",
      R"({"op":"close","request":"r",})",
      R"(["close","r",])",
      R"({'op':'close','request':'r'})",
      R"({op:"close",request:"r"})",
      R"({"op":"close","request":"r")",
      R"({"op":"close","request":"r"}})",
      R"({"op":"close""request":"r"})",
      R"({"op":"close",,"request":"r"})",
      R"({"op":"close";"request":"r"})",
      // Not an object or an array.
      R"("close")",
      "5",
      "null",
      "true",
      // The member's name.
      R"({"request":"r"})",
      R"({"op":"Snapshot","request":"r"})",
      R"({"op":"close ","request":"r"})",
      R"({"op":"","request":"r"})",
      R"({"op":4,"request":"r"})",
      R"({"op":1,"request":"r"})",
      R"({"op":null,"request":"r"})",
      R"({"op":["close"],"request":"r"})",
      R"({"op":{"close":null},"request":"r"})",
      R"([4,"r"])",
      R"([])",
      R"({})",
      // Keys twice, even with equal values, also when spelt with escapes.
      R"({"op":"close","op":"close","request":"r"})",
      R"({"op":"close","request":"r","request":"r"})",
      R"({"op":"close","request":"r","\u0072equest":"r"})",
      R"(["perform","r","H",{"kind":"action","kind":"action","action":"AXPress"}])",
      R"(["perform","r","H",{"kind":"action","action":"AXPress","action":"AXPress"}])",
      R"(["perform","r","H",["set_string",{"AXValue":null,"AXValue":null},"t"]])",
      // Missing, extra and foreign keys.
      R"({"op":"close"})",
      R"({"op":"snapshot","request":"r","handle":"H"})",
      R"({"op":"snapshot","request":"r","kind":"action"})",
      R"({"op":"close","request":"r","x":1})",
      R"({"op":"inspect","request":"r"})",
      R"({"op":"inspect","handle":"H"})",
      R"({"op":"inspect","request":"r","handle":"H","operation":["action","AXPress"]})",
      R"({"op":"perform","request":"r","handle":"H"})",
      R"({"op":"perform","request":"r","operation":["action","AXPress"]})",
      R"({"op":"close","Request":"r"})",
      "{\"\xc3\xa9\":1,\"op\":\"close\",\"request\":\"r\"}",
      // Positional form with the wrong number of elements.
      R"(["close"])",
      R"(["close","r","x"])",
      R"(["inspect","r"])",
      R"(["inspect","r","H","x"])",
      R"(["perform","r","H"])",
      R"(["perform","r","H",["action","AXPress"],"x"])",
      R"([["close","r"]])",
      // "request", "handle" and "text" must be strings.
      R"({"op":"close","request":5})",
      R"({"op":"close","request":null})",
      R"({"op":"close","request":true})",
      R"({"op":"close","request":["r"]})",
      R"({"op":"close","request":{"r":null}})",
      R"(["close",5])",
      R"({"op":"inspect","request":"r","handle":7})",
      R"(["inspect","r",null])",
      R"(["perform","r","H",["set_string","AXValue",5]])",
      R"(["perform","r","H",["set_string","AXValue",null]])",
      R"(["perform","r","H",["set_string","AXValue",["t"]]])",
      // The operation and its kind.
      R"(["perform","r","H","action"])",
      R"(["perform","r","H",null])",
      R"(["perform","r","H",0])",
      R"(["perform","r","H",{}])",
      R"(["perform","r","H",[]])",
      R"(["perform","r","H",{"action":"AXPress"}])",
      R"(["perform","r","H",{"kind":"Action","action":"AXPress"}])",
      R"(["perform","r","H",{"kind":"action","action":"AXPress","text":"t"}])",
      R"(["perform","r","H",{"kind":"action","action":"AXPress","op":"perform"}])",
      R"(["perform","r","H",{"kind":"set_string","attribute":"AXValue"}])",
      R"(["perform","r","H",{"kind":"set_string","text":"t"}])",
      R"(["perform","r","H",{"kind":2,"action":"AXPress"}])",
      R"(["perform","r","H",{"kind":"1","attribute":"AXValue","text":"t"}])",
      R"(["perform","r","H",{"kind":1.0,"attribute":"AXValue","text":"t"}])",
      R"(["perform","r","H",{"kind":1e0,"attribute":"AXValue","text":"t"}])",
      R"(["perform","r","H",{"kind":1E0,"attribute":"AXValue","text":"t"}])",
      R"(["perform","r","H",{"kind":-0,"action":"AXPress"}])",
      R"(["perform","r","H",{"kind":-0.0,"action":"AXPress"}])",
      R"(["perform","r","H",{"kind":0.0,"action":"AXPress"}])",
      R"(["perform","r","H",{"kind":0e0,"action":"AXPress"}])",
      R"(["perform","r","H",{"kind":-1,"action":"AXPress"}])",
      R"(["perform","r","H",{"kind":00,"action":"AXPress"}])",
      R"(["perform","r","H",{"kind":01,"attribute":"AXValue","text":"t"}])",
      R"(["perform","r","H",{"kind":+1,"attribute":"AXValue","text":"t"}])",
      R"(["perform","r","H",{"kind":18446744073709551617,"attribute":"AXValue","text":"t"}])",
      R"(["perform","r","H",{"kind":4294967297,"attribute":"AXValue","text":"t"}])",
      R"(["perform","r","H",{"kind":true,"attribute":"AXValue","text":"t"}])",
      R"(["perform","r","H",{"kind":null,"action":"AXPress"}])",
      R"(["perform","r","H",["action"]])",
      R"(["perform","r","H",["action","AXPress","AXPress"]])",
      R"(["perform","r","H",["set_string","AXValue"]])",
      R"(["perform","r","H",[2,"AXPress"]])",
      R"(["perform","r","H",["kind","AXPress"]])",
      // Press and StringAttribute names.
      R"(["perform","r","H",["action","axpress"]])",
      R"(["perform","r","H",["action","AXPress "]])",
      R"(["perform","r","H",["action","AXValue"]])",
      R"(["perform","r","H",["action",0]])",
      R"(["perform","r","H",["action",null]])",
      R"(["perform","r","H",["action",["AXPress"]]])",
      R"(["perform","r","H",["action",{}]])",
      R"(["perform","r","H",["action",{"AXPress":null,"AXValue":null}]])",
      R"(["perform","r","H",["action",{"AXPress":1}]])",
      R"(["perform","r","H",["action",{"AXPress":false}]])",
      R"(["perform","r","H",["action",{"AXPress":""}]])",
      R"(["perform","r","H",["action",{"AXPress":[]}]])",
      R"(["perform","r","H",["action",{"AXPress":{"a":null}}]])",
      R"(["perform","r","H",["action",{"axpress":null}]])",
      R"(["perform","r","H",["set_string","axvalue","t"]])",
      R"(["perform","r","H",["set_string","AXPress","t"]])",
      R"(["perform","r","H",["set_string","AXTitle","t"]])",
      R"(["perform","r","H",["set_string",{"AXValue":{}}, "t", "u"]])",
      R"(["perform","r","H",["set_string",{"axvalue":null},"t"]])",
      R"(["perform","r","H",["set_string",1,"t"]])",
      // Strings: surrogate escapes must pair up.
      R"({"op":"close","request":"\ud800"})",
      R"({"op":"close","request":"\udbff"})",
      R"({"op":"close","request":"\udc00"})",
      R"({"op":"close","request":"\ud800\u0041"})",
      R"({"op":"close","request":"\ud800\ud800"})",
      R"({"op":"close","request":"\udc00\ud800"})",
      R"({"op":"close","request":"\ud800x"})",
      R"({"op":"close","request":"\ud800\\udc00"})",
      // Strings: escapes outside the eight and the \u form.
      R"({"op":"close","request":"\a"})",
      R"({"op":"close","request":"\x41"})",
      R"({"op":"close","request":"\U0041"})",
      R"({"op":"close","request":"\u041"})",
      R"({"op":"close","request":"\u00g1"})",
      R"({"op":"close","request":"\'"})",
      R"({"op":"close","request":"\0"})",
      R"({"op":"close","request":"\)",
      // Strings: raw control characters.
      "{\"op\":\"close\",\"request\":\"a\x01\"}",
      "{\"op\":\"close\",\"request\":\"a\tb\"}",
      "{\"op\":\"close\",\"request\":\"a\nb\"}",
      "{\"op\":\"close\",\"request\":\"a\rb\"}",
      "{\"op\":\"close\",\"request\":\"a\x1f\"}",
      std::string("{\"op\":\"close\",\"request\":\"a\0\"}", 29),
      // Strings: raw bytes that are not UTF-8 (stray, overlong, surrogate, too large, cut).
      "{\"op\":\"close\",\"request\":\"\x80\"}",
      "{\"op\":\"close\",\"request\":\"\xbf\"}",
      "{\"op\":\"close\",\"request\":\"\xff\"}",
      "{\"op\":\"close\",\"request\":\"\xfe\"}",
      "{\"op\":\"close\",\"request\":\"\xc0\x80\"}",
      "{\"op\":\"close\",\"request\":\"\xc1\xbf\"}",
      "{\"op\":\"close\",\"request\":\"\xe0\x80\xaf\"}",
      "{\"op\":\"close\",\"request\":\"\xe0\x9f\xbf\"}",
      "{\"op\":\"close\",\"request\":\"\xf0\x8f\xbf\xbf\"}",
      "{\"op\":\"close\",\"request\":\"\xed\xa0\x80\"}",
      "{\"op\":\"close\",\"request\":\"\xed\xbf\xbf\"}",
      "{\"op\":\"close\",\"request\":\"\xed\xa0\xbd\xed\xb8\x80\"}",
      "{\"op\":\"close\",\"request\":\"\xf4\x90\x80\x80\"}",
      "{\"op\":\"close\",\"request\":\"\xf5\x80\x80\x80\"}",
      "{\"op\":\"close\",\"request\":\"\xf8\x88\x80\x80\x80\"}",
      "{\"op\":\"close\",\"request\":\"\xc3\"}",
      "{\"op\":\"close\",\"request\":\"\xe2\x82\"}",
      "{\"op\":\"close\",\"request\":\"\xf0\x9f\x98\"}",
      "{\"op\":\"close\",\"request\":\"\xc3\x28\"}",
      // Raw non-ASCII outside strings.
      "{\"op\":\"close\",\"request\":\"r\"}\xc3\xa9",
      "{\"op\"\xc2\xa0:\"close\",\"request\":\"r\"}",
      // Bare words other than true, false and null.
      R"({"op":"close","request":"r","x":True})",
      R"(["close","r",nul])",
      R"(["close",undefined])",
      R"(["close",NaN])",
  };
  for (const auto& line : cases) {
    // PrintToString escapes control bytes and NULs, so a failing row can be identified even when
    // it is not printable text.
    EXPECT_FALSE(decode_request(line).has_value()) << testing::PrintToString(line);
  }
}

// Nesting far deeper than any request must be refused without exhausting the stack.
TEST(DecodeRequest, RefusesDeepNestingWithoutRecursion) {
  // Large enough that a parser using one stack frame per level would fail: at only 64 bytes a
  // frame, 200000 levels need 12.8 MB of stack.
  const std::size_t depth = 200000;
  // The brackets balance, so this is well-formed JSON and cannot be turned down as a syntax error
  // at its end.
  EXPECT_FALSE(decode_request(std::string(depth, '[') + std::string(depth, ']')));
  std::string objects;
  // Builds {"a":{"a":... with a null in the middle and a matching brace for each level, which
  // takes the same depth through objects instead of arrays.
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "null";
  objects += std::string(depth, '}');
  EXPECT_FALSE(decode_request(objects));
  // Exactly one level more than the accepted {"AXValue":{}}. It marks the boundary from the
  // outside: the value of a one-key name object may be empty, but may not hold anything.
  EXPECT_FALSE(
      decode_request("[\"perform\",\"r\",\"H\",[\"set_string\",{\"AXValue\":{\"x\":{}}},\"t\"]]"));
  // The same boundary with arrays. An array is no valid value for a name at any depth, nested or
  // not.
  EXPECT_FALSE(decode_request("[\"perform\",\"r\",\"H\",[\"action\",{\"AXPress\":[[]]}]]"));
  // Nothing is ever closed here, so the refusal must also work while all the levels are still
  // open.
  EXPECT_FALSE(decode_request(std::string(depth, '[')));
}

TEST(DecodeRequest, KeepsLongTextsWhole) {
  // With the 44 bytes before the text and the 4 after it, the line is 16048 bytes long. That is
  // near the 16384-byte limit the serving loop puts on a line but still under it, so a text of
  // this size can really arrive.
  const std::string text(16000, 'x');
  const auto decoded =
      decode_request(R"(["perform","r","H",["set_string","AXValue",")" + text + "\"]]\n");
  // Must stay fatal: the std::get calls below read through the optional.
  ASSERT_TRUE(decoded.has_value());
  // A reference into `decoded`, which therefore has to outlive it. std::get throws if the line was
  // decoded as another member.
  const auto& perform = std::get<Perform>(*decoded);
  // Compares the content as well as the length, so a text that was cut, or joined wrongly from
  // pieces, would show.
  EXPECT_EQ(std::get<SetString>(perform.operation).text, text);
}

// These are the spellings the tables above expect in requests. Checking them here without decoding
// anything tells a wrong name apart from a parsing fault, since describe also prints its names
// through name_of.
TEST(RequestNames, AreTheAccessibilityNames) {
  EXPECT_EQ(name_of(Press::ax_press), "AXPress");
  EXPECT_EQ(name_of(StringAttribute::ax_value), "AXValue");
  EXPECT_EQ(name_of(StringAttribute::ax_selected_text), "AXSelectedText");
}

}  // namespace
}  // namespace mac_wire
