#include "src/mac_wire/serve.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "src/mac_wire/json.h"
#include "src/mac_wire/request.h"

namespace mac_wire {
namespace {

// Cuts the input into lines. Never asks the source for more than the current line may still
// take, so neither the line nor the bytes read ahead of it grow past READ_LIMIT, whatever the
// input.
class LineReader {
 public:
  explicit LineReader(ByteSource& source) : source_(source) {}

  // The next line: up to and including its line feed, or READ_LIMIT bytes without one, or what
  // was left before end of input. Nothing when no byte could be read for it, or a read failed.
  std::optional<std::string> next() {
    std::string line;
    while (true) {
      if (start_ < end_) {
        const std::size_t room = READ_LIMIT - line.size();
        const std::size_t available = std::min(end_ - start_, room);
        const std::string_view chunk(buffer_.data() + start_, available);
        const std::size_t feed = chunk.find('\n');
        const std::size_t take = feed == std::string_view::npos ? available : feed + 1;
        line.append(chunk.substr(0, take));
        start_ += take;
        if (feed != std::string_view::npos || line.size() == READ_LIMIT) return line;
      }
      const std::size_t want = READ_LIMIT - line.size();
      ReadResult result;
      do {
        result = source_.read(std::span<char>(buffer_.data(), want));
      } while (result.status == ReadResult::Status::interrupted);
      // A source claiming data without a byte would never make progress; count it as failed.
      if (result.status == ReadResult::Status::failed ||
          (result.status == ReadResult::Status::data && result.count == 0)) {
        return std::nullopt;
      }
      if (result.status == ReadResult::Status::end) {
        if (line.empty()) return std::nullopt;
        return line;
      }
      start_ = 0;
      end_ = std::min(result.count, want);
    }
  }

 private:
  ByteSource& source_;
  std::array<char, READ_LIMIT> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

const std::string& request_id(const Request& request) {
  return std::visit([](const auto& member) -> const std::string& { return member.request; },
                    request);
}

Answer dispatch(Platform& platform, Request& request) {
  if (std::holds_alternative<HumanInput>(request)) return platform.human_input();
  if (std::holds_alternative<Snapshot>(request)) return platform.snapshot();
  if (auto* inspect = std::get_if<Inspect>(&request)) return platform.inspect(inspect->handle);
  if (auto* perform = std::get_if<Perform>(&request)) {
    return platform.perform(perform->handle, std::move(perform->operation));
  }
  return Json(JsonObject{});
}

std::string envelope_line(const std::string& id, Answer answer) {
  JsonObject envelope;
  envelope.emplace("request", id);
  if (auto* result = std::get_if<Json>(&answer)) {
    envelope.emplace("ok", true);
    envelope.emplace("result", std::move(*result));
  } else {
    envelope.emplace("ok", false);
    envelope.emplace("code", code_text(std::get<ErrorCode>(answer)));
  }
  std::string line;
  write_json(Json(std::move(envelope)), line);
  line.push_back('\n');
  return line;
}

}  // namespace

bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_REQUEST_ID_BYTES) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

void serve(Platform& platform, ByteSource& input, ByteSink& output) {
  LineReader reader(input);
  while (true) {
    const auto line = reader.next();
    if (!line) return;
    if (line->size() > MAX_LINE_BYTES || line->back() != '\n') return;
    auto request = decode_request(*line);
    if (!request) return;
    const std::string& id = request_id(*request);
    if (!valid_request_id(id)) return;
    const bool closing = std::holds_alternative<Close>(*request);
    const std::string response = envelope_line(id, dispatch(platform, *request));
    if (!output.write(response) || !output.flush()) return;
    if (closing) return;
  }
}

}  // namespace mac_wire
