// The HTTP client's error: its own text and the texts of its underlying causes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::http {

struct HttpError {
  std::string message;
  // Underlying causes, outermost first ("Connection refused", ...).
  std::vector<std::string> causes;
  // The response status when the failure is an unwanted status, otherwise none.
  std::optional<long> status;
};

inline std::string report_display(const HttpError& error) { return error.message; }
inline std::vector<std::string> report_chain(const HttpError& error) { return error.causes; }

}  // namespace platform::http
