#include "corvane/certs/certs.hpp"

#include <cstddef>

namespace corvane::certs {

// Compiled from the .der files beside this one (embed.cmake).
extern const std::uint8_t apple_root_ca[];
extern const std::size_t apple_root_ca_size;
extern const std::uint8_t apple_wwdr_g3[];
extern const std::size_t apple_wwdr_g3_size;

std::span<const std::uint8_t> apple_root_ca_der() {
  return {apple_root_ca, apple_root_ca_size};
}

std::span<const std::uint8_t> apple_wwdr_g3_der() {
  return {apple_wwdr_g3, apple_wwdr_g3_size};
}

}  // namespace corvane::certs
