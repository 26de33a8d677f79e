#include "src/account/command_bodies.hpp"

#include "platform/credentials/credential_store.hpp"
#include "src/account/commands.hpp"
#include "src/account/developer_commands.hpp"
#include "src/account/signing_records.hpp"

namespace palomire::account_commands {
namespace {

using platform::shell::Call;

std::string text_arg(const Call& call, std::string_view key) {
  return required_arg(call.args, key, call.name, JsonDecoder::text);
}

SideloaderState& sideloader_state(const Call& call) {
  return call.app.state<SideloaderState>();
}

}  // namespace

Json logged_in_as(const Call& call) {
  const auto text = palomire::logged_in_as(sideloader_state(call));
  return text ? Json(*text) : Json(nullptr);
}

Json delete_account(const Call& call) {
  palomire::delete_account(text_arg(call, "email"), *platform::credentials::default_store());
  return nullptr;
}

Json invalidate_account(const Call& call) {
  palomire::invalidate_account(sideloader_state(call));
  return nullptr;
}

Json reset_anisette_state(const Call&) {
  return palomire::reset_anisette_state(*platform::credentials::default_store());
}

Json signing_records(const Call&) {
  return palomire::signing_records();
}

Json login_new(const Call& call) {
  SideloaderState& state = sideloader_state(call);
  const std::string email = text_arg(call, "email");
  const std::string password = text_arg(call, "password");
  const std::string server = text_arg(call, "anisetteServer");
  const bool save = required_arg(call.args, "saveCredentials", call.name, JsonDecoder::boolean);
  palomire::login_new(call.app, state, email, password, server, save, *platform::credentials::default_store());
  return nullptr;
}

Json login_stored(const Call& call) {
  const std::string email = text_arg(call, "email");
  const std::string server = text_arg(call, "anisetteServer");
  palomire::login_stored(call.app, email, server, sideloader_state(call), *platform::credentials::default_store());
  return nullptr;
}

Json get_certificates(const Call& call) {
  return palomire::get_certificates(sideloader_state(call));
}

Json revoke_certificate(const Call& call) {
  const std::string serial = text_arg(call, "serialNumber");
  palomire::revoke_certificate(sideloader_state(call), serial);
  return nullptr;
}

Json list_app_ids(const Call& call) {
  return palomire::list_app_ids(sideloader_state(call));
}

Json delete_app_id(const Call& call) {
  const std::string app_id_id = text_arg(call, "appIdId");
  palomire::delete_app_id(sideloader_state(call), app_id_id);
  return nullptr;
}

}  // namespace palomire::account_commands
