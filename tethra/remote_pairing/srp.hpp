// The client side of SRP-6a over the 3072-bit group (generator 5) with SHA-512 for every hash,
// computed from its formulas.
#pragma once

#include <span>
#include <stdexcept>
#include <string_view>

#include "tethra/remote_pairing/crypto.hpp"

namespace tethra::remote_pairing {

// The computation refused the phone's values; what() says why.
class SrpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SrpClientProof {
  Bytes a_public;       // A, big-endian without leading zero bytes
  Secret key;           // K = H(S), 64 bytes
  Bytes proof;          // M1 = H(H(N) xor H(g) | H(I) | s | A | B | K)
  Secret server_proof;  // the expected M2 = H(A | M1 | K)
};

// The group's prime N as 384 big-endian bytes.
Bytes srp_group_prime();

// `a` is the private value (big-endian); throws SrpError for a B that is 0 modulo N or a
// scrambling value u of 0.
SrpClientProof srp_client_proof(const Secret& a, std::string_view user, std::string_view password,
                                std::span<const std::uint8_t> salt, std::span<const std::uint8_t> b_public);

// SHA-512 over the parts in order.
Bytes sha512(std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace tethra::remote_pairing
