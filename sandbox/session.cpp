// The session side of the API: the anti-forgery token page, password and TOTP logins, the
// check every later call passes, and the dispatcher that records and faults requests.
#include <chrono>
#include <cstdio>
#include <thread>

#include "context.h"

namespace zavrin::sandbox {
namespace {

using nlohmann::json;

// Seconds a login token stays valid, unless a fault switch changes or removes its expiry.
constexpr time_t kTokenLifetime = 3600;

std::string cookieHeader(const std::string& name, const std::string& value) {
  return name + "=" + value + "; Path=/; Secure; HttpOnly; SameSite=Strict";
}

// The hidden field is where a client finds its request token. Login reuses the page with a dummy
// value for the fault that answers with HTML.
std::string tokenPage(const std::string& token) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Zavrin CA</title></head>\n"
         "<body>\n<form id=\"app\" method=\"post\" action=\"/\">\n"
         "<input name=\"__RequestVerificationToken\" type=\"hidden\" value=\"" + token + "\" />\n"
         "</form>\n</body>\n</html>\n";
}

// A substring test, so "application/json; charset=utf-8" passes too.
bool isJson(const Incoming& in) { return in.Header("Content-Type").find("application/json") != std::string::npos; }

void getTokenPage(Context& ctx, const Incoming& in, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  std::string cookie;
  // A cookie the client already has is kept and not sent again. Replacing it would break the match
  // with the cookie stored in a running session, which Authorize demands.
  auto it = in.cookies.find(kAntiforgeryCookie);
  if (it != in.cookies.end() && !it->second.empty()) {
    cookie = it->second;
  } else {
    cookie = ctx.auth.NewAntiforgeryCookie();
    res.set_header("Set-Cookie", cookieHeader(kAntiforgeryCookie, cookie));
  }
  // With a valid bearer token of this browser session the token is bound to the session;
  // otherwise it is an anonymous token, good only for logging in.
  std::string session_id;
  // A missing, invalid or foreign bearer token is no error here: session_id stays empty and the
  // page carries an anonymous token. After logging in, a client therefore has to fetch this page
  // again with its bearer token to get one that Authorize accepts.
  std::string authorization = in.Header("Authorization");
  if (!authorization.empty()) {
    auto claims = ctx.auth.VerifyToken(authorization, time(nullptr));
    if (claims.ok()) {
      const Session* s = ctx.auth.FindSession(claims->session_id);
      if (s != nullptr && s->antiforgery_cookie == cookie) session_id = claims->session_id;
    }
  }
  std::string token = ctx.auth.IssueRequestToken(cookie, session_id);
  ReplyRaw(res, 200, tokenPage(token), std::string("text/html; charset=utf-8"));
}

// Serves both login routes; with_totp tells them apart. The checks run from content type through
// anti-forgery token and body fields to the credentials, and no session exists until all have
// passed.
void login(Context& ctx, const Incoming& in, httplib::Response& res, bool with_totp) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (!isJson(in)) return ReplyProblem(res, 415, "login expects application/json");
  auto it = in.cookies.find(kAntiforgeryCookie);
  std::string cookie = it == in.cookies.end() ? "" : it->second;
  // The empty session id matches the anonymous tokens that getTokenPage issues when there is no
  // session.
  if (!ctx.auth.CheckRequestToken(in.Header("RequestVerificationToken"), cookie, ""))
    return ReplyProblem(res, 400, "The antiforgery token could not be validated.");
  json body = ParseJson(in.body);
  // Checks presence and type first, so that the get calls below cannot throw on a missing or
  // non-text field.
  auto textField = [&](const char* key) { return body.is_object() && body.contains(key) && body[key].is_string(); };
  if (!textField("email") || !textField("password") || (with_totp && !textField("token")))
    return ReplyProblem(res, 400, with_totp ? "email, password and token are required texts"
                                            : "email and password are required texts");
  const Account* account = ctx.store.FindAccount(body["email"].get<std::string>());
  // An unknown account and a wrong password get the same answer.
  if (account == nullptr || account->password != body["password"].get<std::string>())
    return ReplyProblem(res, 401, "Invalid email or password.");
  // Each account can use only one of the two routes: with a TOTP seed it must use Login2FA,
  // without one it must use Login.
  if (!with_totp && !account->totp_seed.empty())
    return ReplyProblem(res, 401, "Two-factor authentication is required for this account.");
  if (with_totp) {
    if (account->totp_seed.empty())
      return ReplyProblem(res, 401, "Two-factor authentication is not enabled for this account.");
    if (!CheckTotp(account->totp_seed, body["token"].get<std::string>(), time(nullptr)))
      return ReplyProblem(res, 401, "Invalid two-factor code.");
  }
  const Switches& sw = ctx.faults.switches();
  // The fault applies only after correct credentials, and returns before a session is made or a
  // session cookie is set.
  if (sw.login_html) return ReplyRaw(res, 200, tokenPage("login-page"), std::string("text/html; charset=utf-8"));

