// PEM text and Base64, as the pairing record and the TLS set-up need them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tethra {

class PemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Standard alphabet with padding; white space is skipped. Throws PemError.
std::vector<std::uint8_t> base64_decode(std::string_view text);

struct PemSection {
  std::string label;
  std::vector<std::uint8_t> der;
};

// The first section whose label is one of `labels`; sections with other labels are skipped.
// Throws PemError when none is found or a section is malformed.
PemSection first_pem_section(std::string_view text, std::initializer_list<std::string_view> labels);

}  // namespace tethra
