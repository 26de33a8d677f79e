// The remote-pairing primitives against published vectors, and SRP, the channel keys and the record
// identifier against the phone simulator's and Python's own implementations.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/plist/codec.hpp"
#include "tethra/remote_pairing/client.hpp"
#include "tethra/remote_pairing/crypto.hpp"
#include "tethra/remote_pairing/record.hpp"
#include "tethra/remote_pairing/srp.hpp"

namespace tethra::remote_pairing {
namespace {

// Reads two digits at a time, so "0b" gives 11. An odd last digit is dropped, and a pair that
// doesn't start as a number makes std::stoi throw.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The two-digit padding keeps leading zeros, and the lower case matches the form of the expected
// strings, which are compared as text.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The standard output of a command run through the shell.
std::string run(const std::string& command) {
  // Stays empty if the pipe can't be opened.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The exit status isn't looked at. A command that fails leaves empty or partial text, and it is
  // the caller's comparison or JSON parse that then fails. Final newlines are gone by now, so
  // printed lines compare directly.
  return out;
}

// The script lands inside double quotes in a shell command, so Python strings in it must use
// single quotes, and a dollar sign or backtick would be expanded by the shell.
std::string python(const std::string& script) {
  return run("/usr/bin/python3 -c \"" + script + "\"");
}

TEST(ChaCha20Poly1305, SealsTheAeadVector) {
  Bytes key_bytes;
  // Gives the 32 key bytes 0x80 to 0x9F.
  for (int i = 0x80; i < 0xA0; ++i) key_bytes.push_back(static_cast<std::uint8_t>(i));
  const Secret key(key_bytes);
  const Bytes nonce = hex("070000004041424344454647");
  const Bytes associated = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  const Bytes plain(text.begin(), text.end());
  // The ciphertext is as long as the plain text, and the final 32 digits are the 16-byte tag that
  // sealing appends.
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de"
      "0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
      "d26586ce"
      "c64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // A view with a fixed length of 12, made from a pointer and a count. The nonce must really hold
  // 12 bytes and outlive the view.
  const std::span<const std::uint8_t, 12> n(nonce.data(), 12);
  const Bytes sealed = chacha_seal(key, n, plain, associated);
  EXPECT_EQ(hex_of(sealed), expected);
  const auto opened = chacha_open(key, n, sealed, associated);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()), plain);

  Bytes changed = sealed;
  // One flipped bit in the ciphertext must make the tag check fail, and so must leaving out the
  // associated data in the next call.
  changed[5] ^= 1;
  EXPECT_FALSE(chacha_open(key, n, changed, associated));
  EXPECT_FALSE(chacha_open(key, n, sealed));
  EXPECT_FALSE(chacha_open(key, n, Bytes{}));
  // Anything under 16 bytes can't even hold a tag, so its length has to be checked before the tag
  // is cut off.
  EXPECT_FALSE(chacha_open(key, n, Bytes(15)));
}

