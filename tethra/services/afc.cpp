/*
 * Speaks the AFC packet protocol over a device connection, either one request at a time or through
 * a pipeline that sends ahead of the replies. Both ways number packets from the client's counter,
 * write through the same piece-cutting routine and read replies with the same frame reader.
 * Replies are matched to requests by arrival order alone, so a request sent outside a pipeline
 * must wait until that pipeline has nothing outstanding. The pipeline records failures by the
 * caller's order and throws the earliest one when it is drained or asked to send something placed
 * later.
 */
#include "tethra/services/afc.hpp"

#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "tethra/bytes.hpp"
#include "tethra/error.hpp"

namespace tethra::services::afc {
namespace {

constexpr std::string_view kTarget = "tethra::services::afc";
constexpr std::string_view kPacketTarget = "tethra::services::afc::packet";
constexpr std::string_view kSocketTarget = "tethra";

// Opcode 1 is entry 0, so a new name has to go in at its opcode minus one.
constexpr std::array<std::string_view, 30> kOpcodeNames = {
    "Status",      "Data",        "ReadDir",     "ReadFile",    "WriteFile",     "WritePart",
    "Truncate",    "RemovePath",  "MakeDir",     "GetFileInfo", "GetDevInfo",    "WriteFileAtom",
    "FileOpen",    "FileOpenRes", "Read",        "Write",       "FileSeek",      "FileTell",
    "FileTellRes", "FileClose",   "FileSetSize", "GetConInfo",  "SetConOptions", "RenamePath",
    "SetFsBs",     "SetSocketBs", "FileLock",    "MakeLink",    "GetFileHash",   "SetFileTime"};

// The caller must have checked that eight bytes lie at `offset`; the span calls do not check it.
std::uint64_t le64_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return load_le64(bytes.subspan(offset).first<8>());
}

// Compares whole components, so "a/../b" is refused and "a..b" passes. On the last component
// `find` gives npos, which `min` turns into the path's size; `start` then lands one past it and
// ends the loop.
void check_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") throw TethraError::invalid_argument();
    start = end + 1;
  }
}

std::vector<std::uint8_t> fd_payload(std::uint64_t fd) {
  std::vector<std::uint8_t> bytes;
  put_le64(bytes, fd);
  return bytes;
}

// Five fields of eight bytes, lowest byte first, in the order in which read_packet_frame picks
// them up at offsets 0, 8, 16, 24 and 32.
std::array<std::uint8_t, kHeaderSize> header_bytes(const AfcPacketHeader& header) {
  std::array<std::uint8_t, kHeaderSize> bytes{};
  std::size_t at = 0;
  for (std::uint64_t field : {header.magic, header.entire_len, header.header_payload_len, header.packet_num,
                              static_cast<std::uint64_t>(header.operation)})
    for (int shift = 0; shift < 64; shift += 8) bytes[at++] = static_cast<std::uint8_t>(field >> shift);
  return bytes;
}

// The bytes of `parts`, one after another, go out in socket pieces of at most kSocketPiece bytes,
// each cut from the parts where they lie, so no payload is copied.
void write_parts(AfcClient& client, std::span<const std::span<const std::uint8_t>> parts) {
  Stream& stream = established(client.connection);
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  // Rounds up, so one byte over a full piece makes two pieces. With no bytes at all the loop is
  // skipped, which also keeps `pieces - 1` from wrapping.
  const std::size_t pieces = (size + kSocketPiece - 1) / kSocketPiece;
  std::size_t part = 0;
  std::size_t offset = 0;  // into parts[part]
  for (std::size_t index = 0; index < pieces; ++index) {
    platform::log::trace(kSocketTarget, "Writing {}/{}", index, pieces - 1);
    std::array<std::span<const std::uint8_t>, 8> piece;
    std::size_t count = 0;
    // A part adds at most one span to a piece, as either the room or the part runs out. The
    // callers pass at most four parts, so the eight spans never cut a piece short; a caller with
    // more than eight could lose bytes, because the number of pieces is fixed beforehand.
    for (std::size_t room = kSocketPiece; room > 0 && part < parts.size() && count < piece.size();) {
      const std::size_t take = std::min(room, parts[part].size() - offset);
      if (take > 0) piece[count++] = parts[part].subspan(offset, take);
      room -= take;
      offset += take;
      // An empty part takes nothing and is stepped over here, without using up a span.
      if (offset == parts[part].size()) {
        ++part;
        offset = 0;
      }
    }
    stream.write_pieces(std::span(piece).first(count));
  }
  stream.flush();
}

