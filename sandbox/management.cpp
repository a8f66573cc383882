// The management API on its own plain-HTTP port (tests only): seed, faults, history, state.
#include "context.h"

#include <cctype>
#include <string>

namespace zavrin::sandbox {
namespace {

using nlohmann::json;

// Writes the reply and nothing more, so the handlers below use it as "return replyError(...)" to
// answer and leave in one step.
void replyError(httplib::Response& res, int status, const std::string& message) {
  ReplyJson(res, status, {{"error", message}});
}

// The media type of a Content-Type value: before any ";", trimmed, in small letters.
std::string mediaType(const std::string& value) {
  // With no ";" find gives npos and substr keeps the whole value. "Text/YAML ; charset=utf-8" is
  // cut to "Text/YAML ", trimmed, and ends as "text/yaml".
  std::string type = value.substr(0, value.find(';'));
  const size_t start = type.find_first_not_of(" \t");
  const size_t end = type.find_last_not_of(" \t");
  // A blank value must be caught here, because substr with start at npos would throw.
  type = start == std::string::npos ? "" : type.substr(start, end - start + 1);
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

bool jsonOrYaml(const std::string& type) {
  return type == "application/json" || type == "application/yaml" ||
         type == "application/x-yaml" || type == "text/yaml" || type == "text/x-yaml";
}

}  // namespace

void GuardManagement(httplib::Server& server, int port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The handler captures `host` by value because it runs long after this function has returned.
  server.set_pre_routing_handler([host](const httplib::Request& req, httplib::Response& res) {
    using Outcome = httplib::Server::HandlerResponse;
    // A page in a browser can reach a loopback port under a name of its own (DNS rebinding);
    // it cannot make the browser send this Host, nor a JSON or YAML body without a CORS
    // preflight, which nothing here answers.
    if (req.get_header_value("Host") != host) {
      replyError(res, 403, "Host must be " + host);
      return Outcome::Handled;
    }
    MarkMissingBodyEmpty(req);
    // Content-Length "0" counts as no body, so a bare POST /reset or a DELETE needs no
    // Content-Type. A chunked body has no length, hence the Transfer-Encoding test.
    const bool hasBody =
        req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    if (hasBody && !jsonOrYaml(mediaType(req.get_header_value("Content-Type")))) {
      replyError(res, 415, "a request body must have a JSON or YAML Content-Type");
      return Outcome::Handled;
    }
    // Unhandled lets the server go on to its routes; Handled above ends the request with the reply
    // already set.
    return Outcome::Unhandled;
  });
}

void InstallManagement(httplib::Server& server, Context& ctx) {
  server.Post("/seed", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // Parsed before the lock is taken and before anything changes, so a bad seed leaves the
    // running state as it was.
    auto seed = ParseSeed(req.body);
    if (!seed.ok()) return replyError(res, 400, seed.error().message());
    std::lock_guard<std::mutex> lock(ctx.mu);
    // The copy for later resets must be taken before the next line moves the seed into the store.
    ctx.loaded_seed = seed.value();
    ctx.store.Reset(std::move(seed.value()));
    ctx.auth.Clear();
    ReplyJson(res, 200, {{"accounts", ctx.store.seed.accounts.size()},
                         {"organizations", ctx.store.seed.organisations.size()}});
  });
  server.Post("/reset", [&ctx](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    // Goes back to the last seed loaded, not to an empty store. It is passed without std::move so
    // that it is still there for the next reset. Unlike /seed, this handler also clears faults,
    // history, validation behaviour and mails.
    ctx.store.Reset(ctx.loaded_seed);
    ctx.auth.Clear();
    ctx.faults.Clear();
    ctx.history.clear();
    ctx.validation.ResetBehaviour();
    ctx.mails.Clear();
    ReplyJson(res, 200, json::object());
  });
  server.Post("/faults", [&ctx](const httplib::Request& req, httplib::Response& res) {
    json doc = ParseJson(req.body);
    if (doc.is_discarded()) {
      return replyError(res, 400, "fault document is not JSON or nests deeper than " +
                                      std::to_string(kMaxJsonDepth) + " levels");
    }
    std::lock_guard<std::mutex> lock(ctx.mu);
    // The reply shows the whole rule table after the addition, not just the new rule.
    auto added = ctx.faults.Add(doc);
    if (!added.ok()) return replyError(res, 400, added.error().message());
    ReplyJson(res, 200, ctx.faults.ToJson());
  });
  server.Get("/faults", [&ctx](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    ReplyJson(res, 200, ctx.faults.ToJson());
  });
  server.Delete("/faults", [&ctx](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    ctx.faults.Clear();
    ReplyJson(res, 200, ctx.faults.ToJson());
  });
  server.Get("/history", [&ctx](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    // The API dispatcher appends an entry when a request arrives and sets its "response" when it
    // finishes, both under this same mutex.
    ReplyJson(res, 200, json(ctx.history));
  });
  server.Delete("/history", [&ctx](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    ctx.history.clear();
    ReplyJson(res, 200, json::array());
  });
  server.Get("/state", [&ctx](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    ReplyJson(res, 200, ctx.store.ToJson());
  });
  InstallValidationManagement(server, ctx);
  InstallSmimeManagement(server, ctx);
}

}  // namespace zavrin::sandbox