  std::string session_id = ctx.auth.NewSession(account->email, cookie);
  std::optional<time_t> exp;
  // login_without_exp wins over expired_token, as exp then stays empty. Otherwise, at time
  // 1000000, exp is 1003600, or 999940 for a token that has already expired.
  if (!sw.login_without_exp) exp = time(nullptr) + (sw.expired_token ? -60 : kTokenLifetime);
  std::string token = ctx.auth.IssueToken(account->email, session_id, exp);
  res.set_header("Set-Cookie", cookieHeader(kSessionCookie, session_id));
  // The default is the token in double quotes, which is a JSON string. "bare" drops the quotes,
  // "quoted_newline" adds a line feed after them, and any other value gives the default.
  std::string text = sw.login_token_form == "bare"             ? token
                     : sw.login_token_form == "quoted_newline" ? "\"" + token + "\"\n"
                                                               : "\"" + token + "\"";
  ReplyRaw(res, 200, text, std::string("application/json; charset=utf-8"));
}

}  // namespace

// Ties four things to one session: the bearer token, the session cookie, the anti-forgery cookie
// and the request token. Null means that the 401 reply is already written and the caller just
// returns. It takes no lock itself, so the caller must hold ctx.mu, and for as long as it uses the
// account.
const Account* Authorize(Context& ctx, const Incoming& in, httplib::Response& res) {
  std::string authorization = in.Header("Authorization");
  if (authorization.empty()) {
    ReplyProblem(res, 401, "missing Authorization header");
    return nullptr;
  }
  // A value such as "Bearer abc" is refused: this API wants the token alone, with no scheme in
  // front.
  if (authorization.find(' ') != std::string::npos) {
    ReplyProblem(res, 401, "Authorization must hold the bare token");
    return nullptr;
  }
  auto claims = ctx.auth.VerifyToken(authorization, time(nullptr));
  if (!claims.ok()) {
    ReplyProblem(res, 401, claims.error().message());
    return nullptr;
  }
  const Session* session = ctx.auth.FindSession(claims->session_id);
  auto sc = in.cookies.find(kSessionCookie);
  auto ac = in.cookies.find(kAntiforgeryCookie);
  // The session cookie holds the session id itself, as login set it, so it is compared directly
  // with the id in the token.
  if (session == nullptr || sc == in.cookies.end() || sc->second != claims->session_id) {
    ReplyProblem(res, 401, "session cookie missing or not of this token");
    return nullptr;
  }
  if (ac == in.cookies.end() || ac->second != session->antiforgery_cookie) {
    ReplyProblem(res, 401, "anti-forgery cookie missing or not of this session");
    return nullptr;
  }
  if (!ctx.auth.CheckRequestToken(in.Header("RequestVerificationToken"), ac->second, claims->session_id)) {
    ReplyProblem(res, 401, "RequestVerificationToken missing or not issued to this session");
    return nullptr;
  }
  // Looked up afresh on each call, because a session holds only the email and not the account.
  const Account* account = ctx.store.FindAccount(session->email);
  if (account == nullptr) ReplyProblem(res, 401, "account no longer exists");
  return account;
}

