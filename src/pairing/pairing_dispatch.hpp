// The pairing commands' bodies as the dispatcher's table calls them: arguments decoded from the
// call, states taken from the application, results as JSON.
#pragma once

#include "platform/shell/app.hpp"
#include "src/lib/dispatcher.hpp"

namespace palomire {

Json set_selected_device_command(const platform::shell::Call& call);
Json cancel_pairing_command(const platform::shell::Call& call);
Json installed_pairing_apps_command(const platform::shell::Call& call);
Json place_pairing_command(const platform::shell::Call& call);
Json export_pairing_command(const platform::shell::Call& call);
Json delete_stored_rppairing_command(const platform::shell::Call& call);
Json has_stored_rppairing_command(const platform::shell::Call& call);

}  // namespace palomire
