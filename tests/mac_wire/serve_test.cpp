/*
 * Runs the serving loop against memory instead of real streams and checks the conversation it
 * holds. Bytes come from a MemorySource or EndlessSource, the loop calls a RecordingPlatform whose
 * answers the test sets beforehand, and the responses gather in a MemorySink, which keeps flushed
 * pieces apart from bytes still pending. The platform also notes how many pieces the sink held at
 * each call, which ties the order of calls to the order of answers. The tests cover responses,
 * error codes, line framing, the conditions that end the loop, and request ids.
 */
#include "src/mac_wire/serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "src/mac_wire/memory_io.h"

namespace mac_wire {
namespace {

// A line that never ends: counts how many of its bytes were taken.
class EndlessSource : public ByteSource {
 public:
  // The prefix is handed out before the endless blanks, so a test can have complete lines served
  // first and only then start the line that never ends.
  explicit EndlessSource(std::string prefix = {}) : prefix_(std::move(prefix)) {}
  // Fills the whole buffer each time and reports data, never an end or a failure. The loop under
  // test must therefore stop by its own limit, or the test hangs.
  ReadResult read(std::span<char> buffer) override {
    // Kept as a maximum over the reads, so one oversized buffer is caught even if later ones are
    // small.
    largest_request = std::max(largest_request, buffer.size());
    for (char& c : buffer) {
      // `delivered` is both the running total and the position in the prefix. Once past the prefix
      // there are only spaces, with no line feed to finish the line.
      c = delivered < prefix_.size() ? prefix_[delivered] : ' ';
      ++delivered;
    }
    return {ReadResult::Status::data, buffer.size()};
  }
  std::size_t delivered = 0;
  std::size_t largest_request = 0;

 private:
  std::string prefix_;
};

// Serves from memory and checks that the loop never asked the source for no bytes.
void serve_memory(Platform& platform, MemorySource& source, MemorySink& sink) {
  serve(platform, source, sink);
  // An empty buffer would make a result of zero bytes ambiguous, so the loop must leave room
  // before each read.
  EXPECT_EQ(source.empty_reads(), 0u) << "a read of no bytes";
}

// Records every call, with how many responses had been flushed when it came, and answers what
// the test chose.
class RecordingPlatform : public Platform {
 public:
  // Keeps only a reference, so the sink must be created before the platform and outlive it. It
  // must also be the sink passed to serve, or the recorded counts mean nothing.
  explicit RecordingPlatform(const MemorySink& sink) : sink_(sink) {}

  // Returns plain Json where the other calls return an Answer, so this one has no way to report an
  // error code.
  Json human_input() override {
    record("human_input");
    return human_input_answer;
  }
  Answer snapshot() override {
    record("snapshot");
    return snapshot_answer;
  }
  Answer inspect(const std::string& handle) override {
    record("inspect " + handle);
    return inspect_answer;
  }
  // The operation is flattened into the recorded text, so a test can compare the handle, the kind,
  // the name and the text as one string.
  Answer perform(const std::string& handle, Operation operation) override {
    std::string what = "perform " + handle;
    if (const auto* set = std::get_if<SetString>(&operation)) {
      what += " set_string " + std::string(name_of(set->attribute)) + " " + set->text;
    } else {
      what += " action " + std::string(name_of(std::get<Action>(operation).action));
    }
    record(what);
    return perform_answer;
  }

  struct Call {
    std::string what;
    // The number of flushed pieces when the call came. With one piece per response, call i should
    // find exactly i of them.
    std::size_t responses_before;
  };
  std::vector<Call> calls;
  Json human_input_answer = Json(JsonObject{{"last_input_ms", 1700000000000}});
  // kSnapshotAnswer below spells out this default, so the two have to be changed together.
  Answer snapshot_answer = Json(JsonObject{{"nodes", JsonArray{}}});
  Answer inspect_answer = Json(JsonObject{{"role", "AXButton"}});
  Answer perform_answer = Json(JsonObject{{"outcome", "dispatched"}});

