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

constexpr std::array<std::string_view, 30> kOpcodeNames = {
    "Status",      "Data",        "ReadDir",     "ReadFile",    "WriteFile",     "WritePart",
    "Truncate",    "RemovePath",  "MakeDir",     "GetFileInfo", "GetDevInfo",    "WriteFileAtom",
    "FileOpen",    "FileOpenRes", "Read",        "Write",       "FileSeek",      "FileTell",
    "FileTellRes", "FileClose",   "FileSetSize", "GetConInfo",  "SetConOptions", "RenamePath",
    "SetFsBs",     "SetSocketBs", "FileLock",    "MakeLink",    "GetFileHash",   "SetFileTime"};

std::uint64_t le64_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return load_le64(bytes.subspan(offset).first<8>());
}

void check_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") throw TethraError::invalid_argument();
    start = end + 1;
  }
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> fd_payload(std::uint64_t fd) {
  std::vector<std::uint8_t> bytes;
  put_le64(bytes, fd);
  return bytes;
}

}  // namespace

std::string_view opcode_name(AfcOpcode opcode) {
  const auto value = static_cast<std::uint64_t>(opcode);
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
  AfcPacket packet{{}, std::move(header_payload), std::move(payload)};
  packet.header.header_payload_len = kHeaderSize + packet.header_payload.size();
  packet.header.entire_len = packet.header.header_payload_len + packet.payload.size();
  packet.header.packet_num = client.packet_counter++;
  packet.header.operation = operation;
  return packet;
}

std::vector<std::uint8_t> afc_packet_serialize(const AfcPacket& packet) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kHeaderSize + packet.header_payload.size() + packet.payload.size());
  put_le64(bytes, packet.header.magic);
  put_le64(bytes, packet.header.entire_len);
  put_le64(bytes, packet.header.header_payload_len);
  put_le64(bytes, packet.header.packet_num);
  put_le64(bytes, static_cast<std::uint64_t>(packet.header.operation));
  bytes.insert(bytes.end(), packet.header_payload.begin(), packet.header_payload.end());
  bytes.insert(bytes.end(), packet.payload.begin(), packet.payload.end());
  return bytes;
}

void afc_send_packet(AfcClient& client, const AfcPacket& packet) {
  const std::vector<std::uint8_t> bytes = afc_packet_serialize(packet);
  Stream& stream = established(client.connection);
  const std::size_t pieces = (bytes.size() + kSocketPiece - 1) / kSocketPiece;
  for (std::size_t index = 0; index < pieces; ++index) {
    platform::log::trace(kSocketTarget, "Writing {}/{}", index, pieces - 1);
    const std::size_t offset = index * kSocketPiece;
    write_all(stream, std::span(bytes).subspan(offset, std::min(kSocketPiece, bytes.size() - offset)));
  }
  stream.flush();
}

AfcPacket afc_read_packet(AfcClient& client) {
  const std::vector<std::uint8_t> raw = read_exact_bytes(client.connection, kHeaderSize);
  AfcPacketHeader header;
  header.magic = le64_at(raw, 0);
  header.entire_len = le64_at(raw, 8);
  header.header_payload_len = le64_at(raw, 16);
  header.packet_num = le64_at(raw, 24);
  const std::uint64_t operation = le64_at(raw, 32);
  if (operation < kFirstOpcode || operation > kLastOpcode)
    throw TethraError::afc(AfcErrorCode::UnknownOpcode);
  header.operation = static_cast<AfcOpcode>(operation);
  if (header.magic != kMagic) throw TethraError::afc(AfcErrorCode::InvalidMagic);
  if (header.header_payload_len < kHeaderSize || header.entire_len < header.header_payload_len)
    throw TethraError::unexpected_response(
        fmt::format("AFC header lengths are inconsistent (entire {}, header {})", header.entire_len,
                    header.header_payload_len));
  const std::uint64_t header_payload_size = header.header_payload_len - kHeaderSize;
  const std::uint64_t payload_size = header.entire_len - header.header_payload_len;
  if (header_payload_size > kMaxHeaderPayload || payload_size > kMaxPayload)
    throw TethraError::unexpected_response(
        fmt::format("AFC packet of {} bytes exceeds what this client accepts", header.entire_len));
  platform::log::debug(kPacketTarget, "afc header: {}", platform::log::lazy([&] { return debug_form(header); }));

  AfcPacket packet{header, read_exact_bytes(client.connection, header_payload_size),
                   read_exact_bytes(client.connection, payload_size)};
  platform::log::debug(kPacketTarget, "Recv afc: {}", platform::log::lazy([&] { return debug_form(packet); }));
  if (packet.header.operation != AfcOpcode::Status) return packet;
  if (packet.header_payload.size() < 8) {
    platform::log::error(kTarget, "AFC returned error opcode, but not a code");
    throw TethraError::unexpected_response("AFC error status response too short for error code");
  }
  const std::uint64_t code = le64_at(packet.header_payload, 0);
  if (code != 0) throw TethraError::afc(afc_error_from_code(code));
  return packet;
}

void afc_make_dir(AfcClient& client, std::string_view path) {
  check_path(path);
  afc_send_packet(client, afc_build_packet(client, AfcOpcode::MakeDir, bytes_of(path), {}));
  afc_read_packet(client);
}

std::unique_ptr<AfcFileDescriptor> afc_open(AfcClient& client, std::string_view path, std::uint64_t mode) {
  check_path(path);
  std::vector<std::uint8_t> header_payload;
  put_le64(header_payload, mode);
  header_payload.insert(header_payload.end(), path.begin(), path.end());
  afc_send_packet(client, afc_build_packet(client, AfcOpcode::FileOpen, std::move(header_payload), {}));
  const AfcPacket reply = afc_read_packet(client);
  if (reply.header_payload.size() < 8) {
    platform::log::warn(kTarget, "Header payload fd is less than 8 bytes");
    throw TethraError::unexpected_response("AFC FileOpen response header payload too short for fd");
  }
  return new_afc_file_descriptor(client, le64_at(reply.header_payload, 0), std::string(path));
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

AfcPacket afc_request(AfcFileDescriptor& descriptor, AfcOpcode operation,
                      std::vector<std::uint8_t> header_payload, std::vector<std::uint8_t> payload) {
  AfcClient& client = descriptor.client();
  afc_send_packet(client, afc_build_packet(client, operation, std::move(header_payload), std::move(payload)));
  return afc_read_packet(client);
}

void afc_write(AfcFileDescriptor& descriptor, std::span<const std::uint8_t> bytes) {
  for (std::size_t offset = 0; offset < bytes.size(); offset += kWriteChunk) {
    const auto chunk = bytes.subspan(offset, std::min(kWriteChunk, bytes.size() - offset));
    afc_request(descriptor, AfcOpcode::Write, fd_payload(descriptor.fd()), {chunk.begin(), chunk.end()});
  }
}

void afc_close(AfcFileDescriptor& descriptor) {
  afc_request(descriptor, AfcOpcode::FileClose, fd_payload(descriptor.fd()), {});
  descriptor.mark_closed();
}

}  // namespace tethra::services::afc