void write_packet(AfcClient& client, const AfcPacketHeader& header,
                  std::span<const std::uint8_t> header_payload, std::span<const std::uint8_t> payload) {
  const auto head = header_bytes(header);
  const std::span<const std::uint8_t> parts[] = {head, header_payload, payload};
  write_parts(client, parts);
}

// The first length covers the header itself, the second the whole packet: a header payload of 8
// bytes and a payload of 100 give kHeaderSize + 8 and kHeaderSize + 108. The packet number is used
// up here, even if the send then fails.
AfcPacketHeader request_header(AfcClient& client, AfcOpcode operation, std::size_t header_payload_size,
                               std::size_t payload_size) {
  AfcPacketHeader header;
  header.header_payload_len = kHeaderSize + header_payload_size;
  header.entire_len = header.header_payload_len + payload_size;
  header.packet_num = client.packet_counter++;
  header.operation = operation;
  return header;
}

}  // namespace

std::string_view opcode_name(AfcOpcode opcode) {
  const auto value = static_cast<std::uint64_t>(opcode);
  // The range is tested before the index is formed, since 0 - 1 would wrap.
  return value >= kFirstOpcode && value <= kLastOpcode ? kOpcodeNames[value - 1] : "Unknown";
}

std::string debug_form(const AfcPacketHeader& header) {
  return fmt::format(
      "AfcPacketHeader {{ magic: {}, entire_len: {}, header_payload_len: {}, packet_num: {}, operation: {} "
      "}}",
      header.magic, header.entire_len, header.header_payload_len, header.packet_num,
      opcode_name(header.operation));
}

std::string debug_form(const AfcPacket& packet) {
  return fmt::format("AfcPacket {{ header: {}, header_payload: [{}], payload: [{}] }}",
                     debug_form(packet.header), fmt::join(packet.header_payload, ", "),
                     fmt::join(packet.payload, ", "));
}

AfcPacket afc_build_packet(AfcClient& client, AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                           std::vector<std::uint8_t> payload) {
  // The sizes below are taken from the packet, as the parameters have been moved from by then.
  AfcPacket packet{{}, std::move(header_payload), std::move(payload)};
  packet.header.header_payload_len = kHeaderSize + packet.header_payload.size();
  packet.header.entire_len = packet.header.header_payload_len + packet.payload.size();
  packet.header.packet_num = client.packet_counter++;
  packet.header.operation = operation;
  return packet;
}

std::vector<std::uint8_t> afc_packet_serialize(const AfcPacket& packet) {
  const auto head = header_bytes(packet.header);
  std::vector<std::uint8_t> bytes(head.size() + packet.header_payload.size() + packet.payload.size());
  auto at = std::copy(head.begin(), head.end(), bytes.begin());
  at = std::copy(packet.header_payload.begin(), packet.header_payload.end(), at);
  std::copy(packet.payload.begin(), packet.payload.end(), at);
  return bytes;
}

// Sends the header as it stands: lengths and number are not worked out again, so a packet changed
// after it was built needs its header changed too.
void afc_send_packet(AfcClient& client, const AfcPacket& packet) {
  write_packet(client, packet.header, packet.header_payload, packet.payload);
}

void afc_send_request(AfcClient& client, AfcOpcode operation, std::span<const std::uint8_t> header_payload,
                      std::span<const std::uint8_t> payload) {
  write_packet(client, request_header(client, operation, header_payload.size(), payload.size()),
               header_payload, payload);
}

