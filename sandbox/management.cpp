// The management API on its own plain-HTTP port (tests only): seed, faults, history, state.
#include "context.h"

namespace zavrin::sandbox {
namespace {

using nlohmann::json;

void replyError(httplib::Response& res, int status, const std::string& message) {
  ReplyJson(res, status, {{"error", message}});
}

}  // namespace

void InstallManagement(httplib::Server& server, Context& ctx) {
  server.Post("/seed", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto seed = ParseSeed(req.body);
    if (!seed.ok()) return replyError(res, 400, seed.error().message());
    std::lock_guard<std::mutex> lock(ctx.mu);
    ctx.loaded_seed = seed.value();
    ctx.store.Reset(std::move(seed.value()));
    ctx.auth.Clear();
    ReplyJson(res, 200, {{"accounts", ctx.store.seed.accounts.size()},
                         {"organizations", ctx.store.seed.organisations.size()}});
  });
  server.Post("/reset", [&ctx](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    ctx.store.Reset(ctx.loaded_seed);
    ctx.auth.Clear();
    ctx.faults.Clear();
    ctx.history.clear();
    ctx.validation.ResetBehaviour();
    ctx.mails.Clear();
    ReplyJson(res, 200, json::object());
  });
  server.Post("/faults", [&ctx](const httplib::Request& req, httplib::Response& res) {
    json doc = json::parse(req.body, nullptr, false);
    if (doc.is_discarded()) return replyError(res, 400, "fault document is not JSON");
    std::lock_guard<std::mutex> lock(ctx.mu);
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
