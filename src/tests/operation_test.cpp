/*
 * Checks the progress events an Operation sends to the page and what happens when sending fails.
 * The operation's id becomes part of the event name, and the payload holds the update type, the
 * step and optional details. Recorded stands in for the window: it stores the events or throws
 * from a chosen one on. Errors of a step are passed on to the caller, while errors of the emit
 * itself turn into the OperationUpdate kind.
 */
#include "src/sideload/operation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace palomire {
namespace {

using Json = nlohmann::ordered_json;

struct Recorded {
  std::vector<std::pair<std::string, Json>> events;
  int fail_from = -1;  // the emit with this index and all later ones throw
  // The returned function holds a pointer to this object, so a Recorded must stay in place for as
  // long as its Operation is used.
  Operation::Emit emit() {
    return [this](std::string event, Json payload) {
      // The number of stored events serves as the index of the current emit. A throwing emit
      // stores nothing, so the count stays put and later emits throw as well.
      if (fail_from >= 0 && static_cast<int>(events.size()) >= fail_from)
        throw std::runtime_error("window gone");
      events.emplace_back(std::move(event), std::move(payload));
    };
  }
};

TEST(OperationEvents, StartedThenFinishedCarryNullDetails) {
  Recorded recorded;
  Operation operation("sideload", recorded.emit());
  operation.emit_operation_started("install");
  // A step that succeeds has its result passed through and sends nothing, which is why two events
  // are expected below and not three.
  EXPECT_EQ(operation.emit_operation_failed_if_err("install", [] { return 7; }), 7);
  operation.emit_operation_finished("install");
  ASSERT_EQ(recorded.events.size(), 2u);
  EXPECT_EQ(recorded.events[0].first, "operation_sideload");
  EXPECT_EQ(recorded.events[0].second.dump(),
            R"({"updateType":"started","stepId":"install","extraDetails":null})");
  EXPECT_EQ(recorded.events[1].second.dump(),
            R"({"updateType":"finished","stepId":"install","extraDetails":null})");
}

TEST(OperationEvents, AFailedStepCarriesTheErrorItRejectsWith) {
  Recorded recorded;
  Operation operation("sideload", recorded.emit());
  try {
    // The return type is spelled out because the body just throws and would otherwise be deduced
    // as void.
    operation.emit_operation_failed_if_err("install", []() -> int { throw AppError::no_device_selected(); });
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error, AppError::no_device_selected());
    ASSERT_EQ(recorded.events.size(), 1u);
    EXPECT_EQ(recorded.events[0].second["extraDetails"], app_error_json(error));
    EXPECT_EQ(recorded.events[0].second["updateType"], "failed");
  }
}

TEST(OperationEvents, EmitFailuresBecomeOperationUpdate) {
  {
    Recorded recorded;
    recorded.fail_from = 0;
    Operation operation("sideload", recorded.emit());
    // This method returns the error for the caller to throw. When the emit fails, that failure
    // takes the place of the not-logged-in error.
    const AppError returned = operation.emit_operation_failed("install", AppError::not_logged_in());
    EXPECT_EQ(returned.kind(), AppError::Kind::OperationUpdate);
    EXPECT_STREQ(returned.what(), "Failed to emit status to frontend: window gone");
  }
  {
    Recorded recorded;
    recorded.fail_from = 0;
    Operation operation("install_palomire", recorded.emit());
    try {
      operation.emit_operation_next("download", "install");
      FAIL();
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), AppError::Kind::OperationUpdate);
    }
    EXPECT_TRUE(recorded.events.empty());
  }
  {
    Recorded recorded;
    // Creating the operation with such an id works; the blank and the "!" are refused when the
    // first event is sent, though the recorder itself would accept it.
    Operation operation("bad id!", recorded.emit());
    EXPECT_THROW(operation.emit_operation_started("install"), AppError);
  }
}

}  // namespace
}  // namespace palomire