namespace {

// One whole packet off the stream. Its failures leave the stream out of step with the phone.
AfcPacket read_packet_frame(AfcClient& client) {
  const std::vector<std::uint8_t> raw = read_exact_bytes(client.connection, kHeaderSize);
  AfcPacketHeader header;
  header.magic = le64_at(raw, 0);
  header.entire_len = le64_at(raw, 8);
  header.header_payload_len = le64_at(raw, 16);
  header.packet_num = le64_at(raw, 24);
  const std::uint64_t operation = le64_at(raw, 32);
  // Tested before the magic, so a header with both wrong is reported as UnknownOpcode.
  if (operation < kFirstOpcode || operation > kLastOpcode)
    throw TethraError::afc(AfcErrorCode::UnknownOpcode);
  header.operation = static_cast<AfcOpcode>(operation);
  if (header.magic != kMagic) throw TethraError::afc(AfcErrorCode::InvalidMagic);
  // Has to come before the two subtractions below, which would wrap to huge sizes if a length were
  // smaller than what it includes.
  if (header.header_payload_len < kHeaderSize || header.entire_len < header.header_payload_len)
    throw TethraError::unexpected_response(
        fmt::format("AFC header lengths are inconsistent (entire {}, header {})", header.entire_len,
                    header.header_payload_len));
  const std::uint64_t header_payload_size = header.header_payload_len - kHeaderSize;
  const std::uint64_t payload_size = header.entire_len - header.header_payload_len;
  // Bounds both sizes before anything of that size is read.
  if (header_payload_size > kMaxHeaderPayload || payload_size > kMaxPayload)
    throw TethraError::unexpected_response(
        fmt::format("AFC packet of {} bytes exceeds what this client accepts", header.entire_len));
  platform::log::debug(kPacketTarget, "afc header: {}", debug_form(header));

  // Braced initialisers run from left to right, which is what reads the header payload off the
  // stream before the payload.
  AfcPacket packet{header, read_exact_bytes(client.connection, header_payload_size),
                   read_exact_bytes(client.connection, payload_size)};
  platform::log::debug(kPacketTarget, "Recv afc: {}", debug_form(packet));
  return packet;
}

// A Status reply other than success is thrown; the stream stays in step.
void accept_status(const AfcPacket& packet) {
  if (packet.header.operation != AfcOpcode::Status) return;
  // A code takes eight bytes, and le64_at relies on this test.
  if (packet.header_payload.size() < 8) {
    platform::log::error(kTarget, "AFC returned error opcode, but not a code");
    throw TethraError::unexpected_response("AFC error status response too short for error code");
  }
  const std::uint64_t code = le64_at(packet.header_payload, 0);
  if (code != 0) throw TethraError::afc(afc_error_from_code(code));
}

// Runs inside the reply callback of an open, so a throw from here is recorded by read_replies as
// the failure of that open.
std::uint64_t fd_from_open_reply(const AfcPacket& reply) {
  if (reply.header_payload.size() < 8) {
    platform::log::warn(kTarget, "Header payload fd is less than 8 bytes");
    throw TethraError::unexpected_response("AFC FileOpen response header payload too short for fd");
  }
  return le64_at(reply.header_payload, 0);
}

}  // namespace

AfcPacket afc_read_packet(AfcClient& client) {
  AfcPacket packet = read_packet_frame(client);
  accept_status(packet);
  return packet;
}

void afc_make_dir(AfcClient& client, std::string_view path) {
  // A request this small is just gathered by the pipeline; `drain` is what sends it, waits for the
  // reply and throws a refusal.
  AfcPipeline pipeline(client);
  pipeline.make_dir(path);
  pipeline.drain();
}

std::unique_ptr<AfcFileDescriptor> afc_open(AfcClient& client, std::string_view path, std::uint64_t mode) {
  AfcPipeline pipeline(client);
  std::unique_ptr<AfcFileDescriptor> descriptor;
  pipeline.open(path, mode,
                [&](std::unique_ptr<AfcFileDescriptor> opened) { descriptor = std::move(opened); });
  // The callback writes to the local `descriptor`, so it must have run before the return. If the
  // open was refused, this throws and no null pointer is returned.
  pipeline.drain();
  return descriptor;
}

