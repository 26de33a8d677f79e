/*
 * Sends data through a SocketStream over a local socket pair and checks write_pieces: a large
 * transfer must arrive complete and in order, and a write to a peer that is gone must end in a
 * Socket error.
 */
#include "tethra/stream.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "tethra/error.hpp"
#include "tethra/tests/support/socket_pair.hpp"

namespace tethra {
namespace {

using tethra::testing::SocketPair;

TEST(SocketStream, WritePiecesKeepsEveryByteInOrder) {
  // Larger than a socket's buffer, so the sends end inside pieces; empty pieces are skipped.
  const std::vector<std::size_t> sizes = {40, 8, 0, 3 * 1024 * 1024 + 7, 1, 0, 9, 1, 1, 1, 1, 1, 1, 65536};
  std::vector<std::vector<std::uint8_t>> pieces;
  std::vector<std::uint8_t> expected;
  for (std::size_t index = 0; index < sizes.size(); ++index) {
    std::vector<std::uint8_t> piece(sizes[index]);
    // The pieces start at different values, so swapped or lost ones show up: piece 3 starts at 93,
    // piece 9 at 279 mod 256 = 23.
    std::iota(piece.begin(), piece.end(), static_cast<std::uint8_t>(index * 31));
    expected.insert(expected.end(), piece.begin(), piece.end());
    pieces.push_back(std::move(piece));
  }
  SocketPair pair;
  auto stream = pair.take_stream();
  std::vector<std::uint8_t> received;
  // The peer must read while the stream writes, because the data exceeds the socket buffer and a
  // blocking write would otherwise never finish.
  std::thread peer([&] { received = pair.peer_read_exact(expected.size()); });
  const std::vector<std::span<const std::uint8_t>> spans(pieces.begin(), pieces.end());
  stream->write_pieces(spans);
  peer.join();
  EXPECT_TRUE(received == expected);
}

TEST(SocketStream, WritePiecesToAPeerThatHungUpIsASocketError) {
  SocketPair pair;
  auto stream = pair.take_stream();
  pair.peer_hang_up();
  const std::vector<std::uint8_t> bytes(1024, 1);
  const std::span<const std::uint8_t> pieces[] = {bytes, bytes};
  try {
    stream->write_pieces(pieces);
    ADD_FAILURE() << "written";
  } catch (const TethraError& error) {
    EXPECT_EQ(error.kind(), TethraError::Kind::Socket);
  }
}

}  // namespace
}  // namespace tethra
