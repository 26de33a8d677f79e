/*
 * Carries property-list values over a stream as framed JSON. Sending converts the value with
 * to_json, wraps it in an envelope and writes header and text; receiving reads the header, then as
 * many bytes as it announces, and unwrap turns the text back into a value. read_rppairing_frame
 * takes the same path from memory, sharing body_length and unwrap with the stream reader. The
 * channel keeps no sequence number, so the caller supplies one for each message.
 */
#include "tethra/remote_pairing/socket.hpp"

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"
#include "tethra/error.hpp"

namespace tethra::remote_pairing {

namespace {

using nlohmann::json;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Integer;
using platform::plist::Kind;
using platform::plist::Value;

constexpr std::string_view kTarget = "tethra::remote_pairing::socket";

// Time 0 gives "1970-01-01T00:00:00Z", 20 characters, so the buffer has room to spare. A time that
// gmtime_r can't split into calendar fields is reported as a Json error.
std::string utc_text(const platform::plist::Date& date) {
  const auto seconds = static_cast<std::time_t>(date.unix_seconds());
  std::tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) throw TethraError::json("date out of range");
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    throw TethraError::json("date out of range");
  return text;
}

// The mapping is not symmetric: data becomes an array of numbers and a date becomes text, and
// from_json reads them back as an array and a string. Binary content that must survive the trip
// needs its own text form, as the base64 in verify_message.
json to_json(const Value& value) {
  switch (value.kind()) {
    case Kind::Dictionary: {
      json object = json::object();  // std::map underneath: keys come out in ascending byte order
      for (const auto& [key, element] : *value.as_dictionary()) object[key] = to_json(element);
      return object;
    }
    case Kind::Array: {
      json array = json::array();
      for (const Value& element : *value.as_array()) array.push_back(to_json(element));
      return array;
    }
    case Kind::Boolean:
      return *value.as_bool();
    case Kind::Data: {
      json array = json::array();
      for (const std::uint8_t byte : *value.as_data()) array.push_back(byte);
      return array;
    }
    case Kind::Date:
      return utc_text(*value.get_if<platform::plist::Date>());
    case Kind::Real:
      return *value.get_if<double>();
    case Kind::Integer: {
      const Integer integer = *value.as_integer();
      // Only negative numbers take the signed form, so values above the signed 64-bit maximum keep
      // their full size.
      if (integer.negative()) return integer.as_signed();
      return integer.as_unsigned();
    }
    case Kind::String:
      return *value.as_string();
    case Kind::Uid:
      return value.get_if<platform::plist::Uid>()->value;
  }
  throw TethraError::json("value has no JSON form");
}

// `depth` counts the levels above this value, and the check comes before going further down, which
// bounds the recursion for text from the phone. A value at depth 64 is accepted, one at 65 throws.
Value from_json(const json& value, std::size_t depth) {
  if (depth > kMaxJsonDepth)
    throw TethraError::json(fmt::format("received JSON nests deeper than {} levels", kMaxJsonDepth));
  switch (value.type()) {
    case json::value_t::object: {
      Dictionary dictionary;
      for (const auto& [key, element] : value.items())
        dictionary.insert_or_assign(key, from_json(element, depth + 1));
      return Value(std::move(dictionary));
    }
    case json::value_t::array: {
      Array array;
      for (const json& element : value) array.push_back(from_json(element, depth + 1));
      return Value(std::move(array));
    }
    case json::value_t::string:
      return Value(value.get<std::string>());
    case json::value_t::boolean:
      return Value(value.get<bool>());
    case json::value_t::number_integer:
      return Value(Integer::from_signed(value.get<std::int64_t>()));
    case json::value_t::number_unsigned:
      return Value(Integer::from_unsigned(value.get<std::uint64_t>()));
    case json::value_t::number_float:
      return Value(value.get<double>());
    default:
      break;
  }
  throw TethraError::json("received JSON holds a null or another value without a property-list form");
}

// The envelope is optional: if a level is missing or is not an object, the whole text is converted
// instead. When it is there, its other members are ignored, so a null among them does no harm.
Value unwrap(std::span<const std::uint8_t> body) {
  const json parsed = json::parse(body.begin(), body.end(), nullptr, false);
  if (parsed.is_discarded()) throw TethraError::json("received text is not valid JSON");
  if (parsed.is_object()) {
    const auto message = parsed.find("message");
    if (message != parsed.end() && message->is_object()) {
      const auto plain = message->find("plain");
      if (plain != message->end() && plain->is_object()) {
        const auto inner = plain->find("_0");
        // The inner value starts at 3 because the root, "message" and "plain" lie above it; the
        // limit thus counts from the root in both cases.
        if (inner != plain->end()) return from_json(*inner, 3);
      }
    }
  }
  return from_json(parsed, 0);
}

// Needs at least 11 bytes, which both callers make sure of: nine of magic and two of length.
std::size_t body_length(std::span<const std::uint8_t> header) {
  if (!std::equal(kFrameMagic.begin(), kFrameMagic.end(), header.begin()))
    throw TethraError::unexpected_response("remote-pairing frame does not start with RPPairing");
  // High byte first: 0x01 0x2C gives 256 + 44 = 300.
  return std::size_t{header[9]} << 8 | header[10];
}

}  // namespace

