/*
 * Builds the host's pairing identity and writes it out as a property list. The constructor derives
 * the identifier from the name and then calls regenerate_keys, which can run again later to put a
 * new key pair under the same identifier. to_bytes serialises what to_value gathers, so both
 * results contain the private key and need the same care as the key itself.
 */
#include "tethra/remote_pairing/record.hpp"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "platform/plist/codec.hpp"
#include "tethra/error.hpp"

namespace tethra::remote_pairing {

namespace {

constexpr std::array<std::uint8_t, 16> kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                        0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace

std::string uuid_v3_dns(std::span<const std::uint8_t> name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, 16> hash{};
  unsigned size = 0;
  // The namespace goes into the hash before the name; the other order would give another UUID. A
  // null context and an OpenSSL set-up that refuses MD5 end in the same error.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), kDnsNamespace.data(), kDnsNamespace.size()) != 1 ||
      EVP_DigestUpdate(context.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), hash.data(), &size) != 1 || size != hash.size())
    throw TethraError::internal_error("MD5 is not available");
  // The top four bits become version 3, so 0xA7 turns into 0x37. In byte 8 the top two bits become
  // binary 10, so 0xC5 turns into 0x85.
  hash[6] = static_cast<std::uint8_t>((hash[6] & 0x0F) | 0x30);
  hash[8] = static_cast<std::uint8_t>((hash[8] & 0x3F) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < hash.size(); ++i) {
    // Gives groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", hash[i]);
  }
  return text;
}

RPPairing::RPPairing(std::span<const std::uint8_t> name) : identifier_(uuid_v3_dns(name)) {
  regenerate_keys();
}

void RPPairing::regenerate_keys() {
  private_key_ = random_secret(32);
  public_key_ = ed25519_public(private_key_);
  // The old key goes with the old pair, and to_value leaves out "alt_irk" until set_alt_irk is
  // called.
  alt_irk_.reset();
}

platform::plist::Value RPPairing::to_value() const {
  using platform::plist::Data;
  platform::plist::Dictionary dictionary;
  dictionary.insert_or_assign("public_key", Data(public_key_));
  dictionary.insert_or_assign("private_key", Data(private_key_.bytes().begin(), private_key_.bytes().end()));
  dictionary.insert_or_assign("identifier", identifier_);
  if (alt_irk_)
    dictionary.insert_or_assign("alt_irk", Data(alt_irk_->bytes().begin(), alt_irk_->bytes().end()));
  return platform::plist::Value(std::move(dictionary));
}

std::vector<std::uint8_t> RPPairing::to_bytes() const {
  const std::string xml = platform::plist::write_xml(to_value());
  return {xml.begin(), xml.end()};
}

}  // namespace tethra::remote_pairing
