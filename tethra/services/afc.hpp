// The AFC client: packets, the file operations the system uses, and open-file descriptors.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tethra/device_connection.hpp"
#include "tethra/services/afc_wire.hpp"

namespace tethra::services::afc {

struct AfcPacketHeader {
  std::uint64_t magic = kMagic;
  std::uint64_t entire_len = 0;
  std::uint64_t header_payload_len = 0;
  std::uint64_t packet_num = 0;
  AfcOpcode operation = AfcOpcode::Status;
  friend bool operator==(const AfcPacketHeader&, const AfcPacketHeader&) = default;
};

struct AfcPacket {
  AfcPacketHeader header;
  std::vector<std::uint8_t> header_payload;
  std::vector<std::uint8_t> payload;
};

std::string debug_form(const AfcPacketHeader& header);
std::string debug_form(const AfcPacket& packet);

struct AfcClient {
  DeviceConnection connection;
  std::uint64_t packet_counter = 0;
};

// Takes the client's packet number, which then goes up by one.
AfcPacket afc_build_packet(AfcClient& client, AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                           std::vector<std::uint8_t> payload);
std::vector<std::uint8_t> afc_packet_serialize(const AfcPacket& packet);
void afc_send_packet(AfcClient& client, const AfcPacket& packet);
// A Status reply with a code other than 0 is thrown as TethraError (Afc).
AfcPacket afc_read_packet(AfcClient& client);

class AfcFileDescriptor;

// Paths with a ".." component are refused (InvalidArgument): callers may not leave their folder.
void afc_make_dir(AfcClient& client, std::string_view path);
std::unique_ptr<AfcFileDescriptor> afc_open(AfcClient& client, std::string_view path, std::uint64_t mode);

// An open file on the phone; borrows its client. Released unclosed, it writes one line to
// standard output and sends nothing.
class AfcFileDescriptor {
 public:
  AfcFileDescriptor(AfcClient& client, std::uint64_t fd, std::string path)
      : client_(client), fd_(fd), path_(std::move(path)) {}
  ~AfcFileDescriptor();
  AfcFileDescriptor(const AfcFileDescriptor&) = delete;
  AfcFileDescriptor& operator=(const AfcFileDescriptor&) = delete;

  AfcClient& client() noexcept { return client_; }
  std::uint64_t fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  bool closed() const noexcept { return closed_; }
  void mark_closed() noexcept { closed_ = true; }

 private:
  AfcClient& client_;
  std::uint64_t fd_;
  std::string path_;
  bool closed_ = false;
};

std::unique_ptr<AfcFileDescriptor> new_afc_file_descriptor(AfcClient& client, std::uint64_t fd,
                                                           std::string path);
AfcPacket afc_request(AfcFileDescriptor& descriptor, AfcOpcode operation,
                      std::vector<std::uint8_t> header_payload, std::vector<std::uint8_t> payload);
// Writes in Write packets of at most 1 MiB; an empty slice sends nothing.
void afc_write(AfcFileDescriptor& descriptor, std::span<const std::uint8_t> bytes);
void afc_close(AfcFileDescriptor& descriptor);

}  // namespace tethra::services::afc
