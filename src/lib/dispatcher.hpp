// The single entry point for the page's command calls: exact name match, arguments decoded in
// the table's order, short commands answered inline and the others as tasks.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/shell/app.hpp"

namespace palomire {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kInvalidArgsTemplate = "invalid args `{}` for command `{}`: {}";
inline constexpr std::string_view kMissingKeyTemplate = "command {} missing required key {}";

// An argument that cannot be decoded; what() is the whole rejection text.
class ArgsError : public std::runtime_error {
 public:
  ArgsError(std::string_view key, std::string_view command, std::string_view reason);
};

// Why `value` is not of the expected kind ("invalid type: string \"x\", expected a boolean").
std::string invalid_type_reason(const Json& value, std::string_view expected);

// Decoders of one JSON value; they throw std::invalid_argument with the reason.
struct JsonDecoder {
  static bool boolean(const Json& value);
  static std::string text(const Json& value);
};

// The argument `key` of `command`, decoded by `decode` (absent key: missing-key reason).
template <class Decode>
auto required_arg(const Json& args, std::string_view key, std::string_view command, Decode decode) {
  const auto found = args.find(key);
  if (found == args.end()) throw ArgsError(key, command, fmt::format(kMissingKeyTemplate, command, key));
  try {
    return decode(*found);
  } catch (const std::exception& error) {
    throw ArgsError(key, command, error.what());
  }
}

// The same for an argument that may be absent or null.
template <class Decode>
auto optional_arg(const Json& args, std::string_view key, std::string_view command, Decode decode)
    -> std::optional<decltype(decode(args))> {
  const auto found = args.find(key);
  if (found == args.end() || found->is_null()) return std::nullopt;
  try {
    return decode(*found);
  } catch (const std::exception& error) {
    throw ArgsError(key, command, error.what());
  }
}

enum class Runs { Inline, Task };

// One row of the command table. The body decodes its arguments (ArgsError), runs, and
// answers with its result; an AppError it throws becomes the {type, message} rejection.
struct Command {
  std::string_view name;
  Runs runs;
  std::function<Json(const platform::shell::Call& call)> body;
};

using Spawn = std::function<void(std::function<void()> work, std::string name)>;

// Handles `call` with `table`: false when no name matches exactly (the call is left alone).
bool dispatch(std::span<const Command> table, platform::shell::Call& call, const Spawn& spawn);

// The program's command table: the commands whose bodies are in the program.
std::span<const Command> command_table();

// The shell's command handler: dispatch() over command_table(), tasks on platform::tasks.
bool invoke_handler(platform::shell::Call& call);

}  // namespace palomire
