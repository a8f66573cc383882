// The sandbox's shared state and the API server's request routing. One lock guards
// everything; handlers take it for their own work and never while sleeping.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth.h"
#include "faults.h"
#include "pki.h"
#include "store.h"
#include "validation.h"
#include "wire.h"

namespace zavrin::sandbox {

struct Context {
  std::mutex mu;
  Store store;
  Seed loaded_seed;  // what POST /reset returns to
  Auth auth;
  Faults faults;
  std::vector<nlohmann::json> history;
  std::unique_ptr<Pki> pki;
  ValidationSettings validation;
  MailQueue mails;
  ConfirmRounds confirm_rounds;
};

using Handler = std::function<void(Context&, const Incoming&, httplib::Response&)>;
// Routes keyed by "METHOD path".
using Routes = std::map<std::string, Handler>;

// The token page, login and every authenticated call (session.cpp).
void AddSessionRoutes(Routes& routes);
// Server-certificate, review and organisation calls (certificates.cpp).
void AddCertificateRoutes(Routes& routes);
// The validation trigger, which mails the code (validation.cpp).
void AddValidationRoutes(Routes& routes);
// Marks every pending validation whose code the resolver serves as confirmed and renews its
// domain's validity. Takes ctx.mu itself and looks up outside it. REQUIRES: ctx.mu not held.
void ConfirmPublishedCodes(Context& ctx);
// Session-mode S/MIME bulk calls (smime.cpp) and the API-key calls (apikey.cpp).
void AddSmimeRoutes(Routes& routes);
void AddApiKeyRoutes(Routes& routes);

// The signed-in account of an API call, or nullptr after answering 401. REQUIRES: ctx.mu held.
const Account* Authorize(Context& ctx, const Incoming& in, httplib::Response& res);

// Serves the CA API on `server`: history, faults, then the route (404 when none).
void InstallApi(httplib::Server& server, Context& ctx);
// Serves the management API on `server`.
void InstallManagement(httplib::Server& server, Context& ctx);
// The validation settings of the management API (validation.cpp).
void InstallValidationManagement(httplib::Server& server, Context& ctx);
// Makes the management server bound to 127.0.0.1:`port` answer only requests with that Host
// whose body, if any, has a JSON or YAML Content-Type (403 and 415 otherwise).
void GuardManagement(httplib::Server& server, int port);
// The management calls of the S/MIME test hooks (smime.cpp).
void InstallSmimeManagement(httplib::Server& server, Context& ctx);

}  // namespace zavrin::sandbox
