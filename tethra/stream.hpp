// Byte streams that device protocols run over: a plain socket, or TLS on top of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace tethra {

// A blocking, move-only byte stream. Errors are thrown as TethraError (Socket).
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte, or returns 0 at the end of the stream.
  virtual std::size_t read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes at least one byte; a stream that accepts none throws.
  virtual std::size_t write_some(std::span<const std::uint8_t> bytes) = 0;
  // Writes every byte of `pieces`, in order, as one run of bytes. Streams that can hand several
  // buffers to the kernel at once do so, which saves a copy into one buffer and calls per piece.
  virtual void write_pieces(std::span<const std::span<const std::uint8_t>> pieces);
  virtual void flush() {}
  // Ends blocked reads and writes from another thread; the stream is unusable afterwards.
  virtual void shutdown() noexcept = 0;
};

// A connected socket descriptor (TCP or Unix), closed on destruction.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) noexcept : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  std::size_t read_some(std::span<std::uint8_t> buffer) override;
  std::size_t write_some(std::span<const std::uint8_t> bytes) override;
  void write_pieces(std::span<const std::span<const std::uint8_t>> pieces) override;
  void shutdown() noexcept override;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads exactly `buffer.size()` bytes; an early end is an unexpected-end-of-file Socket error.
void read_exact(Stream& stream, std::span<std::uint8_t> buffer);
// Writes every byte.
void write_all(Stream& stream, std::span<const std::uint8_t> bytes);

// The error every failed read or write turns into.
[[noreturn]] void throw_socket_error(std::error_code code);
[[noreturn]] void throw_unexpected_eof();

}  // namespace tethra
