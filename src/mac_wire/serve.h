// The service loop: one request line in, one response line out, until the input or the protocol
// ends it.
#pragma once

#include <cstddef>
#include <string_view>

#include "src/mac_wire/io.h"
#include "src/mac_wire/platform.h"

namespace mac_wire {

// Longest accepted request line in bytes, its final line feed included.
inline constexpr std::size_t MAX_LINE_BYTES = 16384;
// Most bytes read for one line: one more than a line may hold, so an over-long line shows as one.
inline constexpr std::size_t READ_LIMIT = MAX_LINE_BYTES + 1;
inline constexpr std::size_t MAX_REQUEST_ID_BYTES = 64;

// 1 to MAX_REQUEST_ID_BYTES bytes, each an ASCII letter, a digit, "-" or "_".
bool valid_request_id(std::string_view id);

// Serves requests from `input` until end of input, a read failure, a line that is over-long,
// unterminated, undecodable or has an invalid request id, a failed write, or a close request
// (after its answer). Every way of ending is silent; the reason is not reported.
void serve(Platform& platform, ByteSource& input, ByteSink& output);

}  // namespace mac_wire
