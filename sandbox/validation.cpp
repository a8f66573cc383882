// The DNS-change pre-validation of the sandbox CA: CreatePrevalidatedValidation records a code
// and mails it; GetOrganizations (through ConfirmPublishedCodes) looks the code up at the
// configured resolver and renews the domain's validity once it is published. The management
// port sets where mails go, which resolver is asked, and the delays and silences of the CA.
// stdbool.h first: without it ldns defines bool, true and false as macros.
#include <stdbool.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "context.h"

namespace zavrin::sandbox {
namespace {

using nlohmann::json;
using Res = httplib::Response;

constexpr const char* kDnsChangeMethod = "3.2.2.4.7";
// Seconds in 365 days (31,536,000), counted from the moment a code is confirmed, not added to the
// validity the domain had before.
constexpr time_t kRenewedValidity = 365 * 24 * 3600;
// Upper bound on one round's simultaneous look-ups, the calling thread included.
constexpr size_t kLookupThreads = 8;

// A deep free also releases the nameserver address held by the resolver; that one is a clone, so
// LookupTxt still frees its own.
struct ResolverFree {
  void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// Deep, because ldns_pkt_rr_list_by_type returns clones of the records: the list owns them, and
// the packet frees its own separately.
struct RrListFree {
  void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
};

// Formats as UTC without a zone suffix, the same form as a seeded domain's validity. gmtime_r
// fills a local struct, so concurrent callers share no buffer.
std::string utcText(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Only the argument is lowered, because domainSet has already stored the names in lower case:
// "Example.COM" matches a listed "example.com". Subdomains do not match; "*" alone stands for all
// domains.
bool listed(const std::set<std::string>& domains, const std::string& domain) {
  return domains.count("*") != 0 || domains.count(ToLower(domain)) != 0;
}

// Checks run from account to role, content type, body and organisation, and nothing is stored
// until all have passed. The sandbox lock is held to the end, so the pointers into the store stay
// valid and a confirmation round sees either the old code or the new one.
void createPrevalidatedValidation(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const Account* account = Authorize(ctx, in, res);
  if (account == nullptr) return;
  if (!account->HasRole(kRoleAdmin))
    return ReplyProblem(res, 403, std::string("the account lacks the role ") + kRoleAdmin);
  // Searched for anywhere in the value, so a parameter such as "; charset=utf-8" is accepted.
  if (in.Header("Content-Type").find("application/json") == std::string::npos)
    return ReplyProblem(res, 415, "expected Content-Type application/json");
  // Text that is not JSON comes back as a discarded value, which is no object, so the loop below
  // answers 400 naming the first key.
  json body = ParseJson(in.body);
  for (const char* key : {"validationMethodName", "whoisEmail", "organizationId", "usersEmail"})
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
      return ReplyProblem(res, 400, std::string("body must hold the text ") + key);
  if (body["validationMethodName"].get<std::string>() != kDnsChangeMethod)
    return ReplyProblem(res, 400, std::string("validationMethodName must be ") + kDnsChangeMethod);
  std::string email = body["usersEmail"].get<std::string>();
  if (email.empty()) return ReplyProblem(res, 400, "usersEmail must not be empty");
  const Organisation* owner = nullptr;
  // The "organizationId" of the body is the id of a domain entry, not of an organisation;
  // membership is therefore tested on the owner that the search reports.
  SeedDomain* entry = ctx.store.FindDomainEntry(body["organizationId"].get<std::string>(), &owner);
  if (entry == nullptr) return ReplyProblem(res, 400, "unknown organizationId");
  if (!account->InOrganization(owner->id))
    return ReplyProblem(res, 403, "the organisation is not one of the account's");

  // A new trigger replaces the code of an earlier one that was not confirmed.
  for (ValidationRequest& v : ctx.store.validations)
    if (v.entry_id == entry->id && !v.confirmed) v.superseded = true;
  // Recorded after the loop above, which would otherwise mark the new code as superseded too.
  // Requests are appended, never removed here, so the indexes a running round has noted stay
  // usable.
  ValidationRequest v;
  v.requested_by = account->email;
  v.body = body;
  v.entry_id = entry->id;
  v.domain = entry->name;
  v.code = "ZAVRIN-" + RandomHex(16);
  v.triggered_at = std::chrono::steady_clock::now();
  ctx.store.validations.push_back(v);

  // The code is already on record, so it can be confirmed even when no mail goes out; a silent
  // domain or an empty maildir still gets 200.
  const ValidationSettings& s = ctx.validation;
  res.status = 200;
  if (s.maildir.empty() || s.NeverMail(v.domain)) return;
  ValidationMail mail{email, v.domain, v.code, time(nullptr)};
  std::vector<std::string> failures;
  auto deliverNow = [&](const ValidationMail& m) {
    if (auto r = DeliverToMaildir(s.maildir, ComposeValidationMail(m)); !r.ok()) failures.push_back(r.error().message());
  };
  // The stale mail's code is random and stored nowhere, so publishing it confirms nothing. It is
  // written at once, ahead of the real mail, even when that one is delayed.
  if (s.stale_mail_age_s > 0) {
    ValidationMail stale = mail;
    stale.code = "ZAVRIN-" + RandomHex(16);
    stale.date -= s.stale_mail_age_s;
    deliverNow(stale);
  }
  auto now = std::chrono::steady_clock::now();
  // Copy 0 is the mail itself. With mail_delay_ms 1000, duplicate_mails 2 and duplicate_delay_ms
  // 500 the mails are due after 1000, 1500 and 2000 ms. At the limits Merge allows, the largest
  // sum is 600000 + 100 * 600000 = 60600000, which fits an int.
  for (int copy = 0; copy <= s.duplicate_mails; ++copy) {
    int after_ms = s.mail_delay_ms + copy * s.duplicate_delay_ms;
    if (after_ms == 0) {
      deliverNow(mail);
    } else {
      ctx.mails.Schedule(now + std::chrono::milliseconds(after_ms), s.maildir, mail);
    }
  }
  // Only mails written during the call can turn the 200 into a 500; scheduled ones are not waited
  // for. The recorded code stays in force after a failure.
  if (!failures.empty()) ReplyProblem(res, 500, "mail delivery failed: " + failures.front());
}

// Both limits are inclusive. Errors are thrown, as are the JSON library's own type errors, and
// Merge turns them into its result.
int intKey(const json& doc, const char* key, int lowest, int highest) {
  int v = doc.at(key).get<int>();
  if (v < lowest || v > highest)
    throw std::runtime_error(std::string(key) + " must be between " + std::to_string(lowest) + " and " +
                             std::to_string(highest));
  return v;
}

// Builds a whole new set, so a posted list replaces the earlier one and an empty list clears it.
std::set<std::string> domainSet(const json& doc, const char* key) {
  std::set<std::string> out;
  if (!doc.at(key).is_array()) throw std::runtime_error(std::string(key) + " must be a list of domains");
  for (const json& d : doc.at(key)) out.insert(ToLower(d.get<std::string>()));
  return out;
}

}  // namespace

// All changes go into a copy that replaces the settings only at the end. A document with
// mail_delay_ms 500 and duplicate_mails 101 fails on the second key, and the delay keeps its old
// value too. Keys left out keep their current values.
Result<void> ValidationSettings::Merge(const json& doc) {
  if (!doc.is_object()) return Error("validation settings must be an object");
  static const std::set<std::string> kKeys = {"maildir", "resolver", "mail_delay_ms", "duplicate_mails",
                                              "duplicate_delay_ms", "stale_mail_age_s", "never_mail",
                                              "never_confirm", "confirm_delay_ms"};
  ValidationSettings s = *this;
  try {
    // Unknown keys are refused, so a misspelt knob gives an error instead of being ignored.
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (kKeys.count(it.key()) == 0) throw std::runtime_error("unknown key " + it.key());
    // The contains() test is required: operator[] on a const document must not be used with an
    // absent key.
    if (doc.contains("maildir")) s.maildir = doc["maildir"].get<std::string>();
    if (doc.contains("resolver")) s.resolver = doc["resolver"].get<std::string>();
    if (doc.contains("mail_delay_ms")) s.mail_delay_ms = intKey(doc, "mail_delay_ms", 0, 600000);
    if (doc.contains("duplicate_mails")) s.duplicate_mails = intKey(doc, "duplicate_mails", 0, 100);
    if (doc.contains("duplicate_delay_ms")) s.duplicate_delay_ms = intKey(doc, "duplicate_delay_ms", 0, 600000);
    if (doc.contains("stale_mail_age_s")) s.stale_mail_age_s = intKey(doc, "stale_mail_age_s", 0, 100000000);
    if (doc.contains("confirm_delay_ms")) s.confirm_delay_ms = intKey(doc, "confirm_delay_ms", 0, 600000);
    if (doc.contains("never_mail")) s.never_mail = domainSet(doc, "never_mail");
    if (doc.contains("never_confirm")) s.never_confirm = domainSet(doc, "never_confirm");
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  *this = std::move(s);
  return Ok{};
}

// Starts from a default object and carries over the two paths, so a knob added later is reset
// without a change here.
void ValidationSettings::ResetBehaviour() {
  ValidationSettings fresh;
  fresh.maildir = maildir;
  fresh.resolver = resolver;
  *this = std::move(fresh);
}

// Uses the same keys as Merge, so the answer of a GET can be posted back.
json ValidationSettings::ToJson() const {
  return {{"maildir", maildir},
          {"resolver", resolver},
          {"mail_delay_ms", mail_delay_ms},
          {"duplicate_mails", duplicate_mails},
          {"duplicate_delay_ms", duplicate_delay_ms},
          {"stale_mail_age_s", stale_mail_age_s},
          {"never_mail", never_mail},
          {"never_confirm", never_confirm},
          {"confirm_delay_ms", confirm_delay_ms}};
}

bool ValidationSettings::NeverMail(const std::string& domain) const { return listed(never_mail, domain); }
bool ValidationSettings::NeverConfirm(const std::string& domain) const { return listed(never_confirm, domain); }

// An answer without TXT records gives an empty list; an error means a bad address or name, or a
// failed query.
Result<std::vector<std::string>> LookupTxt(const std::string& hostPort, const std::string& domain) {
  std::string host = hostPort;
  std::string port = "53";
  // Brackets are needed around an IPv6 address, because the other branch cuts at the last colon.
  // "[::1]:5353" gives host ::1 and port 5353; "[::1]" keeps port 53. The port is read first,
  // since host is overwritten next.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return Error("bad resolver address " + hostPort);
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  bool v6 = host.find(':') != std::string::npos;
  // Only numeric addresses parse here; a host name such as "localhost" is refused.
  std::unique_ptr<ldns_rdf, RdfFree> address(
      ldns_rdf_new_frm_str(v6 ? LDNS_RDF_TYPE_AAAA : LDNS_RDF_TYPE_A, host.c_str()));
  if (!address) return Error("bad resolver address " + hostPort);
  std::unique_ptr<ldns_resolver, ResolverFree> resolver(ldns_resolver_new());
  if (!resolver || ldns_resolver_push_nameserver(resolver.get(), address.get()) != LDNS_STATUS_OK)
    return Error("resolver set-up failed");
  char* end = nullptr;
  long portNumber = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || portNumber < 1 || portNumber > 65535)
    return Error("bad resolver address " + hostPort);
  ldns_resolver_set_port(resolver.get(), static_cast<uint16_t>(portNumber));
  ldns_resolver_set_timeout(resolver.get(), timeval{2, 0});
  ldns_resolver_set_retry(resolver.get(), 1);
  ldns_resolver_set_recursive(resolver.get(), true);
  std::string fqdn = domain.empty() || domain.back() != '.' ? domain + "." : domain;
  std::unique_ptr<ldns_rdf, RdfFree> name(ldns_dname_new_frm_str(fqdn.c_str()));
  if (!name) return Error("bad domain name " + domain);
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_resolver_query_status(&raw, resolver.get(), name.get(), LDNS_RR_TYPE_TXT,
                                              LDNS_RR_CLASS_IN, LDNS_RD);
  std::unique_ptr<ldns_pkt, PktFree> reply(raw);
  if (st != LDNS_STATUS_OK || !reply) return Error(std::string("TXT look-up: ") + ldns_get_errorstr_by_id(st));
  std::vector<std::string> texts;
  std::unique_ptr<ldns_rr_list, RrListFree> txt(
      ldns_pkt_rr_list_by_type(reply.get(), LDNS_RR_TYPE_TXT, LDNS_SECTION_ANSWER));
  for (size_t i = 0; txt && i < ldns_rr_list_rr_count(txt.get()); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(txt.get(), i);
    std::string text;
    for (size_t j = 0; j < ldns_rr_rd_count(rr); ++j) {
      const ldns_rdf* rdf = ldns_rr_rdf(rr, j);
      // A character-string: one length byte, then the bytes.
      const uint8_t* data = ldns_rdf_data(rdf);
      size_t size = ldns_rdf_size(rdf);
      // The length byte is capped by the bytes really present, so a wrong length cannot read past
      // the record data. Strings of 255 and 45 bytes join into one text of 300.
      if (size > 0) text.append(reinterpret_cast<const char*>(data + 1), std::min<size_t>(data[0], size - 1));
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

namespace {

// One round: every pending code looked up once (outside the sandbox lock), the published ones
// confirmed.
void confirmRound(Context& ctx) {
  struct Check {
    size_t index;
    std::string domain, code;
  };
  std::vector<Check> checks;
  std::string resolver;
  {
    std::lock_guard<std::mutex> lock(ctx.mu);
    resolver = ctx.validation.resolver;
    if (resolver.empty()) return;
    auto now = std::chrono::steady_clock::now();
    const auto& all = ctx.store.validations;
    for (size_t i = 0; i < all.size(); ++i) {
      const ValidationRequest& v = all[i];
      if (v.confirmed || v.superseded || ctx.validation.NeverConfirm(v.domain)) continue;
      // A request that is too young is left for a later round. The steady clock keeps this
      // independent of changes to the system time.
      if (now - v.triggered_at < std::chrono::milliseconds(ctx.validation.confirm_delay_ms)) continue;
      checks.push_back({i, v.domain, v.code});
    }
  }
  // Looked up without the lock, so other calls go on meanwhile, and side by side (a few
  // threads), so that a round over many pending codes stays short.
  std::vector<char> served(checks.size(), 0);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic counter gives each index to one thread, so no two threads write the same entry of
    // served.
    for (size_t i; (i = next++) < checks.size();) {
      auto texts = LookupTxt(resolver, checks[i].domain);
      // The code must equal a record's whole joined text. A failed look-up counts as not
      // published, and the code is tried again in the next round.
      served[i] = texts.ok() && std::find(texts->begin(), texts->end(), checks[i].code) != texts->end();
    }
  };
  std::vector<std::thread> helpers;
  // This thread works too, so 20 checks start 7 helpers and a single check starts none.
  for (size_t n = std::min<size_t>(kLookupThreads, checks.size()); n > 1; --n) helpers.emplace_back(worker);
  worker();
  for (std::thread& t : helpers) t.join();
  std::vector<Check> published;
  for (size_t i = 0; i < checks.size(); ++i)
    if (served[i]) published.push_back(checks[i]);
  if (published.empty()) return;
  std::lock_guard<std::mutex> lock(ctx.mu);
  for (const Check& c : published) {
    // The state may have been reset or the code replaced meanwhile.
    if (c.index >= ctx.store.validations.size()) continue;
    ValidationRequest& v = ctx.store.validations[c.index];
    // After a reset another request may stand at the same index; its random code differs, so it is
    // not confirmed by mistake.
    if (v.code != c.code || v.superseded || v.confirmed) continue;
    v.confirmed = true;
    const Organisation* owner = nullptr;
    if (SeedDomain* entry = ctx.store.FindDomainEntry(v.entry_id, &owner))
      entry->validity = utcText(time(nullptr) + kRenewedValidity);
  }
}

}  // namespace

// Returns once a round that began after the call has finished. Callers that find no round running
// become the runner themselves; the others sleep. One round runs at a time, so finished never goes
// backwards.
void ConfirmPublishedCodes(Context& ctx) {
  ConfirmRounds& r = ctx.confirm_rounds;
  std::unique_lock<std::mutex> lock(r.mu);
  // If round 3 is running when two calls arrive, both need round 4, as round 3 may have asked the
  // resolver too early. When it ends, one of them runs round 4 and the other returns with it.
  const unsigned long long needed = r.started + 1;  // the next round to begin
  while (r.finished < needed) {
    if (r.running) {
      r.done.wait(lock);
      continue;
    }
    r.running = true;
    const unsigned long long round = ++r.started;
    // Released during the look-ups so that new callers can register their need and wait.
    lock.unlock();
    try {
      confirmRound(ctx);
    } catch (const std::exception& e) {  // the round ends either way, or every later call would wait
      std::fprintf(stderr, "zavrin-sandbox: confirmation round: %s\n", e.what());
    }
    lock.lock();
    r.finished = round;
    r.running = false;
    r.done.notify_all();
  }
}

void AddValidationRoutes(Routes& routes) {
  routes["POST /api/OrganizationAdmin/CreatePrevalidatedValidation"] = createPrevalidatedValidation;
}

// The handlers keep a reference to ctx, so it must outlive the server. Each takes the sandbox
// lock, so API calls never see half-merged settings.
void InstallValidationManagement(httplib::Server& server, Context& ctx) {
  server.Post("/validation", [&ctx](const httplib::Request& req, httplib::Response& res) {
    json doc = ParseJson(req.body);
    if (doc.is_discarded()) {
      return ReplyJson(res, 400, {{"error", "validation settings are not JSON or nest too deeply"}});
    }
    std::lock_guard<std::mutex> lock(ctx.mu);
    if (auto r = ctx.validation.Merge(doc); !r.ok()) return ReplyJson(res, 400, {{"error", r.error().message()}});
    ReplyJson(res, 200, ctx.validation.ToJson());
  });
  server.Get("/validation", [&ctx](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    ReplyJson(res, 200, ctx.validation.ToJson());
  });
  server.Delete("/validation", [&ctx](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    ctx.validation.ResetBehaviour();
    // Delayed mails were queued under the old knobs and would otherwise still arrive after the
    // reset. Recorded codes are kept.
    ctx.mails.Clear();
    ReplyJson(res, 200, ctx.validation.ToJson());
  });
}

}  // namespace zavrin::sandbox