AfcFileDescriptor::~AfcFileDescriptor() {
  if (closed_) return;
  std::printf("error: AFC file descriptor dropped without calling .close() (%s)\n", path_.c_str());
  std::fflush(stdout);
}

std::unique_ptr<AfcFileDescriptor> new_afc_file_descriptor(AfcClient& client, std::uint64_t fd,
                                                           std::string path) {
  return std::make_unique<AfcFileDescriptor>(client, fd, std::move(path));
}

// Takes the next packet on the stream for its reply, so no pipeline on the same client may have
// replies outstanding.
AfcPacket afc_request(AfcFileDescriptor& descriptor, AfcOpcode operation,
                      std::vector<std::uint8_t> header_payload, std::vector<std::uint8_t> payload) {
  AfcClient& client = descriptor.client();
  afc_send_packet(client, afc_build_packet(client, operation, std::move(header_payload), std::move(payload)));
  return afc_read_packet(client);
}

void afc_write(AfcFileDescriptor& descriptor, std::span<const std::uint8_t> bytes) {
  AfcPipeline pipeline(descriptor.client());
  // 2.5 MiB go out as chunks of 1, 1 and 0.5 MiB. The chunks do not wait for each other's replies,
  // so a refusal may surface from a later `write` or from `drain`.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kWriteChunk)
    pipeline.write(descriptor, bytes.subspan(offset, std::min(kWriteChunk, bytes.size() - offset)));
  pipeline.drain();
}

void afc_close(AfcFileDescriptor& descriptor) {
  afc_request(descriptor, AfcOpcode::FileClose, fd_payload(descriptor.fd()), {});
  // Reached only when the phone accepted the close; after a throw the descriptor still counts as
  // open and its destructor says so.
  descriptor.mark_closed();
}

// Makes room in the window, then gathers a small request or writes a large one at once. Either way
// the bytes are copied or written before this returns, so the caller's buffers need not outlive
// the call, while `on_reply` is kept until the reply.
AfcPipeline::Ticket AfcPipeline::send(AfcOpcode operation, std::span<const std::uint8_t> header_payload,
                                      std::span<const std::uint8_t> payload, OnReply on_reply,
                                      std::optional<Order> order) {
  const Ticket ticket = next_ticket_++;
  const Order place = order.value_or(ticket);
  // `drain` throws here, as a failure is known. With a failure at place 7, a request at place 5 is
  // still sent and one at place 9 is not.
  if (failed_before(place)) drain();
  // Waits for the oldest reply, one at a time, until the request fits. A payload larger than the
  // whole window still goes out once nothing else is pending.
  while (!pending_.empty() &&
         (pending_.size() >= kWindowRequests || bytes_in_flight_ + payload.size() > kWindowBytes))
    read_replies(pending_.size() - 1);
  // The replies just read may have brought a failure that was not known above.
  if (failed_before(place)) drain();
  const std::size_t size = kHeaderSize + header_payload.size() + payload.size();
  const bool small = size <= kSocketPiece;
  // Comes before the header is built and the request is queued, so a failure here uses up no
  // packet number and leaves no entry for a request that never left.
  if (small && gathered_.size() + size > kSocketPiece) transmit({});
  const auto head = header_bytes(request_header(client_, operation, header_payload.size(), payload.size()));
  // Queued before it is written, because `transmit` takes unsent requests off the back of
  // `pending_` when the write fails.
  pending_.push_back({ticket, place, payload.size(), std::move(on_reply)});
  bytes_in_flight_ += payload.size();
  if (small) {
    gathered_.insert(gathered_.end(), head.begin(), head.end());
    gathered_.insert(gathered_.end(), header_payload.begin(), header_payload.end());
    gathered_.insert(gathered_.end(), payload.begin(), payload.end());
    ++gathered_requests_;
    return ticket;
  }
  ++gathered_requests_;  // unsent until `transmit` has written it
  const std::span<const std::uint8_t> parts[] = {head, header_payload, payload};
  transmit(parts);
  return ticket;
}

