// Runs one file-system step of the pipeline; the layer's std::system_error becomes a report, with
// a context line above it when one is given.
#pragma once

#include <source_location>
#include <system_error>
#include <utility>

#include "platform/report/report.hpp"

namespace corvane::sideload {

template <class Step>
auto file_step(Step&& step, std::source_location where = std::source_location::current()) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::system_error& error) {
    throw platform::report::Report(error, where);
  }
}

// `context` is a text or a SideloadError.
template <class Context, class Step>
auto file_step(Context context, Step&& step, std::source_location where = std::source_location::current()) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::system_error& error) {
    throw platform::report::Report(error, where).push_context(std::move(context), where);
  }
}

}  // namespace corvane::sideload
