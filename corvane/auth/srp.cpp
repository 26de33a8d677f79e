/*
 * Does the client's arithmetic for an SRP sign-in over a 2048-bit group with SHA-256. The caller
 * gets A from its secret a, and x from the salt and password, then passes both with the server's B
 * to client_proof. That yields the shared key, the proof m1 to send and the m2 to expect in
 * return. The server's answer is checked last against that same ClientProof. Big numbers travel as
 * big-endian bytes, and OpenSSL failures become reports.
 */
#include "corvane/auth/srp.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "platform/report/report.hpp"

namespace corvane::srp {
namespace {

struct BnFree {
  // BN_clear_free wipes the number before freeing it; the secrets a, x and S pass through this
  // type.
  void operator()(BIGNUM* n) const noexcept { BN_clear_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

[[noreturn]] void crypto_failure() {
  // Empties OpenSSL's error queue of this thread, so that a later, unrelated call does not find a
  // stale error.
  ERR_clear_error();
  throw platform::report::Report("SRP arithmetic failed");
}

Bn bn(std::span<const std::uint8_t> bytes) {
  Bn n(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!n) crypto_failure();
  return n;
}

Bn bn_new() {
  Bn n(BN_new());
  if (!n) crypto_failure();
  return n;
}

// Gives the shortest big-endian form without leading zeros, and no bytes at all for zero. Where a
// fixed width is needed, pad() has to follow.
Bytes to_bytes(const BIGNUM* n) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// Adds zeros in front up to `length`: the generator 2 becomes 255 zero bytes and a 2 for the
// 256-byte prime. A longer value is left whole.
Bytes pad(std::span<const std::uint8_t> value, std::size_t length) {
  Bytes out;
  if (value.size() < length) out.assign(length - value.size(), 0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr const char* kPrime2048 =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB"
    "4B03310D"
    "CD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740A"
    "DBF4FF74"
    "7359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B5"
    "24B0D57D"
    "5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

}  // namespace

const Group& group_2048_sha256() {
  static const Group group = [] {
    BIGNUM* n = nullptr;
    if (BN_hex2bn(&n, kPrime2048) == 0) crypto_failure();
    Bn prime(n);
    return Group{to_bytes(prime.get()), Bytes{2}, EVP_sha256()};
  }();
  return group;
}

// Hashes the parts as one run of bytes, with no separators or lengths between them, so callers
// must supply any separator or padding that both sides agree on.
Bytes hash(const Group& group, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), group.hash, nullptr) != 1) crypto_failure();
  for (auto part : parts) {
    if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) crypto_failure();
  }
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(group.hash)));
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1) crypto_failure();
  out.resize(length);
  return out;
}

// Computes H(salt | H(identity ":" password)). The password is taken as raw bytes, so any
// preparation of it has to be done before the call.
Bytes x_value(const Group& group, std::span<const std::uint8_t> salt, std::string_view identity,
              std::span<const std::uint8_t> password) {
  const std::uint8_t colon = ':';
  const Bytes inner = hash(group, {text_bytes(identity), {&colon, 1}, password});
  return hash(group, {salt, inner});
}

Bytes public_value(const Group& group, std::span<const std::uint8_t> a) {
  std::unique_ptr<BN_CTX, CtxFree> context(BN_CTX_new());
  Bn result = bn_new();
  if (!context || BN_mod_exp(result.get(), bn(group.generator).get(), bn(a).get(), bn(group.prime).get(),
                             context.get()) != 1)
    crypto_failure();
  return to_bytes(result.get());
}