 private:
  // The count is taken before the answer is returned, so it cannot include the response to this
  // same call.
  void record(std::string what) { calls.push_back({std::move(what), sink_.pieces().size()}); }
  const MemorySink& sink_;
};

class Serve : public testing::Test {
 protected:
  // Serves `input` and gives the output as one text.
  std::string run(const std::string& input) {
    MemorySource source(input);
    // Picks the ByteSource overload below, which also checks that nothing was left unflushed.
    std::string output = run(source);
    EXPECT_EQ(source.empty_reads(), 0u) << "a read of no bytes";
    return output;
  }
  std::string run(ByteSource& source) {
    // The platform and sink belong to the fixture, so recorded calls add up over several runs in
    // one test. Tests that try many inputs create a fresh pair for each instead.
    serve(platform, source, sink);
    EXPECT_TRUE(sink.pending().empty()) << "bytes written but never flushed";
    return sink.text();
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> whats;
    for (const auto& call : platform.calls) whats.push_back(call.what);
    return whats;
  }

  // Declared before the platform on purpose: members are built in this order, and the platform
  // binds a reference to the sink.
  MemorySink sink;
  RecordingPlatform platform{sink};
};

// 32 bytes with its line feed. The tests put it before and after other input as a probe: each one
// that is served leaves exactly one kSnapshotAnswer.
const std::string kSnapshot = "{\"op\":\"snapshot\",\"request\":\"s\"}\n";
const std::string kSnapshotAnswer = "{\"ok\":true,\"request\":\"s\",\"result\":{\"nodes\":[]}}\n";

TEST_F(Serve, AnswersEachMemberInOrderOneFlushPerResponse) {
  const std::string input =
      "{\"op\":\"human_input\",\"request\":\"h1\"}\n"
      "[\"snapshot\",\"s-2\"]\n"
      "{\"handle\":\"H3\",\"op\":\"inspect\",\"request\":\"i_3\"}\n"
      "[\"perform\",\"p4\",\"H4\",[\"action\",\"AXPress\"]]\n"
      "[\"perform\",\"p5\",\"H5\",{\"kind\":1,\"attribute\":\"AXSelectedText\",\"text\":\"t\"}]\n"
      "{\"op\":\"close\",\"request\":\"c6\"}\n";
  run(input);
  // Compares pieces instead of the joined text, so two responses sharing a flush, or one response
  // split over two, would fail.
  EXPECT_EQ(sink.pieces(),
            (std::vector<std::string>{
                "{\"ok\":true,\"request\":\"h1\",\"result\":{\"last_input_ms\":"
                "1700000000000}}\n",
                "{\"ok\":true,\"request\":\"s-2\",\"result\":{\"nodes\":[]}}\n",
                "{\"ok\":true,\"request\":\"i_3\",\"result\":{\"role\":\"AXButton\"}}\n",
                "{\"ok\":true,\"request\":\"p4\",\"result\":{\"outcome\":\"dispatched\"}}\n",
                "{\"ok\":true,\"request\":\"p5\",\"result\":{\"outcome\":\"dispatched\"}}\n",
                "{\"ok\":true,\"request\":\"c6\",\"result\":{}}\n",
            }));
  // Five calls for six requests, because close is answered by the loop without asking the
  // platform. The size is checked fatally before the calls are looked at one by one.
  ASSERT_EQ(platform.calls.size(), 5u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"human_input", "snapshot", "inspect H3",
                                               "perform H4 action AXPress",
                                               "perform H5 set_string AXSelectedText t"}));
  // Each request reached the platform only after the answer before it had been flushed.
  for (std::size_t i = 0; i < platform.calls.size(); ++i) {
    EXPECT_EQ(platform.calls[i].responses_before, i);
  }
}

TEST_F(Serve, AnswersErrorCodesAndGoesOn) {
  struct Case {
    ErrorCode code;
    const char* text;
  };
  const Case cases[] = {
      {ErrorCode::permission_required, "computer_permission_required"},
      {ErrorCode::window_not_found, "computer_window_not_found"},
      {ErrorCode::observation_stale, "computer_observation_stale"},
      {ErrorCode::capability_missing, "computer_capability_missing"},
      {ErrorCode::action_invalid, "computer_action_invalid"},
  };
  for (const auto& c : cases) {
    MemorySink out;
    RecordingPlatform failing(out);
    failing.snapshot_answer = c.code;
    failing.perform_answer = c.code;
    // The human_input request comes last and cannot fail, so its normal answer proves that the
    // loop went on after two errors.
    MemorySource source(kSnapshot + "[\"perform\",\"p\",\"H\",[\"action\",\"AXPress\"]]\n" +
                        "{\"op\":\"human_input\",\"request\":\"h\"}\n");
    serve_memory(failing, source, out);
    // Keys are written in sorted order, so "code" comes before "ok" and "request". A failure
    // carries a code where a success carries a result.
    const std::string failure = std::string("{\"code\":\"") + c.text + "\",\"ok\":false,";
    EXPECT_EQ(out.pieces(), (std::vector<std::string>{
                                failure + "\"request\":\"s\"}\n",
                                failure + "\"request\":\"p\"}\n",
                                "{\"ok\":true,\"request\":\"h\",\"result\":{\"last_input_ms\":"
                                "1700000000000}}\n",
                            }))
        << c.text;
  }
}

