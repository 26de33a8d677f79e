#include "src/account/prompts.hpp"

#include <memory>

#include "platform/report/report.hpp"
#include "platform/tasks/tasks.hpp"

namespace palomire {
namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Registers a listener for `event` that hands the first payload, turned by `read`, to the one
// waiting receiver; then sends the question and waits at most `wait`; the listener is removed
// whatever happens. Listening before asking means even an instant answer is not missed.
template <class T, class Read>
std::optional<T> ask_and_wait(const platform::shell::AppHandle& app, std::string_view question, Json asked,
                              std::string_view event, std::chrono::milliseconds wait, Read read) {
  auto [sender, receiver] = platform::tasks::OneShot<T>::make();
  // The listener runs on the main thread and may outlive this wait by a moment; it shares the
  // sender, whose later sends (a late or doubled answer) are dropped.
  auto shared_sender = std::make_shared<typename platform::tasks::OneShot<T>::Sender>(std::move(sender));
  const std::uint64_t id = app.listen(std::string(event), [shared_sender, read](const Json& payload) {
    shared_sender->send(read(payload));
  });
  app.emit(std::string(question), std::move(asked));
  std::optional<T> answer = receiver.receive_for(wait);
  app.unlisten(id);
  return answer;
}

}  // namespace

Json certificate_summary_json(const corvane::DevelopmentCertificate& certificate) {
  Json summary = Json::object();
  summary["name"] = optional_text(certificate.name);
  summary["certificateId"] = optional_text(certificate.certificate_id);
  summary["serialNumber"] = optional_text(certificate.serial_number);
  summary["machineName"] = optional_text(certificate.machine_name);
  summary["machineId"] = optional_text(certificate.machine_id);
  return summary;
}

Json certificate_summaries_json(const std::vector<corvane::DevelopmentCertificate>& certificates) {
  Json list = Json::array();
  for (const auto& certificate : certificates) list.push_back(certificate_summary_json(certificate));
  return list;
}

std::optional<std::vector<std::string>> read_max_certs_response(const Json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> serials;
  for (const Json& entry : payload) {
    if (!entry.is_string()) return std::nullopt;
    serials.push_back(entry.get<std::string>());
  }
  return serials;
}

corvane::TwoFactorCallback two_factor_callback(platform::shell::AppHandle app, std::chrono::milliseconds wait) {
  return [app = std::move(app), wait](const corvane::TwoFactorInfo& info) -> std::optional<corvane::TwoFactorResponse> {
    const auto text = ask_and_wait<std::string>(
        app, kTwoFactorRequired, Json::parse(corvane::two_factor_info_json(info)), kTwoFactorReceived, wait,
        [](const Json& payload) { return payload.dump(-1, ' ', false, Json::error_handler_t::replace); });
    if (!text) throw platform::report::Report(std::string(kPromptTimedOut));
    const std::size_t first = text->find_first_not_of('"');
    std::string code = first == std::string::npos ? std::string{} : text->substr(first);
    while (!code.empty() && code.back() == '"') code.pop_back();
    return corvane::TwoFactorResponse{corvane::TwoFactorResponse::Kind::Code, std::move(code), 0};
  };
}

corvane::MaxCertsCallback max_certs_callback(platform::shell::AppHandle app, std::chrono::milliseconds wait) {
  return [app = std::move(app), wait](std::vector<corvane::DevelopmentCertificate> certificates)
             -> std::optional<std::vector<std::string>> {
    using Answer = std::optional<std::vector<std::string>>;
    const auto answer = ask_and_wait<Answer>(app, kMaxCertsReached, certificate_summaries_json(certificates),
                                             kMaxCertsResponse, wait, read_max_certs_response);
    if (!answer) throw platform::report::Report(std::string(kPromptTimedOut));
    return *answer;
  };
}

}  // namespace palomire
