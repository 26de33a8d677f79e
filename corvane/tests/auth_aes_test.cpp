// Known-answer tests of the two AES modes with published vectors: NIST SP 800-38A F.2.6
// (CBC-AES256.Decrypt) and the AES-256 test cases 13 to 18 of McGrew and Viega's GCM paper,
// whose cases 17 and 18 use IVs of 8 and 60 bytes, the path a 16-byte IV takes.
#include "corvane/auth/aes.hpp"

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "corvane/tests/failure.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time and ignores a single one left at the end, so the literals need an
// even number of digits.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Works on a copy, so the original stays intact for the next variation. The mask is XORed in, so
// 0x01 changes the lowest bit and 0x80 the highest; at() throws if the position lies outside the
// vector.
Bytes flip(Bytes bytes, std::size_t at, std::uint8_t mask) {
  bytes.at(at) ^= mask;
  return bytes;
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// All 64 plaintext bytes are expected back, so the function removes no padding, even though the
// last byte, hex 10, could be taken for a padding length of 16.
TEST(Aes256Cbc, DecryptsTheNistVector) {
  const Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes ciphertext =
      hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
          "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  const Bytes plaintext =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  EXPECT_EQ(aes256_cbc_decrypt(key, iv, ciphertext), plaintext);
  // Each block depends only on itself and the one before: the last two blocks alone, with the
  // second ciphertext block as IV, give the last two plaintext blocks.
  EXPECT_EQ(aes256_cbc_decrypt(key, Bytes(ciphertext.begin() + 16, ciphertext.begin() + 32),
                               Bytes(ciphertext.begin() + 32, ciphertext.end())),
            Bytes(plaintext.begin() + 32, plaintext.end()));

  struct Case {
    std::string_view name;
    Bytes key, iv, ciphertext;
  };
  // Each row spoils one input and keeps the others valid. The ciphertext must be a non-empty
  // multiple of 16 bytes, the key 32 bytes and the IV 16; a wrong key or IV size gives the same
  // error text as a wrong length.
  const Case refused[] = {
      {"no bytes", key, iv, {}},
      {"17 bytes", key, iv, Bytes(ciphertext.begin(), ciphertext.begin() + 17)},
      {"16-byte key", Bytes(key.begin(), key.begin() + 16), iv, ciphertext},
      {"12-byte IV", key, Bytes(iv.begin(), iv.begin() + 12), ciphertext},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { aes256_cbc_decrypt(c.key, c.iv, c.ciphertext); }), "Padding error");
  }
}

// Every case is first decrypted as published and then five times with one input changed, so a
// decryptor that produced the right text without checking the tag would still fail.
TEST(Aes256Gcm, DecryptsThePublishedTestCases) {
  const Bytes zero_key(32, 0);
  const Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes plaintext =
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
          "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  // Cases 16 to 18 stop after 60 bytes, three full blocks and 12 bytes more, which tests a partial
  // last block.
  const Bytes short_plaintext(plaintext.begin(), plaintext.begin() + 60);
  const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  struct Case {
    int number;
    // These six values share one type, so two of them swapped in a row would still compile; keep
    // to this order.
    Bytes key, iv, aad, ciphertext, tag, plaintext;
  };
  const Case cases[] = {
      {13, zero_key, Bytes(12, 0), {}, {}, hex("530f8afbc74536b9a963b4f1c4cb738b"), {}},
      {14,
       zero_key,
       Bytes(12, 0),
       {},
       hex("cea7403d4d606b6e074ec5d3baf39d18"),
       hex("d0d1c8a799996bf0265b98b5d48ab919"),
       Bytes(16, 0)},
      {15,
       key,
       hex("cafebabefacedbaddecaf888"),
       {},
       hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
           "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"),
       hex("b094dac5d93471bdec1a502270e3cc6c"),
       plaintext},
      {16, key, hex("cafebabefacedbaddecaf888"), aad,
       hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
           "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"),
       hex("76fc6ece0f4e1768cddf8853bb2d551b"), short_plaintext},
      {17, key, hex("cafebabefacedbad"), aad,
       hex("c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0"
           "feb582d33934a4f0954cc2363bc73f7862ac430e64abe499f47c9b1f"),
       hex("3a337dbf46a792c45e454913fe2ea8f2"), short_plaintext},
      {18, key,
       hex("9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728"
           "c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b"),
       aad,
       hex("5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf4"
           "0fc0c3b780f244452da3ebf1c5d82cdea2418997200ef82e44ae7e3f"),
       hex("a44a8266ee1c8eb0c8b5d4cf5ae9f19a"), short_plaintext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The function takes one buffer with the 16-byte tag at its end. In case 13 the ciphertext is
    // empty, so the buffer is the tag alone and the result has no bytes.
    const Bytes sealed = join(c.ciphertext, c.tag);
    EXPECT_EQ(aes256_gcm_decrypt(c.key, c.iv, c.aad, sealed), c.plaintext);

    // The tag covers the key, the IV, the additional data and every ciphertext byte.
    const Bytes other_iv = flip(c.iv, c.iv.size() - 1, 0x01);
    // GCM fills the additional data with zeros up to a full block before hashing it. Adding a zero
    // byte to the 20 bytes of aad therefore leaves the padded blocks unchanged, and only the
    // length, which is hashed as well, gives the difference away.
    const Bytes other_aad = join(c.aad, Bytes{0x00});
    // The last byte belongs to the tag, so this checks that the tag is compared right to its end.
    const Bytes last_byte = flip(sealed, sealed.size() - 1, 0x80);
    // Changes the first ciphertext byte, except in case 13, where byte 0 is already part of the
    // tag.
    const Bytes first_byte = flip(sealed, 0, 0x01);
    const Bytes other_key = flip(c.key, 0, 0x01);
    // Each lambda has a type of its own, so std::function gives them a common one to loop over.
    // Capturing by reference is fine because they run before the variables of this round go away.
    for (const auto& run : std::initializer_list<std::function<void()>>{
             [&] { aes256_gcm_decrypt(c.key, other_iv, c.aad, sealed); },
             [&] { aes256_gcm_decrypt(c.key, c.iv, other_aad, sealed); },
             [&] { aes256_gcm_decrypt(c.key, c.iv, c.aad, last_byte); },
             [&] { aes256_gcm_decrypt(c.key, c.iv, c.aad, first_byte); },
             [&] { aes256_gcm_decrypt(other_key, c.iv, c.aad, sealed); },
         })
      EXPECT_EQ(failure(run), "Failed to decrypt gcm: authentication tag mismatch");
  }
  // Fifteen bytes cannot hold a 16-byte tag, so the input is refused with a text of its own before
  // any tag is compared.
  EXPECT_EQ(failure([&] { aes256_gcm_decrypt(key, Bytes(12, 0), {}, Bytes(15, 0)); }),
            "Failed to decrypt gcm: cipher setup failed");
}

}  // namespace
}  // namespace corvane