TEST_F(Serve, WritesResultsWithSortedKeysAndWireNumbers) {
  JsonObject node;
  node.emplace("value", 17.0);
  // Chosen for how numbers are printed: 1e21 gains a plus sign, 1e-7 keeps its exponent and -0.0
  // keeps its sign. In the same way 17.0 above keeps its fraction instead of turning into 17.
  node.emplace("bounds", JsonObject{{"y", 1e-7}, {"x", 0.5}, {"w", 1e21}, {"h", -0.0}});
  node.emplace("children", JsonArray{Json("b"), Json("a")});
  // An upper-case R sorts before the lower-case keys, which shows that the order is by byte value.
  // The array "b", "a" above must not be sorted at all.
  node.emplace("Role", "AX\"Button\"\n");
  platform.inspect_answer = Json(JsonObject{{"node", node}, {"alpha", nullptr}});
  EXPECT_EQ(run("[\"inspect\",\"r\",\"H\"]\n"),
            "{\"ok\":true,\"request\":\"r\",\"result\":{\"alpha\":null,\"node\":{\"Role\":"
            "\"AX\\\"Button\\\"\\n\",\"bounds\":{\"h\":-0.0,\"w\":1e+21,\"x\":0.5,\"y\":1e-7},"
            "\"children\":[\"b\",\"a\"],\"value\":17.0}}}\n");
}

TEST_F(Serve, CloseAnswersThenEndsWithoutReadingOn) {
  // The two requests after close are valid, so their missing answers show that close ended the
  // loop and not a bad line.
  const std::string input = "{\"request\":\"c\",\"op\":\"close\"}\n" + kSnapshot +
                            "[\"inspect\",\"r\",\"H\"]\n" + "not json at all\n";
  EXPECT_EQ(run(input), "{\"ok\":true,\"request\":\"c\",\"result\":{}}\n");
  EXPECT_TRUE(platform.calls.empty());
}

struct Ending {
  const char* why;
  std::string input;
  // When set, no further request is appended. Appending one would supply the line feed whose
  // absence the row is about, and join two texts on one line.
  bool last = false;  // the line is the end of the input
};

// Every line that is not served ends the loop at once, silently, and nothing after it is served.
TEST_F(Serve, EndsSilentlyOnLinesItWillNotServe) {
  // As long as an id may be, so the "b" appended in the table makes it 65 bytes and exactly one
  // too many.
  const std::string valid_64(64, 'a');
  const Ending cases[] = {
      {"empty line", "\n"},
      {"whitespace line", " \t\r\n"},
      {"undecodable", "{\"op\":\"snapshot\"}\n"},
      {"two texts on a line", "[\"snapshot\",\"a\"][\"snapshot\",\"b\"]\n"},
      {"empty id", "{\"op\":\"snapshot\",\"request\":\"\"}\n"},
      {"65-byte id", "{\"op\":\"snapshot\",\"request\":\"" + valid_64 + "b\"}\n"},
      {"id with a dot", "{\"op\":\"snapshot\",\"request\":\"a.b\"}\n"},
      {"id with a space", "{\"op\":\"snapshot\",\"request\":\"a b\"}\n"},
      {"id with a non-ASCII letter", "{\"op\":\"snapshot\",\"request\":\"\xc3\xa9\"}\n"},
      {"id with an escaped non-ASCII letter", "{\"op\":\"snapshot\",\"request\":\"\\u00e9\"}\n"},
      {"id with an escaped NUL", "{\"op\":\"snapshot\",\"request\":\"a\\u0000\"}\n"},
      {"id with a slash", "{\"op\":\"snapshot\",\"request\":\"a/b\"}\n"},
      {"id with a plus", "{\"op\":\"snapshot\",\"request\":\"a+b\"}\n"},
      {"close with invalid id", "{\"op\":\"close\",\"request\":\"a:b\"}\n"},
      {"last line without line feed", "{\"op\":\"snapshot\",\"request\":\"s\"}", true},
      {"last line ending in CR", "{\"op\":\"snapshot\",\"request\":\"s\"}\r", true},
  };
  for (const auto& c : cases) {
    MemorySink out;
    RecordingPlatform quiet(out);
    // A good request before the bad line shows that the loop was working, and one after it would
    // be answered if the loop carried on.
    MemorySource source(kSnapshot + c.input + (c.last ? "" : kSnapshot));
    serve_memory(quiet, source, out);
    EXPECT_EQ(out.pieces(), std::vector<std::string>{kSnapshotAnswer}) << c.why;
    EXPECT_TRUE(out.pending().empty()) << c.why;
    // The single call is the leading snapshot, so the refused line did not reach the platform even
    // where it decoded well and only its id was invalid.
    EXPECT_EQ(quiet.calls.size(), 1u) << c.why;
  }
}