void AfcPipeline::transmit(std::span<const std::span<const std::uint8_t>> parts) {
  // Room for the gathered bytes and the three parts of one large request; the gathered ones go
  // first, to keep the order of `pending_`.
  std::array<std::span<const std::uint8_t>, 4> all;
  std::size_t count = 0;
  if (!gathered_.empty()) all[count++] = gathered_;
  for (const auto part : parts) all[count++] = part;
  if (count == 0) return;
  try {
    write_parts(client_, std::span(all).first(count));
  } catch (const TethraError&) {
    // What did not go out gets no reply; the replies to what went before it still come.
    const std::exception_ptr sent = std::current_exception();
    // The unsent requests are the last `gathered_requests_` entries. Their lowest place is kept,
    // since places need not rise with the order of sending.
    std::optional<Order> first_unsent;
    for (; gathered_requests_ > 0; --gathered_requests_) {
      const Order place = pending_.back().order;
      first_unsent = std::min(first_unsent.value_or(place), place);
      bytes_in_flight_ -= pending_.back().payload_size;
      pending_.pop_back();
    }
    // Must be empty before the replies are read: read_replies flushes first, and would otherwise
    // write the same bytes again on the failed stream.
    gathered_.clear();
    read_replies(0);
    // A phone that refused a request and then hung up fails the next send; its refusal, already
    // on its way back, is what to report. Without one, the failed send is.
    if (!failure_ || failure_ == broken_ || (first_unsent && *first_unsent < failure_order_)) {
      failure_ = sent;
      failure_order_ = first_unsent.value_or(failure_order_);
    }
    stream_broken_ = true;
    std::rethrow_exception(failure_);
  }
  gathered_.clear();
  gathered_requests_ = 0;
}

void AfcPipeline::flush() {
  transmit({});
}

AfcPipeline::Ticket AfcPipeline::make_dir(std::string_view path, std::optional<Order> order) {
  // Refused before `send`, so a bad path takes no ticket and leaves the pipeline as it was.
  check_path(path);
  return send(AfcOpcode::MakeDir, std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()),
              {}, {}, order);
}

AfcPipeline::Ticket AfcPipeline::make_link(std::string_view target, std::string_view path,
                                           std::optional<Order> order) {
  check_path(path);
  // Link kind 2 is a symbolic link; both names end with a NUL.
  std::vector<std::uint8_t> header_payload;
  put_le64(header_payload, 2);
  header_payload.insert(header_payload.end(), target.begin(), target.end());
  header_payload.push_back(0);
  header_payload.insert(header_payload.end(), path.begin(), path.end());
  header_payload.push_back(0);
  return send(AfcOpcode::MakeLink, header_payload, {}, {}, order);
}

// `opened` is called without a test and so must not be empty, unlike the callback of `write`.
AfcPipeline::Ticket AfcPipeline::open_handle(std::string_view path, std::uint64_t mode,
                                             std::function<void(std::uint64_t)> opened,
                                             std::optional<Order> order) {
  check_path(path);
  std::vector<std::uint8_t> header_payload;
  put_le64(header_payload, mode);
  header_payload.insert(header_payload.end(), path.begin(), path.end());
  return send(
      AfcOpcode::FileOpen, header_payload, {},
      [opened = std::move(opened)](const AfcPacket& reply) { opened(fd_from_open_reply(reply)); }, order);
}

AfcPipeline::Ticket AfcPipeline::open(std::string_view path, std::uint64_t mode,
                                      std::function<void(std::unique_ptr<AfcFileDescriptor>)> opened) {
  return open_handle(path, mode,
                     [this, opened = std::move(opened), path = std::string(path)](std::uint64_t fd) {
                       opened(new_afc_file_descriptor(client_, fd, path));
                     });
}

