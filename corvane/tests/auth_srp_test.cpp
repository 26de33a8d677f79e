// The SRP arithmetic is checked against OpenSSL's own SRP routines (SHA-1 only), which are an
// implementation independent of ours; OpenSSL marks them deprecated.
#include "corvane/auth/srp.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/bn.h>
#include <openssl/srp.h>

#include <gtest/gtest.h>

#include "platform/report/report.hpp"

namespace corvane::srp {
namespace {

Bytes bytes_of(const BIGNUM* n) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

BIGNUM* bn_of(const Bytes& bytes) {
  return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

Bytes text(std::string_view t) {
  return Bytes(t.begin(), t.end());
}

TEST(Srp, GroupIsTheStandard2048BitGroup) {
  const SRP_gN* standard = SRP_get_default_gN("2048");
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(group_2048_sha256().prime, bytes_of(standard->N));
  EXPECT_EQ(group_2048_sha256().generator, bytes_of(standard->g));
}

TEST(Srp, ClientSideMatchesOpenSslServerSide) {
  for (const char* id : {"1024", "2048"}) {
    SCOPED_TRACE(id);
    const SRP_gN* standard = SRP_get_default_gN(id);
    const Group group{bytes_of(standard->N), bytes_of(standard->g), EVP_sha1()};
    const Bytes salt = {0xBE, 0xB2, 0x53, 0x79, 0xD1, 0xA8, 0x58, 0x1E,
                        0xB5, 0xA7, 0x27, 0x67, 0x3A, 0x24, 0x41, 0xEE};
    const Bytes a(32, 0x5A);
    const Bytes b(32, 0xA7);
    BN_CTX* context = BN_CTX_new();
    BIGNUM* s = bn_of(salt);
    BIGNUM* x = SRP_Calc_x(s, "alice", "password123");
    const Bytes password = text("password123");
    ASSERT_EQ(x_value(group, salt, "alice", password), bytes_of(x));

    BIGNUM* v = BN_new();
    BN_mod_exp(v, standard->g, x, standard->N, context);
    BIGNUM* b_secret = bn_of(b);
    BIGNUM* big_b = SRP_Calc_B(b_secret, standard->N, standard->g, v);
    BIGNUM* a_secret = bn_of(a);
    BIGNUM* big_a = SRP_Calc_A(a_secret, standard->N, standard->g);
    const Bytes our_a = public_value(group, a);
    ASSERT_EQ(our_a, bytes_of(big_a));

    BIGNUM* u = SRP_Calc_u(big_a, big_b, standard->N);
    BIGNUM* server_key = SRP_Calc_server_key(big_a, v, u, b_secret, standard->N);
    const ClientProof proof = client_proof(group, a, our_a, bytes_of(big_b), "alice", salt, bytes_of(x));
    EXPECT_EQ(proof.premaster, bytes_of(server_key));
    EXPECT_EQ(proof.key, hash(group, {proof.premaster}));
    EXPECT_EQ(proof.expected_m2, hash(group, {our_a, proof.m1, proof.key}));

    for (BIGNUM* n : {s, x, v, b_secret, big_b, a_secret, big_a, u, server_key}) BN_free(n);
    BN_CTX_free(context);
  }
}

TEST(Srp, RefusesServerValuesThatAreNotSrp) {
  const Group& group = group_2048_sha256();
  const Bytes a(32, 1);
  const Bytes big_a = public_value(group, a);
  Bytes twice_n = group.prime;
  twice_n.insert(twice_n.begin(), 0x01);  // longer than N
  const Bytes zero = {0};
  const Bytes* values[] = {&group.prime, &zero, &twice_n};
  for (const Bytes* b : values) {
    EXPECT_THROW(client_proof(group, a, big_a, *b, "i", Bytes{1}, Bytes{2}), platform::report::Report);
  }
}

TEST(Srp, ServerProofMustMatchExactly) {
  ClientProof proof;
  proof.expected_m2 = Bytes(32, 7);
  EXPECT_NO_THROW(verify_server_proof(proof, Bytes(32, 7)));
  Bytes flipped(32, 7);
  flipped[31] ^= 1;
  for (const Bytes& m2 : {Bytes(31, 7), flipped, Bytes{}}) {
    try {
      verify_server_proof(proof, m2);
      ADD_FAILURE();
    } catch (const platform::report::Report& report) {
      EXPECT_NE(report.root().context->text().find("Negotiation failed, server proof mismatch: "),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvane::srp
#pragma GCC diagnostic pop
