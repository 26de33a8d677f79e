/*
 * Computes the client's side of an SRP exchange in one call: its public value, the session key,
 * its proof and the proof to expect in return. srp_client_proof works on OpenSSL big numbers held
 * by Bn, which zeroes them on release, and the small helpers turn failed OpenSSL calls into
 * TethraError. Values cross between numbers and hashes either padded to the prime's length or in
 * their shortest form, and both sides must choose alike or their proofs will not match.
 */
#include "tethra/remote_pairing/srp.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "tethra/error.hpp"

namespace tethra::remote_pairing {

namespace {

struct BnFree {
  void operator()(BIGNUM* n) const noexcept { BN_clear_free(n); }
};
struct BnContextFree {
  void operator()(BN_CTX* context) const noexcept { BN_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

constexpr unsigned kGenerator = 5;
// 3072 bits / 8.
constexpr std::size_t kPrimeBytes = 384;

void check(int result) {
  if (result != 1) throw TethraError::internal_error("SRP arithmetic failed");
}

Bn fresh() {
  Bn n(BN_new());
  if (!n) throw TethraError::internal_error("SRP arithmetic failed");
  return n;
}

Bn from_bytes(std::span<const std::uint8_t> bytes) {
  Bn n(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!n) throw TethraError::internal_error("SRP arithmetic failed");
  return n;
}

// Shortest big-endian form: the generator 5 becomes one byte, and 0 becomes no bytes at all.
Bytes to_bytes(const BIGNUM* n) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// Fixed width: 5 becomes 383 zero bytes and then 0x05. A number longer than 384 bytes throws.
Bytes padded(const BIGNUM* n) {
  Bytes out(kPrimeBytes);
  if (BN_bn2binpad(n, out.data(), static_cast<int>(out.size())) < 0)
    throw TethraError::internal_error("SRP value exceeds the group");
  return out;
}

Bn prime() {
  Bn n(BN_get_rfc3526_prime_3072(nullptr));
  if (!n) throw TethraError::internal_error("SRP arithmetic failed");
  return n;
}

}  // namespace

// The parts are hashed as one run of bytes, without lengths or separators between them.
Bytes sha512(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes out(64);
  unsigned size = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1)
    throw TethraError::internal_error("SHA-512 is not available");
  for (const auto part : parts)
    if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1)
      throw TethraError::internal_error("SHA-512 failed");
  if (EVP_DigestFinal_ex(context.get(), out.data(), &size) != 1)
    throw TethraError::internal_error("SHA-512 failed");
  return out;
}

Bytes srp_group_prime() {
  return padded(prime().get());
}

SrpClientProof srp_client_proof(const Secret& a, std::string_view user, std::string_view password,
                                std::span<const std::uint8_t> salt, std::span<const std::uint8_t> b_public) {
  std::unique_ptr<BN_CTX, BnContextFree> context(BN_CTX_secure_new());
  if (!context) throw TethraError::internal_error("SRP arithmetic failed");
  BN_CTX* ctx = context.get();
  const Bn n = prime();
  const Bn g = fresh();
  check(BN_set_word(g.get(), kGenerator));
  const Bytes n_bytes = padded(n.get());
  const Bytes g_padded = padded(g.get());
  const Bytes g_bytes = to_bytes(g.get());

  const Bn b = from_bytes(b_public);
  const Bn b_reduced = fresh();
  // Reducing first catches N and its multiples as well as a plain 0, and makes sure that the value
  // fits padded() below.
  check(BN_nnmod(b_reduced.get(), b.get(), n.get(), ctx));
  if (BN_is_zero(b_reduced.get())) throw SrpError("the server's public value is 0 modulo N");

  const Bn a_private = from_bytes(a.bytes());
  // The flag makes BN_mod_exp take its constant-time path, as the exponent is secret.
  BN_set_flags(a_private.get(), BN_FLG_CONSTTIME);
  const Bn a_value = fresh();
  check(BN_mod_exp(a_value.get(), g.get(), a_private.get(), n.get(), ctx));
  SrpClientProof result;
  result.a_public = to_bytes(a_value.get());

  const Bn k = from_bytes(sha512({n_bytes, g_padded}));
  const Bn u = from_bytes(sha512({padded(a_value.get()), padded(b_reduced.get())}));
  // With u = 0 the exponent a + u * x would be just a, and the password would drop out of it.
  if (BN_is_zero(u.get())) throw SrpError("the scrambling value u is 0");

  const Bytes identity = sha512({as_bytes(user), as_bytes(":"), as_bytes(password)});
  const Bn x = from_bytes(sha512({salt, identity}));

  // S = (B - k * g^x) ^ (a + u * x) mod N
  const Bn gx = fresh();
  check(BN_mod_exp(gx.get(), g.get(), x.get(), n.get(), ctx));
  const Bn kgx = fresh();
  check(BN_mod_mul(kgx.get(), k.get(), gx.get(), n.get(), ctx));
  const Bn base = fresh();
  // Takes the password term out of B. With small numbers, N = 23, g = 5, k = 3, x = 2 and B = 4:
  // g^x is 2, k * g^x is 6, and 4 - 6 wraps round to 21, since BN_mod_sub gives no negative
  // result.
  check(BN_mod_sub(base.get(), b_reduced.get(), kgx.get(), n.get(), ctx));
  const Bn ux = fresh();
  // Product and sum stay plain integers. Reducing the exponent modulo N would change the result,
  // because powers do not repeat with period N.
  check(BN_mul(ux.get(), u.get(), x.get(), ctx));
  const Bn exponent = fresh();
  check(BN_add(exponent.get(), a_private.get(), ux.get()));
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
  const Bn s = fresh();
  check(BN_mod_exp(s.get(), base.get(), exponent.get(), n.get(), ctx));
  // S is hashed in its shortest form; padding it would change the key whenever its top byte is 0.
  Bytes s_bytes = to_bytes(s.get());
  result.key = Secret(sha512({s_bytes}));
  OPENSSL_cleanse(s_bytes.data(), s_bytes.size());

  const Bytes hash_n = sha512({n_bytes});
  // Uses the one-byte form of g, unlike k above, which hashes the padded one.
  const Bytes hash_g = sha512({g_bytes});
  Bytes mixed(hash_n.size());
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = hash_n[i] ^ hash_g[i];
  // B goes in exactly as received, not reduced or padded, and A as the bytes handed back in
  // a_public.
  result.proof =
      sha512({mixed, sha512({as_bytes(user)}), salt, result.a_public, b_public, result.key.bytes()});
  result.server_proof = Secret(sha512({result.a_public, result.proof, result.key.bytes()}));
  return result;
}

}  // namespace tethra::remote_pairing