AfcPipeline::Ticket AfcPipeline::write(const AfcFileDescriptor& descriptor,
                                       std::span<const std::uint8_t> chunk, std::function<void()> written,
                                       std::optional<Order> order) {
  const auto fd = fd_payload(descriptor.fd());
  return send(
      AfcOpcode::Write, fd, chunk,
      [written = std::move(written)](const AfcPacket&) {
        if (written) written();
      },
      order);
}

AfcPipeline::Ticket AfcPipeline::close(std::shared_ptr<AfcFileDescriptor> descriptor,
                                       std::optional<Order> order) {
  // Read before the descriptor is moved into the callback, which then keeps it alive until the
  // reply.
  const auto fd = fd_payload(descriptor->fd());
  return send(
      AfcOpcode::FileClose, fd, {},
      [descriptor = std::move(descriptor)](const AfcPacket&) { descriptor->mark_closed(); }, order);
}

// Tickets rise along `pending_`, so those behind the wanted one are counted from the back. With 5,
// 6 and 7 pending, waiting for 5 keeps two and reads one; waiting for 3, already answered, reads
// none. A refusal is recorded, not thrown.
void AfcPipeline::wait_for(Ticket ticket) {
  std::size_t keep = 0;
  for (auto entry = pending_.rbegin(); entry != pending_.rend() && entry->ticket > ticket; ++entry) ++keep;
  read_replies(keep);
}

bool AfcPipeline::failed_before(Order order) const noexcept {
  // Once the stream is broken the place no longer matters: nothing can be sent.
  return failure_ && (stream_broken_ || failure_order_ < order);
}

// The failure stays recorded, so a later `drain` or `send` can throw it again.
void AfcPipeline::drain() {
  read_replies(0);
  if (failure_) std::rethrow_exception(failure_);
}

void AfcPipeline::fail_at(Order order, std::exception_ptr failure) {
  try {
    read_replies(0);
  } catch (const TethraError&) {  // a failed send of what was gathered, kept as failure_
  }
  // Strictly before: with a failure at 4, a caller failing at 6 gets that one, and a caller
  // failing at 4 gets its own.
  if (failure_ && failure_order_ < order) std::rethrow_exception(failure_);
  std::rethrow_exception(failure);
}

void AfcPipeline::note_failure(Order order, std::exception_ptr failure) {
  // Keeps the lowest place, and of two failures at one place the first noted.
  if (failure_ && failure_order_ <= order) return;
  failure_ = std::move(failure);
  failure_order_ = order;
}

// Reads the oldest replies until `keep` requests are left. Refusals are recorded and reading goes
// on, so the stream stays in step; a failed flush is thrown.
void AfcPipeline::read_replies(std::size_t keep) {
  // A request still gathered would never be answered, and the read below would wait for it.
  if (pending_.size() > keep) flush();
  while (pending_.size() > keep) {
    const Pending entry = std::move(pending_.front());
    pending_.pop_front();
    bytes_in_flight_ -= entry.payload_size;
    AfcPacket reply;
    try {
      reply = read_packet_frame(client_);
    } catch (const TethraError&) {
      // Nothing after a broken packet can be matched to its request any more; the first of
      // the requests left without a reply is where the run fails.
      Order first = entry.order;
      for (const Pending& rest : pending_) first = std::min(first, rest.order);
      broken_ = std::current_exception();
      note_failure(first, broken_);
      stream_broken_ = true;
      pending_.clear();
      bytes_in_flight_ = 0;
      gathered_.clear();
      gathered_requests_ = 0;
      return;
    }
    // The reply has been taken off the stream by now, so skipping it loses nothing. An entry
    // placed before the known failure goes on, as its own refusal would replace that failure.
    if (failure_ && failure_order_ < entry.order) continue;
    try {
      accept_status(reply);
      // A TethraError from the callback counts as a failure of this request; an exception of
      // another type leaves the loop with later replies unread.
      if (entry.on_reply) entry.on_reply(reply);
    } catch (const TethraError&) {
      note_failure(entry.order, std::current_exception());
    }
  }
}

}  // namespace tethra::services::afc