ClientProof client_proof(const Group& group, std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> big_a, std::span<const std::uint8_t> big_b,
                         std::string_view identity, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> x_bytes) {
  const std::size_t width = group.prime.size();
  std::unique_ptr<BN_CTX, CtxFree> context(BN_CTX_new());
  if (!context) crypto_failure();
  const Bn n = bn(group.prime);
  const Bn b_value = bn(big_b);
  // A B wider than N would be reduced silently; a peer that sends one is not speaking SRP.
  if (static_cast<std::size_t>(BN_num_bytes(b_value.get())) > width)
    throw platform::report::Report("Invalid server public value");
  // B = 0 and B = N both reduce to zero, which would leave S without any contribution from the
  // server's secret, so such a B is refused.
  Bn b_mod = bn_new();
  if (BN_nnmod(b_mod.get(), b_value.get(), n.get(), context.get()) != 1) crypto_failure();
  if (BN_is_zero(b_mod.get())) throw platform::report::Report("Invalid server public value");

  const Bytes padded_g = pad(group.generator, width);
  const Bn k = bn(hash(group, {group.prime, padded_g}));
  // Both values are padded to the width of N, so a leading zero byte dropped by to_bytes does not
  // change u. The padded temporaries live until the hash call is done.
  const Bn u = bn(hash(group, {pad(big_a, width), pad(big_b, width)}));
  if (BN_is_zero(u.get())) throw platform::report::Report("Invalid server public value");
  const Bn x = bn(x_bytes);
  const Bn g = bn(group.generator);

  // S = (B - k * g^x) ^ (a + u * x) mod N
  Bn gx = bn_new(), kgx = bn_new(), base = bn_new(), ux = bn_new(), exponent = bn_new(), s = bn_new();
  // Toy case with N = 23, g = 2, k = 3, x = 4, a = 2, u = 2, B = 10: g^x = 16, k * 16 mod N = 2,
  // the base is 8, the exponent 2 + 8 = 10, and S = 3. The exponent is built with plain BN_mul and
  // BN_add because exponents must not be reduced mod N. BN_mod_sub wraps a negative difference
  // back into range.
  if (BN_mod_exp(gx.get(), g.get(), x.get(), n.get(), context.get()) != 1 ||
      BN_mod_mul(kgx.get(), k.get(), gx.get(), n.get(), context.get()) != 1 ||
      BN_mod_sub(base.get(), b_mod.get(), kgx.get(), n.get(), context.get()) != 1 ||
      BN_mul(ux.get(), u.get(), x.get(), context.get()) != 1 ||
      BN_add(exponent.get(), bn(a).get(), ux.get()) != 1 ||
      BN_mod_exp(s.get(), base.get(), exponent.get(), n.get(), context.get()) != 1)
    crypto_failure();

  ClientProof proof;
  proof.premaster = to_bytes(s.get());
  // S is hashed in its shortest form, unlike A and B in u; padding it here would change the key
  // whenever S starts with a zero byte.
  proof.key = hash(group, {proof.premaster});
  const Bytes hn = hash(group, {group.prime});
  const Bytes hg = hash(group, {padded_g});
  Bytes mixed(hn.size());
  for (std::size_t i = 0; i < hn.size(); ++i) mixed[i] = static_cast<std::uint8_t>(hn[i] ^ hg[i]);
  const Bytes hi = hash(group, {text_bytes(identity)});
  // A and B go in exactly as passed, without padding, and the part order is fixed because the
  // server computes the same hash. The expected m2 covers m1, so m1 has to be finished first.
  proof.m1 = hash(group, {mixed, hi, salt, big_a, big_b, proof.key});
  proof.expected_m2 = hash(group, {big_a, proof.m1, proof.key});
  return proof;
}

void verify_server_proof(const ClientProof& proof, std::span<const std::uint8_t> m2) {
  // The sizes are compared first because CRYPTO_memcmp reads m2.size() bytes from both sides; an
  // empty or shortened m2 fails here. The comparison's time does not show where the first
  // difference lies.
  if (m2.size() != proof.expected_m2.size() ||
      CRYPTO_memcmp(m2.data(), proof.expected_m2.data(), m2.size()) != 0)
    throw platform::report::Report(
        "Negotiation failed, server proof mismatch: server proof (M2) does not verify");
}

}  // namespace corvane::srp
