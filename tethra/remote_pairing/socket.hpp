// The remote-pairing message channel: every message is one frame, the magic "RPPairing", a
// 16-bit big-endian length and a compact JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"
#include "tethra/stream.hpp"

namespace tethra::remote_pairing {

inline constexpr std::string_view kFrameMagic = "RPPairing";
inline constexpr std::size_t kMaxFrameBody = 0xFFFF;
// Received JSON nests no deeper than this; the protocol's own messages use six levels.
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::string_view kHostOrigin = "host";

struct MessageChannel {
  std::unique_ptr<Stream> stream;
  std::string label;
};

// Wraps `value` in the envelope {"message": {"plain": {"_0": value}}, "originatedBy", "sequenceNumber"}
// and writes it as one frame. Throws TethraError: Json when the value has no JSON form or its text
// does not fit a frame, Socket when writing fails.
void send_rppairing_message(MessageChannel& channel, std::uint64_t sequence_number,
                            const platform::plist::Value& value);
// Reads one frame; gives the value under message.plain._0 when the envelope is there, otherwise
// the whole value. Throws TethraError: Socket (read failed or ended early), UnexpectedResponse
// (no magic), Json (not JSON, null, or nested too deeply).
platform::plist::Value receive_rppairing_message(MessageChannel& channel);

// The frame reader alone, over bytes already received (for the reader's own tests and fuzzing).
platform::plist::Value read_rppairing_frame(std::span<const std::uint8_t> frame);

}  // namespace tethra::remote_pairing
