// The AFC client: packets, the file operations the system uses, and open-file descriptors.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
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
// Builds the packet with the client's next number and sends it without copying the payload.
void afc_send_request(AfcClient& client, AfcOpcode operation, std::span<const std::uint8_t> header_payload,
                      std::span<const std::uint8_t> payload);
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

// Requests sent ahead of their replies, so that the phone works through one while the next is on
// its way. The phone answers each request in turn: replies are matched to requests by order.
// Small requests are gathered and leave together, in one socket write, when the gathered bytes
// would pass a socket piece, with the next large request, or before any reply is waited for.
// Replies are read when the window of requests in flight is full, when one is waited for and on
// `drain`. A broken stream ends the reading at once.
//
// Each request has a place among the caller's operations (its `Order`; by default the order in
// which requests are sent). A caller that sends some requests ahead of others, such as the next
// files' opens ahead of the current file's writes, gives places that say where each would have
// come in a one-by-one run; the failure reported is then the one that such a run would have met
// first. Replies placed after a known failure are still read, so none is left unread, but their
// callbacks are not run, and no request placed after it is sent.
class AfcPipeline {
 public:
  // Runs once the request's reply has been read and accepted.
  using OnReply = std::function<void(const AfcPacket&)>;
  using Order = std::uint64_t;
  // A request's number among those sent through the pipeline, from 0.
  using Ticket = std::uint64_t;
  // Up to this many requests, and payload bytes, wait for their replies at a time.
  static constexpr std::size_t kWindowRequests = 256;
  static constexpr std::size_t kWindowBytes = std::size_t{16} * 1024 * 1024;

  explicit AfcPipeline(AfcClient& client) noexcept : client_(client) {}
  AfcPipeline(const AfcPipeline&) = delete;
  AfcPipeline& operator=(const AfcPipeline&) = delete;
  AfcClient& client() noexcept { return client_; }

  // Sends one request once there is room in the window. A known failure placed before it is
  // thrown instead, after the rest are read; so is a failed send, unless a failure placed before
  // it came back.
  Ticket send(AfcOpcode operation, std::span<const std::uint8_t> header_payload,
              std::span<const std::uint8_t> payload, OnReply on_reply = {},
              std::optional<Order> order = std::nullopt);
  // Paths with a ".." component are refused (InvalidArgument).
  Ticket make_dir(std::string_view path, std::optional<Order> order = std::nullopt);
  // `opened` gets the descriptor when the reply comes.
  Ticket open(std::string_view path, std::uint64_t mode,
              std::function<void(std::unique_ptr<AfcFileDescriptor>)> opened);
  // `opened` gets the phone's handle of the file when the reply comes.
  Ticket open_handle(std::string_view path, std::uint64_t mode, std::function<void(std::uint64_t)> opened,
                     std::optional<Order> order = std::nullopt);
  // `written` runs when the phone has taken the chunk (at most 1 MiB).
  Ticket write(const AfcFileDescriptor& descriptor, std::span<const std::uint8_t> chunk,
               std::function<void()> written = {}, std::optional<Order> order = std::nullopt);
  // Makes `path` a symbolic link to `target` (taken as it is, never followed here).
  Ticket make_link(std::string_view target, std::string_view path, std::optional<Order> order = std::nullopt);
  // The descriptor is marked closed when the reply comes, and released with the request.
  Ticket close(std::shared_ptr<AfcFileDescriptor> descriptor, std::optional<Order> order = std::nullopt);

  // Sends what is gathered.
  void flush();
  // Reads replies up to and including the one to `ticket`.
  void wait_for(Ticket ticket);
  // Whether a failure placed before `order` is known, so that nothing from there on is sent.
  bool failed_before(Order order) const noexcept;
  // Reads every reply still outstanding and throws the first failure.
  void drain();
  // Reads every reply still outstanding and throws the first failure placed before `order`,
  // or else `failure`, a failure of the caller's own at that place.
  [[noreturn]] void fail_at(Order order, std::exception_ptr failure);

  std::size_t outstanding() const noexcept { return pending_.size(); }
  // The place of the first failure known, if any.
  std::optional<Order> failure_place() const noexcept {
    return failure_ ? std::optional<Order>(failure_order_) : std::nullopt;
  }

 private:
  struct Pending {
    Ticket ticket;
    Order order;
    std::size_t payload_size;
    OnReply on_reply;
  };
  void read_replies(std::size_t keep);
  // Writes the gathered bytes, then `parts`; a failure is handled as a failed send.
  void transmit(std::span<const std::span<const std::uint8_t>> parts);
  void note_failure(Order order, std::exception_ptr failure);

  AfcClient& client_;
  std::deque<Pending> pending_;
  std::size_t bytes_in_flight_ = 0;
  std::vector<std::uint8_t> gathered_;  // whole small requests not yet written
  std::size_t gathered_requests_ = 0;   // the last ones of `pending_`
  Ticket next_ticket_ = 0;
  std::exception_ptr failure_;
  Order failure_order_ = 0;
  bool stream_broken_ = false;  // nothing more can be read or sent
  std::exception_ptr broken_;   // the reply that could not be read, if any
};

}  // namespace tethra::services::afc
