// Parallel loops whose bodies never let an exception reach the worker pool. An exception leaving a
// body makes oneTBB cancel every algorithm nested under that loop, so sibling jobs already running
// would get their inner loops back with bodies skipped and go on with results never filled. For the
// same reason each loop runs in an isolated context: a caller's own cancellation cannot reach in
// and skip bodies either.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

namespace inkseal {

// Runs job(index) for every index in [0, count). After the first failure, jobs not yet started are
// skipped; once the loop is over, the failure of the lowest index is rethrown.
template <class Job>
void parallel_each(std::size_t count, const Job& job) {
  std::vector<std::exception_ptr> errors(count);
  std::atomic<bool> failed{false};
  tbb::task_group_context context(tbb::task_group_context::isolated);
  tbb::parallel_for(
      std::size_t{0}, count,
      [&](std::size_t index) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
          job(index);
        } catch (...) {
          errors[index] = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      },
      context);
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

// Runs job(index) for every index; every job runs, failures stay in `errors` at their index.
template <class Job>
void parallel_each_keeping(std::size_t count, std::vector<std::exception_ptr>& errors, const Job& job) {
  errors.assign(count, nullptr);
  tbb::task_group_context context(tbb::task_group_context::isolated);
  tbb::parallel_for(
      std::size_t{0}, count,
      [&](std::size_t index) {
        try {
          job(index);
        } catch (...) {
          errors[index] = std::current_exception();
        }
      },
      context);
}

// Runs both to their end; then rethrows the first one's failure, else the second one's.
template <class First, class Second>
void parallel_both(const First& first, const Second& second) {
  std::exception_ptr first_error;
  std::exception_ptr second_error;
  tbb::task_group_context context(tbb::task_group_context::isolated);
  tbb::parallel_invoke(
      [&] {
        try {
          first();
        } catch (...) {
          first_error = std::current_exception();
        }
      },
      [&] {
        try {
          second();
        } catch (...) {
          second_error = std::current_exception();
        }
      },
      context);
  if (first_error) std::rethrow_exception(first_error);
  if (second_error) std::rethrow_exception(second_error);
}

}  // namespace inkseal
