// Error reports: a tree of nodes, each with one typed context (an error value or a message),
// the place where it was created, optional attachments, and its causes as children.
#pragma once

#include <atomic>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace platform::report {

// A context that is only a message ("Failed to list developer teams").
struct Message {
  std::string text;
};

// How a context of type T is shown. A type provides its texts through ADL functions:
//   std::string report_display(const T&)            - required unless T is a std::exception
//   std::string report_debug(const T&)              - optional, defaults to the display text
//   std::vector<std::string> report_chain(const T&) - optional: its own underlying errors, outermost first
template <class T>
concept Displayable = requires(const T& value) {
  { report_display(value) } -> std::convertible_to<std::string>;
};

std::string report_display(const Message& message);

class Context {
 public:
  virtual ~Context() = default;
  virtual std::type_index type() const noexcept = 0;
  virtual const void* value() const noexcept = 0;
  // Display text; a formatter registered in the installed hook set for the type wins.
  virtual std::string text() const = 0;
  virtual std::string debug() const = 0;
  virtual std::vector<std::string> chain() const = 0;
};

class Attachment {
 public:
  virtual ~Attachment() = default;
  virtual std::string text() const = 0;
};

struct Node {
  std::shared_ptr<const Context> context;
  // Shown as the node's first attachment ("file:line") while the hooks show locations.
  std::source_location location;
  std::vector<std::shared_ptr<const Attachment>> attachments;
  std::vector<std::shared_ptr<const Node>> children;
};

// Formatting hooks, installed once per process.
class HookSet {
 public:
  using Formatter = std::function<std::string(const Context&)>;
  // The facility's defaults: every node shows its creation location.
  static HookSet defaults();

  template <class T>
  HookSet& format(std::function<std::string(const T&)> formatter) {
    formatters_.emplace_back(std::type_index(typeid(T)),
                             [formatter = std::move(formatter)](const Context& c) {
                               return formatter(*static_cast<const T*>(c.value()));
                             });
    return *this;
  }
  const Formatter* formatter_for(std::type_index type) const;
  bool show_locations() const noexcept { return show_locations_; }

 private:
  std::vector<std::pair<std::type_index, Formatter>> formatters_;
  bool show_locations_ = true;
};

// The facility's error when a hook set is installed twice.
struct HooksAlreadyInstalled {};
std::string report_display(const HooksAlreadyInstalled&);

// Publishes `hooks` process-wide by one compare-and-swap from the empty state.
// Returns false (and keeps the earlier set) when a set was installed already.
bool install_hooks(HookSet hooks);
// The installed set, or nullptr before installation (then the defaults apply).
const HookSet* installed_hooks() noexcept;

namespace detail {

template <class T>
std::string display_of(const T& value) {
  if constexpr (Displayable<T>) {
    return report_display(value);
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return value.what();
  } else {
    static_assert(Displayable<T>, "a report context needs report_display(const T&) or std::exception");
  }
}

template <class T>
std::string debug_of(const T& value) {
  if constexpr (requires {
                  { report_debug(value) } -> std::convertible_to<std::string>;
                }) {
    return report_debug(value);
  } else {
    return display_of(value);
  }
}

template <class T>
std::vector<std::string> chain_of(const T& value) {
  if constexpr (requires {
                  { report_chain(value) } -> std::convertible_to<std::vector<std::string>>;
                }) {
    return report_chain(value);
  } else {
    return {};
  }
}

std::string hooked_text(std::type_index type, const Context& context, std::string fallback);

template <class T>
class TypedContext final : public Context {
 public:
  explicit TypedContext(T value) : value_(std::move(value)) {}
  std::type_index type() const noexcept override { return typeid(T); }
  const void* value() const noexcept override { return &value_; }
  std::string text() const override { return hooked_text(typeid(T), *this, display_of(value_)); }
  std::string debug() const override { return debug_of(value_); }
  std::vector<std::string> chain() const override { return chain_of(value_); }
  const T& get() const noexcept { return value_; }

 private:
  T value_;
};

template <class T>
std::shared_ptr<const Context> make_context(T value) {
  using Stored = std::decay_t<T>;
  if constexpr (std::is_convertible_v<Stored, std::string_view> && !std::is_same_v<Stored, Message>) {
    return std::make_shared<TypedContext<Message>>(Message{std::string(std::string_view(value))});
  } else {
    return std::make_shared<TypedContext<Stored>>(std::move(value));
  }
}

}  // namespace detail

// The exception that carries a report. Copies share the (immutable) nodes.
class Report final : public std::exception {
 public:
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Report>) explicit Report(
      T context, std::source_location where = std::source_location::current())
      : root_(make_node(detail::make_context(std::move(context)), where, {})) {}

  Report(const Report& other) noexcept
      : std::exception(other), root_(other.root_), what_(other.what_.load()) {}
  Report(Report&& other) noexcept : root_(std::move(other.root_)), what_(other.what_.exchange(nullptr)) {}
  Report& operator=(const Report& other) noexcept;
  Report& operator=(Report&& other) noexcept;
  ~Report() override = default;

  // A new root with `context` whose only child is the old root.
  template <class T>
  Report push_context(T context, std::source_location where = std::source_location::current()) && {
    return Report(make_node(detail::make_context(std::move(context)), where, {std::move(root_)}));
  }
  // A new root with `context` and the given reports as its children, in order.
  template <class T>
  static Report with_causes(T context, std::vector<Report> causes,
                            std::source_location where = std::source_location::current()) {
    std::vector<std::shared_ptr<const Node>> children;
    for (Report& cause : causes) children.push_back(std::move(cause.root_));
    return Report(make_node(detail::make_context(std::move(context)), where, std::move(children)));
  }

  // Adds an attachment to the root node.
  Report& attach(std::shared_ptr<const Attachment> attachment) &;
  Report&& attach(std::shared_ptr<const Attachment> attachment) &&;

  // The first context of type T in a depth-first walk from the root, or nullptr.
  template <class T>
  const T* find() const {
    const T* found = nullptr;
    visit([&](const Node& node) {
      if (node.context->type() == std::type_index(typeid(T))) {
        found = static_cast<const T*>(node.context->value());
        return true;
      }
      return false;
    });
    return found;
  }

  // Depth first, a node before its children, children in order; stops when `visitor` returns true.
  void visit(const std::function<bool(const Node&)>& visitor) const;

  const Node& root() const noexcept { return *root_; }
  // The layered text: a leading line feed, then one line per context and attachment.
  std::string text() const;
  // The same text, kept for the lifetime of the report.
  const char* what() const noexcept override;

 private:
  explicit Report(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  static std::shared_ptr<const Node> make_node(std::shared_ptr<const Context> context,
                                               std::source_location where,
                                               std::vector<std::shared_ptr<const Node>> children);

  std::shared_ptr<const Node> root_;
  // Rendered on the first what(); a report may be read from several threads at once.
  mutable std::atomic<std::shared_ptr<const std::string>> what_;
};

// The layered text of one subtree (used for the classification of a cause on its own).
std::string render(const Node& node);

// A text as diagnostic forms show it: in double quotes, with quotes, backslashes and control characters
// escaped.
std::string debug_quoted(std::string_view text);

}  // namespace platform::report
