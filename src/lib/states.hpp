// The program's three shared states, registered empty by the setup hook in this order.
#pragma once

#include "platform/shell/app.hpp"
#include "platform/tasks/tasks.hpp"
#include "src/device/device_info.hpp"
#include "src/lib/shared_state.hpp"

#include "corvane/sideload/sideloader.hpp"

namespace palomire {

// The selected phone; readers copy it and work on the copy.
using DeviceState = SharedValue<SelectedDevice>;
// The signed-in session, lent to one command at a time.
using SideloaderState = BasicSideloaderState<corvane::Sideloader>;
// The cancellation token of the running pairing.
using CancelState = SharedValue<platform::tasks::CancellationToken>;

void register_states(const platform::shell::AppHandle& app);

}  // namespace palomire
