// The published Apple certificates the program carries, in DER form: the Apple Root CA, which
// the sign-in service's chain ends in, and the Apple Worldwide Developer Relations G3
// intermediate, which issues development certificates.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::certs {

std::span<const std::uint8_t> apple_root_ca_der();
std::span<const std::uint8_t> apple_wwdr_g3_der();

}  // namespace corvane::certs
