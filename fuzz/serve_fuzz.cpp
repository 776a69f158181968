// The whole service loop over a Platform that records its calls and echoes what it was given
// back in its answers: on any input, every answer is one valid, compact, sorted JSON line, there
// is exactly one per call (and one for a close), and nothing is answered after a close.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/check.h"
#include "src/mac_wire/json.h"
#include "src/mac_wire/platform.h"
#include "src/mac_wire/serve.h"

namespace {

using mac_wire::Answer;
using mac_wire::Json;
using mac_wire::JsonArray;
using mac_wire::JsonObject;

class Recording final : public mac_wire::Platform {
 public:
  std::size_t calls = 0;

  Json human_input() override {
    ++calls;
    return JsonObject{{"last_input_ms", calls % 2 == 0 ? Json(1797633400613.5) : Json(nullptr)}};
  }
  Answer snapshot() override {
    ++calls;
    if (calls % 3 == 0) return mac_wire::ErrorCode::window_not_found;
    return JsonObject{{"nodes", JsonArray{}}, {"pid", 42}, {"window", "7"}};
  }
  Answer inspect(const std::string& handle) override {
    ++calls;
    if (calls % 2 == 0) return mac_wire::ErrorCode::observation_stale;
    // The client's own text, whatever it decoded to, goes back out.
    return JsonObject{{"node", JsonObject{{"handle", handle}, {"zeta", -0.0}, {"Alpha", 1e21}}}};
  }
  Answer perform(const std::string& handle, mac_wire::Operation operation) override {
    ++calls;
    std::string text;
    if (auto* set = std::get_if<mac_wire::SetString>(&operation)) text = std::move(set->text);
    return JsonObject{{"outcome", "dispatched"}, {"echo", JsonArray{Json(handle), Json(text)}}};
  }
};

// Hands the input out in pieces whose sizes come from the input's first byte.
class Chunked final : public mac_wire::ByteSource {
 public:
  Chunked(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  mac_wire::ReadResult read(std::span<char> buffer) override {
    if (buffer.empty()) fuzz::fail("a read of no bytes");
    if (at_ == bytes_.size()) return {mac_wire::ReadResult::Status::end, 0};
    if (interrupt_ = !interrupt_; interrupt_ && chunk_ % 5 == 0) {
      return {mac_wire::ReadResult::Status::interrupted, 0};
    }
    const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return {mac_wire::ReadResult::Status::data, n};
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  bool interrupt_ = false;
};

class Collecting final : public mac_wire::ByteSink {
 public:
  std::string flushed;
  std::string pending;
  std::size_t flushes = 0;
  bool write(std::string_view bytes) override {
    pending.append(bytes);
    return true;
  }
  bool flush() override {
    if (pending.empty() || pending.back() != '\n') fail_line("a flush that ends no line");
    flushed += pending;
    pending.clear();
    ++flushes;
    return true;
  }

 private:
  [[noreturn]] void fail_line(const char* what) { fuzz::fail(what, pending); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64 * (data[0] >= 128 ? 300 : 1);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Recording platform;
  Chunked source(input, chunk);
  Collecting sink;
  mac_wire::serve(platform, source, sink);

  if (!sink.pending.empty()) fuzz::fail("bytes written but never flushed", sink.pending);
  std::size_t lines = 0;
  std::size_t closes = 0;
  std::size_t start = 0;
  while (start < sink.flushed.size()) {
    const std::size_t end = sink.flushed.find('\n', start);
    const std::string_view line(sink.flushed.data() + start, end - start);
    const auto answer = fuzz::check_value(line);
    if (!answer.is_object() || !answer.contains("ok") || !answer.contains("request")) {
      fuzz::fail("not an envelope", line);
    }
    if (closes != 0) fuzz::fail("an answer after a close", line);
    if (answer.contains("result") && answer["result"] == nlohmann::ordered_json::object()) {
      ++closes;
    }
    ++lines;
    start = end + 1;
  }
  if (lines != sink.flushes) fuzz::fail("not one flush per line");
  if (lines != platform.calls + closes) fuzz::fail("answers and calls differ", sink.flushed);
  return 0;
}
