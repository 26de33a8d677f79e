// The dispatcher's bodies of the account, signing-record and developer-services commands: each
// decodes its arguments in the table's order and runs the command.
#pragma once

#include "platform/shell/app.hpp"
#include "src/lib/dispatcher.hpp"

namespace palomire::account_commands {

Json logged_in_as(const platform::shell::Call& call);
Json delete_account(const platform::shell::Call& call);
Json invalidate_account(const platform::shell::Call& call);
Json reset_anisette_state(const platform::shell::Call& call);
Json signing_records(const platform::shell::Call& call);
Json login_new(const platform::shell::Call& call);
Json login_stored(const platform::shell::Call& call);
Json get_certificates(const platform::shell::Call& call);
Json revoke_certificate(const platform::shell::Call& call);
Json list_app_ids(const platform::shell::Call& call);
Json delete_app_id(const platform::shell::Call& call);

}  // namespace palomire::account_commands