// Keys are the method, one space and the exact path; the dispatcher builds the same text to look
// up a request.
void AddSessionRoutes(Routes& routes) {
  routes["GET /"] = getTokenPage;
  routes["POST /api/User/Login"] = [](Context& c, const Incoming& in, httplib::Response& r) { login(c, in, r, false); };
  routes["POST /api/User/Login2FA"] = [](Context& c, const Incoming& in, httplib::Response& r) { login(c, in, r, true); };
}

void InstallApi(httplib::Server& server, Context& ctx) {
  // Shared by the copies of the dispatcher registered below, so the table lives as long as the
  // server needs it. `ctx` is held by reference and must outlive the server.
  auto routes = std::make_shared<Routes>();
  AddSessionRoutes(*routes);
  AddCertificateRoutes(*routes);
  AddValidationRoutes(*routes);
  AddSmimeRoutes(*routes);
  AddApiKeyRoutes(*routes);
  KeepMultipartRaw(server);
  auto dispatch = [&ctx, routes](const httplib::Request& req, httplib::Response& res) {
    Incoming in = ReadIncoming(req);
    std::optional<FaultRule> fault;
    size_t index;
    {
      // Recording the request and taking its fault happen under one lock, so concurrent requests
      // use up fault rules in the order of the history. The lock ends with this block because the
      // route handlers lock the same non-recursive mutex themselves, and because a delay must not
      // hold up other requests.
      std::lock_guard<std::mutex> lock(ctx.mu);
      index = ctx.history.size();
      ctx.history.push_back(HistoryEntry(in));
      fault = ctx.faults.Take(in.method, in.path);
    }
    auto finish = [&](const json& outcome) {
      std::lock_guard<std::mutex> lock(ctx.mu);
      // The history can be cleared over the management API while this request is still running, so
      // the index is checked before use.
      if (index < ctx.history.size()) ctx.history[index]["response"] = outcome;
      std::fprintf(stderr, "zavrin-sandbox: %s %s -> %s\n", in.method.c_str(), in.path.c_str(),
                   outcome.contains("status") ? std::to_string(outcome["status"].get<int>()).c_str() : "dropped");
    };
    if (fault) {
      // The delay comes first and can go with a drop or a set reply. A rule with neither of those
      // continues to the normal route after waiting.
      if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
      if (fault->drop) {
        DropConnection(req);
        res.status = 500;
        return finish({{"dropped", true}, {"fault", true}});
      }
      if (fault->respond) {
        ReplyRaw(res, fault->status, fault->body, fault->content_type);
        return finish({{"status", res.status}, {"fault", true}});
      }
    }
    // The path must match exactly. An unknown endpoint gets its 404 even when its multipart body
    // is also malformed, since that is checked second.
    auto route = routes->find(in.method + " " + in.path);
    if (route == routes->end()) {
      ReplyProblem(res, 404, "no such endpoint: " + in.method + " " + in.path);
    } else if (in.is_multipart && !in.multipart_error.empty()) {
      ReplyProblem(res, 400, in.multipart_error);
    } else {
      route->second(ctx, in, res);
    }
    finish({{"status", res.status}, {"fault", false}});
  };
  // One catch-all pattern for each method sends these requests through the dispatcher, so unknown
  // paths are recorded and can be faulted too.
  server.Get(".*", dispatch);
  server.Post(".*", dispatch);
  server.Put(".*", dispatch);
  server.Delete(".*", dispatch);
  server.Patch(".*", dispatch);
}

}  // namespace zavrin::sandbox
