/*
 * Renders an error tree as layered text and implements the process-wide hook set. Text is built by
 * appending to one string: text() and what() go through render() to render_node(), which writes a
 * context, then the items gathered by items_of(), then recurses into the children. Nodes are
 * shared between reports and stay unchanged, so a change swaps in a new root and drops the cached
 * text. Hooks are looked up at each rendering, so installing a set affects reports that already
 * exist.
 */
#include "platform/report/report.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace platform::report {

namespace {

constexpr std::string_view kChainIntro = "Following the error chain for the context:";
// Handed out through data() as a C string, so it must stay a view of a whole literal with its
// terminating zero.
constexpr std::string_view kRenderFailed = "\n ● (the error report could not be rendered)";

// Splits a text into its lines; a final line feed ends the last line instead of starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = text.find('\n');
    // An empty input ends here with one empty line, so its marker is still printed.
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
    // "a\n" stops here with one line, while "a\n\n" goes round once more and yields "a" and an
    // empty line.
    if (text.empty()) break;
  }
  return lines;
}

// One list item ("├ " / "╰ "): its first line gets the marker, its further lines the continuation.
// `line_start` opens every line (the line feed and the indent).
void append_item(std::string& out, std::string_view line_start, std::string_view text, bool last) {
  const std::string_view first = last ? "╰ " : "├ ";
  const std::string_view further = last ? "  " : "│ ";
  bool first_line = true;
  for (const std::string_view line : split_lines(text)) {
    fmt::format_to(std::back_inserter(out), "{}{}{}", line_start, first_line ? first : further, line);
    first_line = false;
  }
}

// The items a node shows below its context: location, attachments, then the context's own chain.
std::vector<std::string> items_of(const Node& node, const HookSet& hooks) {
  std::vector<std::string> items;
  if (hooks.show_locations()) {
    items.push_back(fmt::format("{}:{}", node.location.file_name(), node.location.line()));
  }
  for (const auto& attachment : node.attachments) items.push_back(attachment->text());
  // A registered formatter renders the whole context, underlying errors included.
  if (hooks.formatter_for(node.context->type()) == nullptr) {
    const std::vector<std::string> chain = node.context->chain();
    if (!chain.empty()) {
      // The whole chain becomes one item with no indent of its own. render_node() splits it again
      // and puts the outer indent and continuation before each line, which nests the list.
      std::string listed(kChainIntro);
      for (std::size_t index = 0; index < chain.size(); ++index) {
        append_item(listed, "\n", chain[index], index + 1 == chain.size());
      }
      items.push_back(std::move(listed));
    }
  }
  return items;
}

// The continuation follows the parent's indent, not the node's own, so it has to begin with
// added_indent: "│  │ " is "│  " plus "│ ".
struct Placement {
  std::string_view marker;        // first line of the context
  std::string_view continuation;  // further lines of the context, after the indent below the node
  std::string_view added_indent;  // indent added for everything below the node
};

// A sole child adds no indent, so a chain of single causes stays in one column however deep it is.
constexpr Placement kSole{"● ", "│ ", ""};
constexpr Placement kEarlier{"├─ ● ", "│  │ ", "│  "};
constexpr Placement kLast{"╰─ ● ", "   │ ", "   "};

void render_node(std::string& out, const Node& node, const std::string& indent, const Placement& placement,
                 const HookSet& hooks) {
  const std::string below = indent + std::string(placement.added_indent);
  // Kept in a local because the lines from split_lines() are views into it.
  const std::string text = node.context->text();
  bool first_line = true;
  for (const std::string_view line : split_lines(text)) {
    if (first_line) {
      fmt::format_to(std::back_inserter(out), "\n {}{}{}", indent, placement.marker, line);
    } else {
      fmt::format_to(std::back_inserter(out), "\n {}{}{}", indent, placement.continuation, line);
    }
    first_line = false;
  }
  const std::vector<std::string> items = items_of(node, hooks);
  const std::string item_start = "\n " + below;
  for (std::size_t index = 0; index < items.size(); ++index) {
    append_item(out, item_start, items[index], index + 1 == items.size());
  }
  const auto& children = node.children;
  for (std::size_t index = 0; index < children.size(); ++index) {
    fmt::format_to(std::back_inserter(out), "\n {}│", below);
    // Three children get kEarlier, kEarlier, kLast; the last one's blank indent ends the vertical
    // rail.
    const Placement& child_placement =
        children.size() == 1 ? kSole : (index + 1 == children.size() ? kLast : kEarlier);
    render_node(out, *children[index], below, child_placement, hooks);
  }
}

