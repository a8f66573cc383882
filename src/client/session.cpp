#include "client/session.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/strings.h"
#include "client/client.h"
#include "log/log.h"
#include "models/models.h"
#include "tls/tls.h"

namespace zavrin::client {

namespace {

// What a login needs of its client, copied so the steps below stay plain functions.
struct LoginSettings {
  std::string baseURL;
  bool debug = false;
  bool retryEnabled = false;
  int retry = 0;
  bool requestTimeoutEnabled = false;
  std::chrono::milliseconds requestTimeout{0};
};

struct LoginOutcome {
  std::unique_ptr<http::Session> session;
  std::string token;
};

// The login exchange shared by both variants; `totpSeed` set selects the 2FA variant.
Result<LoginOutcome> loginSteps(const LoginSettings& s, const std::string& user,
                                const std::string& password, const std::string* totpSeed) {
  const bool twoFactor = totpSeed != nullptr;
  auto made = http::NewSession(tls::SystemTrustStore());
  if (!made) return std::move(made).error();
  std::unique_ptr<http::Session> session = std::move(made).value();

  auto first = getVerificationToken(*session, s.baseURL);
  if (!first) return std::move(first).error();
  log::RegisterSecret(*first);

  nlohmann::ordered_json body;
  body["email"] = user;
  body["password"] = password;
  if (twoFactor) {
    auto code = totpCode(*totpSeed, std::chrono::system_clock::now());
    if (!code) return std::move(code).error();
    log::RegisterSecret(*code);  // six digits: masked where it stands, as the "token" member
    body["token"] = *code;
  }
  // The trace is off during the login; should that ever change, the secrets stay out of it.
  nlohmann::ordered_json shown = body;
  shown["password"] = "<masked>";
  if (twoFactor) shown["token"] = "<masked>";

  http::Request request;
  request.method = "POST";
  request.url = s.baseURL + (twoFactor ? "/api/User/Login2FA" : "/api/User/Login");
  request.headers = {{"RequestVerificationToken", *first}, {"Content-Type", "application/json"}};
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.tracedBody = shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto response = session->Do(request);
  if (!response) return std::move(response).error();
  if (response->status == 0) {
    return Error(twoFactor ? "2FA Login response is nil" : "login response is nil");
  }
  if (response->status >= 400) {
    return MakeError(UnexpectedResponseCodeError{static_cast<int>(response->status), ""});
  }

  std::string token = cleanToken(response->body);
  log::RegisterSecret(token);
  // The expiry is read here, before anything is kept or logged, so that a token the session
  // could never renew fails the login as a whole.
  auto exp = tokenExpiry(token);
  if (!exp) return std::move(exp).error();
  session->SetHeader("Authorization", token);

  auto second = getVerificationToken(*session, s.baseURL);
  if (!second) return std::move(second).error();
  log::RegisterSecret(*second);
  session->SetHeader("RequestVerificationToken", *second);

  session->SetTrace(s.debug);
  log::Info(twoFactor ? "Logged in with TOTP" : "Logged in without TOTP", {{"user", user}});
  if (s.retryEnabled) session->SetRetryCount(s.retry);
  if (s.requestTimeoutEnabled) session->SetTimeout(s.requestTimeout);
  log::Info("Token expires", {{"exp", log::TimeText(*exp)}});
  return LoginOutcome{std::move(session), std::move(token)};
}

}  // namespace

Client::Client() : baseURL(BaseURL("production")) {}

Client::~Client() = default;

ClientOption WithEnvironment(std::string environment) {
  return [environment = std::move(environment)](Client& c) { c.baseURL = BaseURL(environment); };
}

ClientOption WithDebug(bool on) {
  return [on](Client& c) { c.debug = on; };
}

ClientOption WithRetry(int count) {
  return [count](Client& c) {
    c.retryEnabled = true;
    c.retry = count;
  };
}

Result<std::unique_ptr<Client>> NewClient(const std::string& user, const std::string& password,
                                          const std::string& totpSeed,
                                          const std::vector<ClientOption>& options) {
  // Known from here on, so no line written from now on (an error page that echoes the login,
  // a trace) can show them.
  log::RegisterSecret(password);
  log::RegisterSecret(totpSeed);
  log::RegisterSecret(TrimSpace(totpSeed));
  std::unique_ptr<Client> c(new Client());
  for (const auto& option : options) {
    if (option) option(*c);
  }
  auto prepared = c->prepareClient(user, password, totpSeed, false);
  if (!prepared) return std::move(prepared).error();
  return c;
}

// Session preparation. NewClient calls it once, on a new client that has no token yet, and
// nothing calls it again, so every preparation is a first login: a token is never renewed
// within a run, and a run that outlasts its token meets the CA's refusal of the call concerned.
// `force` (false at that one call) would only matter to a client that already holds a token.
Result<void> Client::prepareClient(const std::string& user, const std::string& password,
                                   const std::string& totpSeed, bool /*force*/) {
  std::unique_lock<std::shared_mutex> lock(loginLock);
  log::Debug("Preparing client");
  log::Debug("No token exists, logging in.");
  this->user = user;
  this->password = password;
  this->totp = totpSeed;
  if (!totpSeed.empty()) return loginTotp(user, password, totpSeed);
  return login(user, password);
}

Result<void> Client::login(const std::string& user, const std::string& password) {
  LoginSettings s{baseURL, debug, retryEnabled, retry, requestTimeoutEnabled, requestTimeout};
  auto outcome = loginSteps(s, user, password, nullptr);
  if (!outcome) return std::move(outcome).error();
  currentToken = std::move(outcome->token);
  client = std::move(outcome->session);
  return Ok{};
}

Result<void> Client::loginTotp(const std::string& user, const std::string& password,
                               const std::string& totpSeed) {
  LoginSettings s{baseURL, debug, retryEnabled, retry, requestTimeoutEnabled, requestTimeout};
  auto outcome = loginSteps(s, user, password, &totpSeed);
  if (!outcome) return std::move(outcome).error();
  currentToken = std::move(outcome->token);
  client = std::move(outcome->session);
  return Ok{};
}

Result<void> Client::exchange(http::Request request, std::string_view nilMessage,
                              const Decoder& decoder) {
  if (!decoder) return exchangeText(std::move(request), nilMessage, nullptr);
  // Held to the bounds of every answer before a tree is built; the refusal is the decoder's
  // error, as a parse failure is.
  return exchangeText(std::move(request), nilMessage, [&decoder](std::string_view body) {
    auto parsed = models::ParseJSON(body);
    if (!parsed) return Result<void>(std::move(parsed).error());
    return decoder(*parsed);
  });
}

Result<void> Client::exchangeText(http::Request request, std::string_view nilMessage,
                                  const TextDecoder& decoder) {
  if (!client) return Error(std::string(nilMessage));
  request.url = baseURL + request.url;
  auto sent = client->Do(request);
  if (!sent) return std::move(sent).error();
  const http::Response& response = *sent;
  if (response.status == 0) return Error(std::string(nilMessage));
  const int status = static_cast<int>(response.status);

  if (!decoder) {
    if (status >= 400) return MakeError(UnexpectedResponseCodeError{status, ""});
    return Ok{};
  }

  // A 2xx JSON answer (application/json assumed when the type is absent) is decoded first,
  // and a body that does not decode fails the call.
  const std::string& type = response.contentType;
  if (status >= 200 && status <= 299 &&
      http::IsJSONContentType(type.empty() ? std::string("application/json") : type)) {
    auto decoded = decoder(response.body);
    if (!decoded) return decoded;
  }
  if (status >= 400) return MakeError(UnexpectedResponseCodeError{status, response.body});
  if (type.find("application/json") == std::string::npos) {
    return MakeError(UnexpectedResponseContentTypeError{type, response.body});
  }
  return Ok{};
}

}  // namespace zavrin::client
