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

// Gives big-endian bytes without leading zeros, and no bytes at all for zero. Comparing against
// this form requires the code under test to return its numbers just as short.
Bytes bytes_of(const BIGNUM* n) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// Allocates a new number, which the caller must free.
BIGNUM* bn_of(const Bytes& bytes) {
  return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

Bytes text(std::string_view t) {
  return Bytes(t.begin(), t.end());
}

TEST(Srp, GroupIsTheStandard2048BitGroup) {
  // The table entry belongs to OpenSSL and must not be freed.
  const SRP_gN* standard = SRP_get_default_gN("2048");
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(group_2048_sha256().prime, bytes_of(standard->N));
  EXPECT_EQ(group_2048_sha256().generator, bytes_of(standard->g));
}

TEST(Srp, ClientSideMatchesOpenSslServerSide) {
  for (const char* id : {"1024", "2048"}) {
    SCOPED_TRACE(id);
    const SRP_gN* standard = SRP_get_default_gN(id);
    // OpenSSL's N and g are paired with SHA-1 here, since both sides must use the same hash to
    // reach the same values.
    const Group group{bytes_of(standard->N), bytes_of(standard->g), EVP_sha1()};
    const Bytes salt = {0xBE, 0xB2, 0x53, 0x79, 0xD1, 0xA8, 0x58, 0x1E,
                        0xB5, 0xA7, 0x27, 0x67, 0x3A, 0x24, 0x41, 0xEE};
    const Bytes a(32, 0x5A);
    const Bytes b(32, 0xA7);
    BN_CTX* context = BN_CTX_new();
    BIGNUM* s = bn_of(salt);
    // x is the hash of the salt and of the hash of "alice:password123". It is compared first
    // because the verifier and both session secrets depend on it.
    BIGNUM* x = SRP_Calc_x(s, "alice", "password123");
    const Bytes password = text("password123");
    ASSERT_EQ(x_value(group, salt, "alice", password), bytes_of(x));

    BIGNUM* v = BN_new();
    // The server side starts from the verifier v = g^x mod N and does not use the password itself.
    BN_mod_exp(v, standard->g, x, standard->N, context);
    BIGNUM* b_secret = bn_of(b);
    // The server's public value is B = k*v + g^b mod N, with k derived from N and g.
    BIGNUM* big_b = SRP_Calc_B(b_secret, standard->N, standard->g, v);
    BIGNUM* a_secret = bn_of(a);
    BIGNUM* big_a = SRP_Calc_A(a_secret, standard->N, standard->g);
    const Bytes our_a = public_value(group, a);
    ASSERT_EQ(our_a, bytes_of(big_a));

    BIGNUM* u = SRP_Calc_u(big_a, big_b, standard->N);
    // The server reaches the secret from A, v, u and b, the client from B, x, u and a. They agree
    // only if both derive the same u and k, so one comparison of the premaster covers these as
    // well.
    BIGNUM* server_key = SRP_Calc_server_key(big_a, v, u, b_secret, standard->N);
    const ClientProof proof = client_proof(group, a, our_a, bytes_of(big_b), "alice", salt, bytes_of(x));
    EXPECT_EQ(proof.premaster, bytes_of(server_key));
    // The session key is the hash of the premaster, and the proof expected from the server is the
    // hash of A, m1 and that key, in this order.
    EXPECT_EQ(proof.key, hash(group, {proof.premaster}));
    EXPECT_EQ(proof.expected_m2, hash(group, {our_a, proof.m1, proof.key}));

    // The group's N and g are left out because OpenSSL owns them.
    for (BIGNUM* n : {s, x, v, b_secret, big_b, a_secret, big_a, u, server_key}) BN_free(n);
    BN_CTX_free(context);
  }
}

// Takes two digits at a time; the condition i + 1 < size ignores a single digit left at the end.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The published test vector of RFC 5054, Appendix B: the 1024-bit group, g = 2, SHA-1.
TEST(Srp, MatchesTheRfc5054TestVector) {
  const Group group{
      hex("EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813"
          "D692C6E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885"
          "C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3"),
      Bytes{2}, EVP_sha1()};
  const Bytes salt = hex("BEB25379D1A8581EB5A727673A2441EE");
  const Bytes a = hex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393");
  // B is taken from the vector as it is. The client needs only this public value, so the server's
  // secret b does not appear here.
  const Bytes big_b =
      hex("BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9B6"
          "81CBF8"
          "7837EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A00030B331E"
          "B76840"
          "910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58");
  const Bytes x = x_value(group, salt, "alice", text("password123"));
  // x is as long as a SHA-1 digest, 20 bytes.
  EXPECT_EQ(x, hex("94B7555AABE9127CC58CCF4993DB6CF84D16C124"));
  const Bytes big_a = public_value(group, a);
  EXPECT_EQ(big_a,
            hex("61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358"
                "A2CF1B6E0BFCF99F921530EC8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF0"
                "6530E69F66615261EEF54073CA11CF5858F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B"));
  const ClientProof proof = client_proof(group, a, big_a, big_b, "alice", salt, x);
  EXPECT_EQ(proof.premaster,
            hex("B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A"
                "6F67809F0876E2D013800D6C41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200"
                "210DCC1F10EB33943CD67FC88A2F39A4BE5BEC4EC0A3212DC346D7E474B29EDE8A469FFECA686E5A"));
  EXPECT_EQ(proof.key, hash(group, {proof.premaster}));
}

TEST(Srp, RefusesServerValuesThatAreNotSrp) {
  const Group& group = group_2048_sha256();
  const Bytes a(32, 1);
  const Bytes big_a = public_value(group, a);
  Bytes twice_n = group.prime;
  // The added byte makes the value N + 2^2048. It is not a multiple of N, so a test for B mod N =
  // 0 alone would let it through; it has to be refused for its size.
  twice_n.insert(twice_n.begin(), 0x01);  // longer than N
  const Bytes zero = {0};
  // N itself and 0 are both 0 mod N. With such a B the secret would no longer depend on the
  // password, so the client must stop.
  const Bytes* values[] = {&group.prime, &zero, &twice_n};
  for (const Bytes* b : values) {
    EXPECT_THROW(client_proof(group, a, big_a, *b, "i", Bytes{1}, Bytes{2}), platform::report::Report);
  }
}

TEST(Srp, ServerProofMustMatchExactly) {
  ClientProof proof;
  // Only the expected proof is filled in by hand; the other fields keep their defaults, as this
  // check is about the comparison alone.
  proof.expected_m2 = Bytes(32, 7);
  EXPECT_NO_THROW(verify_server_proof(proof, Bytes(32, 7)));
  Bytes flipped(32, 7);
  flipped[31] ^= 1;
  // One value is a correct prefix that is a byte short, one differs in a single bit of the last
  // byte, and one is empty. Comparing only the common length would accept the first and the last.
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
