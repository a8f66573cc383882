// Tests only: a stand-in for the CA's session API on 127.0.0.1 (token page, login, and any
// further /api/ call a test answers), and access to a Client's internals.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "client/client.h"

namespace zavrin::client {

// Friend of Client (see client.h).
struct ClientTestPeer {
  using Decoder = Client::Decoder;
  static Result<void> Exchange(Client& c, http::Request request, std::string_view nilMessage,
                               const Client::Decoder& decoder) {
    std::shared_lock<std::shared_mutex> lock(c.loginLock);
    return c.exchange(std::move(request), nilMessage, decoder);
  }
  static std::string& BaseURL(Client& c) { return c.baseURL; }
  static const std::string& Token(const Client& c) { return c.currentToken; }
  static bool HasSession(const Client& c) { return c.client != nullptr; }
  static std::shared_mutex& LoginLock(Client& c) { return c.loginLock; }
};

namespace testing {

// An unsigned-looking JSON Web Token with these claims (the signature is never checked).
inline std::string MakeJWT(const nlohmann::json& claims) {
  return EncodeRawURLBase64(R"({"alg":"HS256","typ":"JWT"})") + "." + EncodeRawURLBase64(claims.dump()) +
         ".c2lnbmF0dXJl";
}

struct Recorded {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : it->second;
  }
};

// Starts on a free port and points ZAVRIN_BASE_URL at itself; stops and unsets on destruction.
class FakeCA {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeCA() {
    // One anti-forgery token before the login, another once the bearer token comes along.
    server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard<std::mutex> g(mu_);
      if (!req.has_header("Cookie")) res.set_header("Set-Cookie", "ca_session=" + cookie + "; Path=/");
      res.set_content(req.has_header("Authorization") ? pageAfterLogin : pageBeforeLogin,
                      "text/html; charset=utf-8");
    });
    auto login = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard<std::mutex> g(mu_);
      res.status = loginStatus;
      res.set_content(loginBody, loginContentType);
    };
    server_.Post("/api/User/Login", login);
    server_.Post("/api/User/Login2FA", login);
    server_.Post("/api/.*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      Handler h;
      {
        std::lock_guard<std::mutex> g(mu_);
        h = onCall;
      }
      if (h) {
        h(req, res);
      } else {
        res.set_content("{}", "application/json");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    setenv("ZAVRIN_BASE_URL", URL().c_str(), 1);
  }

  ~FakeCA() {
    unsetenv("ZAVRIN_BASE_URL");
    server_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Recorded> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // Sets the handler of every POST /api/... other than the login.
  void OnCall(Handler h) {
    std::lock_guard<std::mutex> g(mu_);
    onCall = std::move(h);
  }

  // What the fake answers; change before the login.
  std::string cookie = "cookie-value-s3cr3t";
  std::string pageBeforeLogin =
      R"(<html><body><form><input name="__RequestVerificationToken" type="hidden" value="csrf-before"></form></body></html>)";
  std::string pageAfterLogin =
      R"(<html><body><input name="__RequestVerificationToken" value="csrf-after"></body></html>)";
  int loginStatus = 200;
  std::string token = MakeJWT({{"sub", "user"}, {"exp", 4102444800}});  // 2100-01-01
  std::string loginBody = "\"" + token + "\"\n";
  std::string loginContentType = "application/json; charset=utf-8";

 private:
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(Recorded{req.method, req.path, req.headers, req.body});
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Recorded> requests_;
  Handler onCall;
};

}  // namespace testing
}  // namespace zavrin::client