TEST_F(Serve, ServesValidIdsAsDecoded) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Makes the first row do double duty: it holds each allowed character once and is also an id of
  // the greatest length.
  ASSERT_EQ(alphabet.size(), 64u);
  struct Case {
    std::string written;
    std::string answered;
  };
  const Case cases[] = {
      {alphabet, alphabet}, {"a", "a"}, {"-", "-"}, {"\\u0041", "A"}, {"\\u005f\\u002D9", "_-9"},
  };
  for (const auto& c : cases) {
    MemorySink out;
    RecordingPlatform quiet(out);
    MemorySource source("{\"op\":\"close\",\"request\":\"" + c.written + "\"}\n");
    serve_memory(quiet, source, out);
    EXPECT_EQ(out.pieces(), std::vector<std::string>{"{\"ok\":true,\"request\":\"" + c.answered +
                                                     "\",\"result\":{}}\n"})
        << c.written;
  }
}

TEST_F(Serve, FramesLinesOfAtMostTheLimit) {
  const std::string request = "{\"op\":\"snapshot\",\"request\":\"s\"}";
  // `total` includes the line feed. The request is 31 bytes, so a total of 16384 gets 16352
  // spaces. A total below 32 would make the unsigned subtraction wrap round.
  const auto padded = [&](std::size_t total) {
    return request + std::string(total - request.size() - 1, ' ') + "\n";
  };
  ASSERT_EQ(padded(MAX_LINE_BYTES).size(), 16384u);

  // Two full-length lines in a row, so room used by the first must be available again for the
  // second.
  EXPECT_EQ(run(padded(MAX_LINE_BYTES) + padded(MAX_LINE_BYTES)),
            kSnapshotAnswer + kSnapshotAnswer);

  // One and two bytes over the limit, then a line of 49152 bytes that no buffer of about one line
  // could hold.
  for (const std::size_t total : {MAX_LINE_BYTES + 1, MAX_LINE_BYTES + 2, 3 * MAX_LINE_BYTES}) {
    MemorySink out;
    RecordingPlatform quiet(out);
    MemorySource source(kSnapshot + padded(total) + kSnapshot);
    serve_memory(quiet, source, out);
    EXPECT_EQ(out.pieces(), std::vector<std::string>{kSnapshotAnswer}) << total;
    EXPECT_EQ(quiet.calls.size(), 1u) << total;
  }
}

TEST_F(Serve, TreatsCarriageReturnLineFeedLikeLineFeed) {
  EXPECT_EQ(run("{\"op\":\"snapshot\",\"request\":\"s\"}\r\n[\"snapshot\",\"s\"]\r\n"),
            kSnapshotAnswer + kSnapshotAnswer);
}

TEST_F(Serve, EndsAtEndOfInputOrOnAReadFailure) {
  EXPECT_EQ(run(""), "");
  EXPECT_TRUE(platform.calls.empty());

  MemorySink out;
  RecordingPlatform quiet(out);
  // The chunk of 1 << 20 bytes is far larger than the input, so the failure, not the chunking, is
  // what cuts off the second line. That incomplete line gets no answer.
  MemorySource failing(kSnapshot + "[\"snaps", 1 << 20, false, /*fail_at_end=*/true);
  serve_memory(quiet, failing, out);
  EXPECT_EQ(out.pieces(), std::vector<std::string>{kSnapshotAnswer});
}

