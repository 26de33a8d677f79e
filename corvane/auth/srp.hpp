// SRP-6a client arithmetic over OpenSSL big numbers, for any group and hash. The sign-in uses
// the 2048-bit group with SHA-256; tests run the same code with other groups.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace corvane::srp {

using Bytes = std::vector<std::uint8_t>;

struct Group {
  Bytes prime;      // N, big-endian
  Bytes generator;  // g, big-endian
  const EVP_MD* hash;
};

// The 2048-bit group of RFC 5054 with g = 2 and SHA-256.
const Group& group_2048_sha256();

Bytes hash(const Group& group, std::initializer_list<std::span<const std::uint8_t>> parts);

// x = H(salt | H(identity | ":" | password)); the sign-in passes an empty identity.
Bytes x_value(const Group& group, std::span<const std::uint8_t> salt, std::string_view identity,
              std::span<const std::uint8_t> password);

// A = g^a mod N, without leading zero bytes.
Bytes public_value(const Group& group, std::span<const std::uint8_t> a);

struct ClientProof {
  Bytes premaster;  // S, without leading zero bytes
  Bytes key;        // K = H(S)
  Bytes m1;
  Bytes expected_m2;
};

// The client's side once B is known. Throws a report "Invalid server public value" when B is
// longer than N or is 0 modulo N.
ClientProof client_proof(const Group& group, std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> big_a, std::span<const std::uint8_t> big_b,
                         std::string_view identity, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> x);

// Constant-time comparison of the server's proof; throws a report naming the failed check.
void verify_server_proof(const ClientProof& proof, std::span<const std::uint8_t> m2);

}  // namespace corvane::srp