// Changes once at most, from null to a set that is never freed, so a pointer read from it stays
// valid.
std::atomic<const HookSet*> g_hooks{nullptr};

const HookSet& effective_hooks() {
  static const HookSet defaults = HookSet::defaults();
  const HookSet* installed = installed_hooks();
  return installed != nullptr ? *installed : defaults;
}

}  // namespace

std::string report_display(const Message& message) {
  return message.text;
}

std::string report_display(const HooksAlreadyInstalled&) {
  return "error reporting hooks are already installed";
}

HookSet HookSet::defaults() {
  return HookSet{};
}

// Compares exact types, not bases, and the first match wins, so a second formatter registered for
// the same type has no effect. The pointer refers into this set and lasts while the set is
// unchanged.
const HookSet::Formatter* HookSet::formatter_for(std::type_index type) const {
  for (const auto& [registered, formatter] : formatters_) {
    if (registered == type) return &formatter;
  }
  return nullptr;
}

bool install_hooks(HookSet hooks) {
  auto* candidate = new HookSet(std::move(hooks));
  const HookSet* expected = nullptr;
  // The release half pairs with the acquire load in installed_hooks(), so a reader that sees the
  // pointer also sees the finished set.
  if (g_hooks.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    return true;  // published for the rest of the process; never freed
  }
  // This candidate was never published, so no reader can hold it.
  delete candidate;
  return false;
}

const HookSet* installed_hooks() noexcept {
  return g_hooks.load(std::memory_order_acquire);
}

namespace detail {

// The caller has already built the fallback, so the display text is computed even when a formatter
// replaces it.
std::string hooked_text(std::type_index type, const Context& context, std::string fallback) {
  const HookSet* hooks = installed_hooks();
  if (hooks != nullptr) {
    if (const HookSet::Formatter* formatter = hooks->formatter_for(type)) return (*formatter)(context);
  }
  return fallback;
}

}  // namespace detail

Report& Report::operator=(const Report& other) noexcept {
  if (this != &other) {
    root_ = other.root_;
    what_.store(other.what_.load());
  }
  return *this;
}

// The source is left without root and cached text: its text() is empty, and root() or attach()
// must not be called on it.
Report& Report::operator=(Report&& other) noexcept {
  if (this != &other) {
    root_ = std::move(other.root_);
    what_.store(other.what_.exchange(nullptr));
  }
  return *this;
}

Report& Report::attach(std::shared_ptr<const Attachment> attachment) & {
  // Nodes are shared between copies; the root is copied before it changes.
  auto root = std::make_shared<Node>(*root_);
  root->attachments.push_back(std::move(attachment));
  root_ = std::move(root);
  // The cached text describes the old root; without this reset what() would omit the attachment.
  what_.store(nullptr);
  return *this;
}

// Returns a reference to this same report, so a temporary's result must be moved into a Report
// before the full expression ends.
Report&& Report::attach(std::shared_ptr<const Attachment> attachment) && {
  attach(std::move(attachment));
  return std::move(*this);
}

void Report::visit(const std::function<bool(const Node&)>& visitor) const {
  if (!root_) return;
  std::vector<const Node*> stack{root_.get()};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (visitor(*node)) return;
    // Pushed in reverse so that the first child is popped first, and its whole subtree comes
    // before the second child.
    for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
      stack.push_back(child->get());
    }
  }
}

std::string Report::text() const {
  return root_ ? render(*root_) : std::string();
}

const char* Report::what() const noexcept {
  std::shared_ptr<const std::string> cached = what_.load();
  if (!cached) {
    try {
      auto rendered = std::make_shared<const std::string>(text());
      // Another thread may have rendered meanwhile; either text is the same.
      if (what_.compare_exchange_strong(cached, rendered)) cached = std::move(rendered);
    } catch (...) {  // what() must not throw; a failing formatter leaves a fixed text
      // Nothing is cached here, so the next call tries to render again.
      return kRenderFailed.data();
    }
  }
  // The pointer lasts until attach, assignment or destruction drops the string, or longer if a
  // copy shares it.
  return cached->c_str();
}

std::shared_ptr<const Node> Report::make_node(std::shared_ptr<const Context> context,
                                              std::source_location where,
                                              std::vector<std::shared_ptr<const Node>> children) {
  auto node = std::make_shared<Node>();
  node->context = std::move(context);
  node->location = where;
  node->children = std::move(children);
  return node;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string render(const Node& node) {
  std::string out;
  render_node(out, node, "", kSole, effective_hooks());
  return out;
}

}  // namespace platform::report
