/*
 * Pins the exact layout of report texts, the walking order, the independence of copies, reading
 * from several threads and the hook installation. Expected texts are built from source locations
 * captured in the tests, so they survive moved lines. Where the full layout does not matter,
 * summary() cuts a text down to its last context line. An installed hook set cannot be removed, so
 * the hook test needs a process in which nothing was installed before it.
 */
#include "platform/report/report.hpp"

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace platform::report {
namespace {

struct IoFailure {
  std::string text;
};
std::string report_display(const IoFailure& failure) {
  return failure.text;
}

// Its report_chain() is found by argument-dependent lookup, which makes chain() return the causes
// instead of an empty list.
struct Chained {
  std::string text;
  std::vector<std::string> causes;
};
std::string report_display(const Chained& error) {
  return error.text;
}
std::vector<std::string> report_chain(const Chained& error) {
  return error.causes;
}

// The one type here that gets a formatter; "plain" or "hooked" in the text tells which path
// produced it.
struct Hooked {
  int code;
};
std::string report_display(const Hooked& hooked) {
  return fmt::format("plain {}", hooked.code);
}

class TextAttachment final : public Attachment {
 public:
  explicit TextAttachment(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// Must match the format items_of() uses for locations.
std::string at(const std::source_location& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

// What the page shows as the summary: the last line with the marker, marker and blanks removed.
std::string summary(const std::string& text) {
  std::string last;
  std::size_t start = 0;
  // The bound includes size() so that text after the last line feed is handled; start then becomes
  // size() + 1 and ends the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (const auto marker = line.find("●"); marker != std::string::npos) {
      // The marker takes several bytes in UTF-8, so its size is added, not 1. Later matches
      // overwrite earlier ones.
      last = line.substr(marker + std::string("●").size());
    }
    start = end + 1;
  }
  const auto first = last.find_first_not_of(' ');
  const auto final = last.find_last_not_of(' ');
  // With no marker, or only blanks after it, first is npos and the result is empty. For " second
  // cause", first is 1 and final is 12, which gives 12 characters.
  return first == std::string::npos ? std::string() : last.substr(first, final - first + 1);
}

TEST(ReportText, ChainOfSingleCausesIsAColumn) {
  const auto inner = std::source_location::current();
  Report report(IoFailure{"Permission denied (os error 13)"}, inner);
  const auto outer = std::source_location::current();
  // push_context() moves the root out of report, and the assignment then gives it the new
  // two-level tree.
  report = std::move(report).push_context("Failed to create storage directory", outer);

  EXPECT_EQ(report.text(),
            "\n ● Failed to create storage directory"
            "\n ╰ " +
                at(outer) +
                "\n │"
                "\n ● Permission denied (os error 13)"
                "\n ╰ " +
                at(inner));
  EXPECT_EQ(summary(report.text()), "Permission denied (os error 13)");
  EXPECT_STREQ(report.what(), report.text().c_str());
  // Locations are relative to the repository.
  EXPECT_EQ(at(inner).rfind("platform/report/tests/report_test.cpp:", 0), 0u) << at(inner);
}

TEST(ReportText, SiblingsMultiLineTextsAndAttachments) {
  const auto here = std::source_location::current();
  Report first = Report(IoFailure{"first cause"}, here).push_context("first context\nsecond line", here);
  Report second = Report(IoFailure{"second cause\nmore"}, here);
  second.attach(std::make_shared<TextAttachment>("note line 1\nnote line 2"));
  // The braced list copies both reports, which share their nodes with the originals. The first
  // cause is placed as an earlier sibling, the second as the last one.
  Report root = Report::with_causes("root", {first, second}, here);
  const std::string loc = at(here);

  // "first cause" is a sole child, so it keeps the rail of "first context" and gets no further
  // indent.
  EXPECT_EQ(root.text(),
            "\n ● root"
            "\n ╰ " +
                loc +
                "\n │"
                "\n ├─ ● first context"
                "\n │  │ second line"
                "\n │  ╰ " +
                loc +
                "\n │  │"
                "\n │  ● first cause"
                "\n │  ╰ " +
                loc +
                "\n │"
                "\n ╰─ ● second cause"
                "\n    │ more"
                "\n    ├ " +
                loc +
                "\n    ╰ note line 1"
                "\n      note line 2");
  // The innermost cause of the last branch is the summary.
  EXPECT_EQ(summary(root.text()), "second cause");
}

TEST(ReportText, ContextChainIsListedBelowItsAttachments) {
  const auto here = std::source_location::current();
  Report report(Chained{"request failed", {"connection refused", "no route\nto host"}}, here);
  report.attach(std::make_shared<TextAttachment>("extra"));

  // "to host" stands after five blanks: one that opens every line, two from the last outer item
  // and two from the last inner item.
  EXPECT_EQ(report.text(),
            "\n ● request failed"
            "\n ├ " +
                at(here) +
                "\n ├ extra"
                "\n ╰ Following the error chain for the context:"
                "\n   ├ connection refused"
                "\n   ╰ no route"
                "\n     to host");
}

TEST(ReportText, TrailingLineFeedAddsNoEmptyLine) {
  const auto here = std::source_location::current();
  Report report(IoFailure{"line\n"}, here);
  report.attach(std::make_shared<TextAttachment>("attached\n"));
  // Both the context and the attachment end in a line feed, and neither may produce a blank row.
  EXPECT_EQ(report.text(), "\n ● line\n ├ " + at(here) + "\n ╰ attached");
  // A standard exception shows its what().
  EXPECT_EQ(summary(Report(std::runtime_error("from what()")).text()), "from what()");
}

TEST(ReportTree, FindAndVisitWalkDepthFirst) {
  Report left = Report(IoFailure{"left leaf"}).push_context("left");
  Report right = Report(Chained{"right leaf", {}}).push_context("right");
  Report root = Report::with_causes("root", {left, right});

  std::vector<std::string> order;
  root.visit([&](const Node& node) {
    order.push_back(node.context->text());
    return false;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"root", "left", "left leaf", "right", "right leaf"}));
  ASSERT_NE(root.find<IoFailure>(), nullptr);
  EXPECT_EQ(root.find<IoFailure>()->text, "left leaf");
  ASSERT_NE(root.find<Chained>(), nullptr);
  EXPECT_EQ(root.find<Chained>()->text, "right leaf");
  EXPECT_EQ(root.find<Hooked>(), nullptr);
  ASSERT_NE(root.find<Message>(), nullptr);
  // "left" and "right" are messages too; the root wins because a node is visited before its
  // children.
  EXPECT_EQ(root.find<Message>()->text, "root");

  std::size_t visited = 0;
  // Returning true at the second node must stop the walk, so the count is 2 of the 5 nodes.
  root.visit([&](const Node&) { return ++visited == 2; });
  EXPECT_EQ(visited, 2u);
}

TEST(ReportTree, AttachingLeavesCopiesUnchanged) {
  Report original("base");
  // Calling what() before copying fills the cache, so the copy starts with the old text. The last
  // check fails if attach() does not clear it.
  const std::string before = original.what();
  Report copy = original;
  copy.attach(std::make_shared<TextAttachment>("only on the copy"));
  EXPECT_EQ(original.text(), before);
  EXPECT_STREQ(original.what(), before.c_str());
  EXPECT_NE(copy.text().find("only on the copy"), std::string::npos);
  // Equal first and last positions prove that the attachment is shown once.
  EXPECT_EQ(copy.text().find("only on the copy"), copy.text().rfind("only on the copy"));
  EXPECT_EQ(std::string(copy.what()), copy.text());
}

TEST(ReportTree, TravelsAcrossThreadsAsExceptionPointer) {
  std::exception_ptr caught;
  std::thread worker([&] {
    try {
      throw Report(IoFailure{"from the worker"}).push_context("Failed on the worker");
    } catch (...) {
      caught = std::current_exception();
    }
  });
  worker.join();
  ASSERT_TRUE(caught);

  // Sized before the threads start, so the references to the slots stay valid and each reader
  // writes only its own.
  std::vector<std::string> seen(4);
  std::vector<std::thread> readers;
  for (auto& slot : seen) {
    readers.emplace_back([&caught, &slot] {
      try {
        // The readers may all receive the same exception object, so their what() calls can race to
        // fill one cache.
        std::rethrow_exception(caught);
      } catch (const Report& report) {
        slot = report.what();
      }
    });
  }
  for (auto& reader : readers) reader.join();
  for (const auto& text : seen) {
    EXPECT_EQ(summary(text), "from the worker");
    EXPECT_EQ(text, seen.front());
  }
}

TEST(ReportHooks, InstalledOnceAndFormatTheirType) {
  const Report report(Hooked{3});
  EXPECT_EQ(summary(report.text()), "plain 3");
  // Fails if anything in this process installed a set earlier.
  EXPECT_EQ(installed_hooks(), nullptr);

  HookSet hooks = HookSet::defaults();
  // The trailing line feed is dropped when the text is split into lines, so the summary is still
  // "hooked 3".
  hooks.format<Hooked>([](const Hooked& hooked) { return fmt::format("hooked {}\n", hooked.code); });
  ASSERT_TRUE(install_hooks(std::move(hooks)));
  const HookSet* installed = installed_hooks();
  ASSERT_NE(installed, nullptr);
  EXPECT_TRUE(installed->show_locations());

  // The report was built before the installation, yet it changes because text() renders afresh.
  EXPECT_EQ(summary(report.text()), "hooked 3");
  EXPECT_EQ(summary(Report(IoFailure{"untouched"}).text()), "untouched");

  HookSet other = HookSet::defaults();
  other.format<Hooked>([](const Hooked&) { return std::string("second"); });
  // The rejected set must leave both the published pointer and the first formatter in place.
  EXPECT_FALSE(install_hooks(std::move(other)));
  EXPECT_EQ(installed_hooks(), installed);
  EXPECT_EQ(summary(report.text()), "hooked 3");
}

}  // namespace
}  // namespace platform::report
