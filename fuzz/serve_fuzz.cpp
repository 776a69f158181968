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
#include "src/mac_wire/memory_io.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64 * (data[0] >= 128 ? 300 : 1);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Recording platform;
  // Every other read is interrupted for some chunk sizes.
  mac_wire::MemorySource source(std::string(input), chunk, /*interrupt=*/chunk % 5 == 0);
  mac_wire::MemorySink sink;
  mac_wire::serve(platform, source, sink);

  if (source.empty_reads() != 0) fuzz::fail("a read of no bytes");
  if (!sink.pending().empty()) fuzz::fail("bytes written but never flushed", sink.pending());
  for (const std::string& piece : sink.pieces()) {
    if (piece.empty() || piece.back() != '\n') fuzz::fail("a flush that ends no line", piece);
  }
  const std::string flushed = sink.text();
  std::size_t lines = 0;
  std::size_t closes = 0;
  std::size_t start = 0;
  while (start < flushed.size()) {
    const std::size_t end = flushed.find('\n', start);
    const std::string_view line(flushed.data() + start, end - start);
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
  if (lines != sink.flushes()) fuzz::fail("not one flush per line");
  if (lines != platform.calls + closes) fuzz::fail("answers and calls differ", flushed);
  return 0;
}