void send_rppairing_message(MessageChannel& channel, std::uint64_t sequence_number, const Value& value) {
  json envelope = json::object();
  // The JSON library reads a brace list of pairs that start with a string as an object, so this
  // makes nested objects, not arrays.
  envelope["message"] = {{"plain", {{"_0", to_json(value)}}}};
  envelope["originatedBy"] = channel.label;
  envelope["sequenceNumber"] = sequence_number;
  std::string text;
  try {
    // Text that is not valid UTF-8 shows up only here, when dump throws.
    text = envelope.dump();
  } catch (const json::exception& error) {
    throw TethraError::json(error);
  }
  // Must come before the length is written, since the casts below keep just 16 bits: 65536 would
  // go out as 0.
  if (text.size() > kMaxFrameBody)
    throw TethraError::json(fmt::format("message of {} JSON bytes does not fit a frame", text.size()));
  std::vector<std::uint8_t> frame;
  frame.reserve(kFrameMagic.size() + 2 + text.size());
  frame.insert(frame.end(), kFrameMagic.begin(), kFrameMagic.end());
  frame.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(text.size()));
  frame.insert(frame.end(), text.begin(), text.end());
  // Checked after encoding, so a value that can't be sent gives a Json error even without a
  // connection.
  if (!channel.stream) throw TethraError::no_established_connection();
  write_all(*channel.stream, frame);
  channel.stream->flush();
}

Value receive_rppairing_message(MessageChannel& channel) {
  if (!channel.stream) throw TethraError::no_established_connection();
  std::vector<std::uint8_t> header(kFrameMagic.size() + 2);
  read_exact(*channel.stream, header);
  std::vector<std::uint8_t> body(body_length(header));
  // A length of 0 skips the read, and unwrap then rejects the empty text as invalid JSON.
  if (!body.empty()) read_exact(*channel.stream, body);
  // The body carries key material and the phone's identity: only its size is logged.
  platform::log::debug(kTarget, "recv_rppairing: {} json bytes", body.size());
  return unwrap(body);
}

Value read_rppairing_frame(std::span<const std::uint8_t> frame) {
  const std::size_t header_size = kFrameMagic.size() + 2;
  if (frame.size() < header_size)
    throw TethraError::socket(std::make_error_code(std::errc::io_error), "frame ends early");
  // The size check above has to come first, because body_length reads the header's last two bytes.
  // A length of 300 needs 311 bytes in all; bytes beyond the frame are ignored.
  const std::size_t length = body_length(frame.first(header_size));
  if (frame.size() - header_size < length)
    throw TethraError::socket(std::make_error_code(std::errc::io_error), "frame ends early");
  return unwrap(frame.subspan(header_size, length));
}

}  // namespace tethra::remote_pairing