// However the input arrives, byte by byte or with interruptions before every read, the
// conversation is the same.
TEST_F(Serve, ReassemblesLinesFromSmallInterruptedReads) {
  const std::string input = kSnapshot + "[\"inspect\",\"i\",\"H\"]\r\n" +
                            "{\"op\":\"close\",\"request\":\"c\"}\n" + kSnapshot;
  const std::string expected =
      kSnapshotAnswer + "{\"ok\":true,\"request\":\"i\",\"result\":{\"role\":\"AXButton\"}}\n" +
      "{\"ok\":true,\"request\":\"c\",\"result\":{}}\n";
  // The small chunks split each line across reads. At 64 bytes one read can hold the first two
  // lines, 32 and 21 bytes long, together with the start of the close request, so leftover bytes
  // must be kept for the next line.
  for (const std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
    for (const bool interrupt : {false, true}) {
      MemorySink out;
      RecordingPlatform quiet(out);
      MemorySource source(input, chunk, interrupt);
      serve_memory(quiet, source, out);
      std::string all;
      for (const auto& piece : out.pieces()) all += piece;
      EXPECT_EQ(all, expected) << chunk << " " << interrupt;
      // Three answers for four requests, because the last snapshot follows the close.
      EXPECT_EQ(out.pieces().size(), 3u);
    }
  }
}

// An endless line is not held, nor read, beyond the read limit.
TEST_F(Serve, ReadsNoMoreThanTheLimitOfAnEndlessLine) {
  EndlessSource endless;
  EXPECT_EQ(run(endless), "");
  EXPECT_LE(endless.delivered, READ_LIMIT);
  EXPECT_LE(endless.largest_request, READ_LIMIT);

  // After served lines too: what was read ahead counts against the line it belongs to.
  MemorySink out;
  RecordingPlatform quiet(out);
  EndlessSource after(kSnapshot + kSnapshot);
  // Calls serve directly, because serve_memory takes a MemorySource and asks it for a count that
  // this source does not keep.
  serve(quiet, after, out);
  EXPECT_EQ(out.pieces(), (std::vector<std::string>{kSnapshotAnswer, kSnapshotAnswer}));
  // The two served lines account for 64 bytes. What remains may not exceed the limit for a single
  // line.
  EXPECT_LE(after.delivered, 2 * kSnapshot.size() + READ_LIMIT);
}

TEST_F(Serve, EndsOnAFailedWriteOrFlush) {
  const std::string input = kSnapshot + "[\"snapshot\",\"t\"]\n" + "[\"snapshot\",\"u\"]\n";
  {
    MemorySink out;
    // The first response goes out whole and the second write fails. The platform has been asked by
    // then, hence two calls but only one piece.
    out.fail_write(2);
    RecordingPlatform quiet(out);
    MemorySource source(input);
    serve_memory(quiet, source, out);
    EXPECT_EQ(out.pieces(), std::vector<std::string>{kSnapshotAnswer});
    EXPECT_EQ(quiet.calls.size(), 2u);  // the third request is never served
  }
  {
    MemorySink out;
    // Here the write succeeds and the flush after it fails, so nothing counts as delivered
    // although the platform was called once.
    out.fail_flush(1);
    RecordingPlatform quiet(out);
    MemorySource source(input);
    serve_memory(quiet, source, out);
    EXPECT_TRUE(out.pieces().empty());
    EXPECT_EQ(quiet.calls.size(), 1u);
  }
}

TEST(RequestId, AcceptsOnlyTheAlphabetUpToTheLimit) {
  EXPECT_TRUE(valid_request_id(std::string(MAX_REQUEST_ID_BYTES, 'Z')));
  EXPECT_FALSE(valid_request_id(std::string(MAX_REQUEST_ID_BYTES + 1, 'Z')));
  EXPECT_FALSE(valid_request_id(""));
  // Tries each possible byte as a one-character id. The counter is an int from 0 to 255 because
  // isalnum is undefined for negative values, which a signed char could produce.
  for (int c = 0; c < 256; ++c) {
    const bool allowed = std::isalnum(c) != 0 || c == '-' || c == '_';
    const std::string id(1, static_cast<char>(c));
    // isalnum depends on the locale and may accept letters above ASCII, so the comparison with
    // 0x80 keeps the expectation to plain ASCII.
    EXPECT_EQ(valid_request_id(id), allowed && c < 0x80) << c;
  }
}

}  // namespace
}  // namespace mac_wire