TEST(Hkdf, DerivesTheRfcVectors) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = hex("000102030405060708090a0b0c");
  const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  // Salt and info are passed as text. Building the string from iterators keeps the zero byte at
  // the start of the salt, where a C string would end at once.
  const auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  EXPECT_EQ(hex_of(hkdf("SHA256", ikm, text(salt), text(info), 42).bytes()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // With no salt HKDF uses zero bytes of hash length, so the result equals that of the vector with
  // an empty salt.
  EXPECT_EQ(hex_of(hkdf("SHA256", ikm, std::nullopt, "", 42).bytes()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Hkdf, ChannelKeysMatchPython) {
  const Bytes key(32, 0);
  const auto [client, server] = derive_channel_keys(key);
  // Needs the Python cryptography package. The script prints both keys on one line with a space
  // between, client first, which is why the comparison joins them the same way.
  const std::string script =
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF; from cryptography.hazmat.primitives import "
      "hashes; "
      "print(*(HKDF(hashes.SHA512(), 32, None, i).derive(bytes(32)).hex() for i in (b'ClientEncrypt-main', "
      "b'ServerEncrypt-main')))";
  EXPECT_EQ(hex_of(client.bytes()) + " " + hex_of(server.bytes()), python(script));
  // The two directions differ only in their info text, so equal keys would mean the label was
  // ignored.
  EXPECT_NE(client, server);
  EXPECT_EQ(derive_channel_keys(key).first, client);
}

TEST(Curves, MatchTheRfcVectors) {
  const Secret seed(hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  const Bytes public_key = ed25519_public(seed);
  EXPECT_EQ(hex_of(public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes signature = ed25519_sign(seed, Bytes{});
  EXPECT_EQ(hex_of(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f05"
            "95bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(public_key, Bytes{}, signature));
  EXPECT_FALSE(ed25519_verify(public_key, Bytes{1}, signature));
  // A public key of the wrong length counts as a failed verification and doesn't throw.
  EXPECT_FALSE(ed25519_verify(Bytes(31), Bytes{}, signature));

  const Secret alice(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  EXPECT_EQ(hex_of(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Combines this private key with the other side's public key, and the result must equal the
  // published shared secret.
  EXPECT_EQ(
      hex_of(x25519_shared(alice, hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"))
                 .bytes()),
      "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(Secret, IsZeroedWhenReplacedOrWiped) {
  Secret secret(Bytes(32, 0xAB));
  // The assignment replaces a 32-byte value with a 16-byte one, so the size must follow the new
  // content.
  secret = Secret(Bytes(16, 0xCD));
  EXPECT_EQ(secret.size(), 16u);
  Secret moved(std::move(secret));
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the move leaves nothing behind
  moved.wipe();
  EXPECT_TRUE(moved.empty());
  // Different lengths compare as unequal, even when one is a prefix of the other.
  EXPECT_TRUE(equal_in_constant_time(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(equal_in_constant_time(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(equal_in_constant_time(Bytes{1, 2}, Bytes{1}));
}

TEST(Srp, MatchesTheSimulatorsIndependentSide) {
  // The private values of host and phone, and the salt, as hex digits that can go straight onto
  // the script's command line.
  struct Case {
    std::string a;
    std::string b;
    std::string salt;
  };
  const Case cases[] = {
      {std::string(64, '1'), std::string(64, '2'), "00112233445566778899aabbccddeeff"},
      {"9f" + std::string(62, 'e'), "01" + std::string(62, '7'), "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5"},
  };
  const std::string script = std::string(PALOMIRE_SOURCE_DIR) + "/tests/sim/phone/remote_pairing_peer.py";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    const auto vector = nlohmann::json::parse(
        run("/usr/bin/python3 " + script + " srp-vector " + c.a + " " + c.b + " " + c.salt));
    EXPECT_EQ(hex_of(srp_group_prime()), vector["N"].get<std::string>());
    // The host side sees only its own private value, the salt and the phone's public B. The user
    // name and code aren't passed to the script, so they must match the ones it uses itself.
    const SrpClientProof proof = srp_client_proof(Secret(hex(c.a)), "Pair-Setup", "527391", hex(c.salt),
                                                  hex(vector["B"].get<std::string>()));
    // The results are checked in the order they build on each other: public value, session key,
    // host proof, then the proof expected from the phone. The first mismatch therefore shows where
    // the two sides part.
    EXPECT_EQ(hex_of(proof.a_public), vector["A"].get<std::string>());
    EXPECT_EQ(hex_of(proof.key.bytes()), vector["K"].get<std::string>());
    EXPECT_EQ(hex_of(proof.proof), vector["M1"].get<std::string>());
    EXPECT_EQ(hex_of(proof.server_proof.bytes()), vector["M2"].get<std::string>());
  }
}

// The prime itself is also zero modulo N, so comparing B with a literal zero wouldn't be enough.
// With such a B the shared secret would no longer depend on the code.
TEST(Srp, RefusesAServerValueOfZeroModuloN) {
  const Bytes prime = srp_group_prime();
  for (const Bytes& b : {Bytes{0}, prime}) {
    EXPECT_THROW(srp_client_proof(random_secret(32), "Pair-Setup", "527391", Bytes(16, 1), b), SrpError);
  }
}

// Version 3 UUIDs hash a namespace and a name, so the same host name gives the same identifier on
// each run, and an empty name is valid too.
TEST(RPPairing, IdentifierIsPythonsNameBasedUuid) {
  for (const std::string name : {"Palomire-3F2A", "", "host with spaces"}) {
    SCOPED_TRACE(name);
    const std::string expected = python("import uuid; print(uuid.uuid3(uuid.NAMESPACE_DNS, '" + name + "'))");
    EXPECT_EQ(RPPairing(as_bytes(name)).identifier(), expected);
  }
}

TEST(RPPairing, KeepsTheIdentifierAndRenewsKeys) {
  RPPairing first(as_bytes("host"));
  const RPPairing second(as_bytes("host"));
  EXPECT_EQ(first.identifier(), second.identifier());
  // The same name yields the same identifier but a fresh key pair, so an identifier alone doesn't
  // prove which keys a record holds.
  EXPECT_NE(first.public_key(), second.public_key());
  EXPECT_EQ(first.public_key(), ed25519_public(first.private_key()));
  // In the text form of a UUID, position 14 is the version digit and position 19 the variant,
  // which must be 8, 9, a or b.
  EXPECT_EQ(first.identifier()[14], '3');
  EXPECT_NE(std::string("89ab").find(first.identifier()[19]), std::string::npos);

  // Parses the stored form back and lists its keys in stored order, so the checks below cover
  // order as well as presence.
  const auto keys = [](const RPPairing& record) {
    std::vector<std::string> out;
    const platform::plist::Value stored = platform::plist::parse(record.to_bytes());
    for (const auto& [key, value] : *stored.as_dictionary()) out.push_back(key);
    return out;
  };
  EXPECT_EQ(keys(first), (std::vector<std::string>{"public_key", "private_key", "identifier"}));
  first.set_alt_irk(Secret(Bytes(16, 9)));
  EXPECT_EQ(keys(first), (std::vector<std::string>{"public_key", "private_key", "identifier", "alt_irk"}));
  const Bytes old_public = first.public_key();
  const std::string identifier = first.identifier();
  // New keys drop the alt_irk from the record, while the identifier stays.
  first.regenerate_keys();
  EXPECT_EQ(keys(first), (std::vector<std::string>{"public_key", "private_key", "identifier"}));
  EXPECT_EQ(first.identifier(), identifier);
  EXPECT_NE(first.public_key(), old_public);
  const Bytes stored = first.to_bytes();
  const std::string xml(stored.begin(), stored.end());
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // record is stored as an XML plist and not a binary one.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
}

}  // namespace
}  // namespace tethra::remote_pairing
