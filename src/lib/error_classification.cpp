/*
 * Walks the tree of causes in a library report and stops at the first one that maps to an
 * application error kind. Each cause is judged by its concrete type and code first and by its
 * rendered text last. The helpers return an empty optional for "not recognised", which lets the
 * search go on to the next test or the next cause. Whichever cause decides the kind, the message
 * is the text of the whole report.
 */
#include "src/lib/error_classification.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "corvane/util/error.hpp"
#include "platform/credentials/error.hpp"
#include "tethra/error.hpp"

namespace palomire {

namespace {

using Kind = AppError::Kind;
using platform::report::Node;

// Compared only within an AuthWithMessage error; the code below only within a DeveloperError.
constexpr std::int64_t kAccountLockedCode = -20209;
constexpr std::int64_t kUnderageCode = 1102;
// This phrase and those below are matched as case-sensitive substrings, so a rewording in the
// library would silently send the error to another kind, often Misc.
constexpr std::string_view kMaxAppsPhrase = "maximum number of installed apps";
constexpr std::string_view kNotEnoughAppIdsPhrase = "Not enough available app IDs";
constexpr std::string_view kAnisettePhrases[] = {
    "Failed to get anisette data for login",
    "Failed to get anisette client info",
    "Failed to get anisette headers",
};

// Compares the exact type, so a context of a class derived from T gives null. That check is what
// makes the cast valid.
template <class T>
const T* context_as(const Node& node) {
  if (node.context->type() != std::type_index(typeid(T))) return nullptr;
  return static_cast<const T*>(node.context->value());
}

std::optional<Kind> classify_device_error(const tethra::TethraError& error) {
  if (error.kind() == tethra::TethraError::Kind::Socket) return Kind::DeviceComs;
  // The error kind alone is not enough: verification can fail for other reasons, so the phrase
  // must be present too.
  if (error.kind() == tethra::TethraError::Kind::ApplicationVerificationFailed &&
      std::string_view(error.what()).find(kMaxAppsPhrase) != std::string_view::npos) {
    return Kind::MaxApps;
  }
  return std::nullopt;
}

std::optional<Kind> classify_sideload_error(const corvane::SideloadError& error) {
  using SideloadKind = corvane::SideloadError::Kind;
  switch (error.kind()) {
    case SideloadKind::AuthWithMessage:
      // Any other code is still a login failure, so this case always yields a kind, as does the
      // developer case below.
      return error.code() == kAccountLockedCode ? Kind::AccountLocked : Kind::Auth;
    case SideloadKind::DeveloperError:
      return error.code() == kUnderageCode ? Kind::Underage : Kind::Developer;
    case SideloadKind::TethraError:
      // Relies on an error of this kind carrying its device error, as the pointer is dereferenced
      // unchecked.
      return classify_device_error(*error.tethra_error());
    default:
      return std::nullopt;
  }
}

std::optional<Kind> classify_text(const std::string& text) {
  if (text.find(kNotEnoughAppIdsPhrase) != std::string::npos) return Kind::NotEnoughAppIds;
  for (const std::string_view phrase : kAnisettePhrases) {
    if (text.find(phrase) != std::string::npos) return Kind::Anisette;
  }
  return std::nullopt;
}

// Handles just the one-text kinds that the classifiers can return; a new result there needs a case
// here or it ends up as Misc.
AppError with_report_text(Kind kind, std::string text) {
  switch (kind) {
    case Kind::MaxApps:
      return AppError::max_apps(std::move(text));
    case Kind::NotEnoughAppIds:
      return AppError::not_enough_app_ids(std::move(text));
    case Kind::DeviceComs:
      return AppError::device_coms(std::move(text));
    case Kind::Underage:
      return AppError::underage(std::move(text));
    case Kind::AccountLocked:
      return AppError::account_locked(std::move(text));
    case Kind::Developer:
      return AppError::developer(std::move(text));
    case Kind::Auth:
      return AppError::auth(std::move(text));
    case Kind::Anisette:
      return AppError::anisette(std::move(text));
    case Kind::Keyring:
      return AppError::keyring(std::move(text));
    default:
      return AppError::misc(std::move(text));  // the classification gives no other kind
  }
}

// A typed error that yields no kind is not the end: it falls through to the text test, so its
// wording can still decide.
std::optional<Kind> classify_cause(const Node& node) {
  if (context_as<platform::credentials::CredentialError>(node) != nullptr) return Kind::Keyring;
  if (const auto* sideload = context_as<corvane::SideloadError>(node)) {
    if (auto kind = classify_sideload_error(*sideload)) return kind;
  }
  // Library code may also report a device error directly, without the sideloading wrapper.
  if (const auto* device = context_as<tethra::TethraError>(node)) {
    if (auto kind = classify_device_error(*device)) return kind;
  }
  return classify_text(platform::report::render(node));
}

}  // namespace

// The report is held by value, which keeps the nodes alive while the stack holds bare pointers to
// them.
AppError app_error_from_report(platform::report::Report report) {
  std::string text = report.text();
  std::vector<const Node*> stack{&report.root()};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (const auto kind = classify_cause(*node)) return with_report_text(*kind, std::move(text));
    // Pushed in reverse so that the first child is popped first. For a root with children A and B,
    // where A has child C, the order is root, A, C, B.
    for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
      stack.push_back(child->get());
  }
  return AppError::misc(std::move(text));
}

}  // namespace palomire
