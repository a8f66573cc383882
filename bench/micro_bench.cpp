// Micro-benchmarks of the pure functions on zavrin's hot paths: a log line with a record
// attribute, decoding the CA's JSON lists and bounding their text, checking a CSR, and finding
// the login page's anti-forgery token.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json_bounds.h"
#include "client/client.h"
#include "client/session.h"
#include "log/log.h"
#include "models/models.h"
#include "support/openssl.h"

namespace {

using nlohmann::json;
using zavrin::log::Attr;
using zavrin::log::Field;
using zavrin::log::Value;

// What the CA returns for a matching-organisations query: `n` organisations.
json organizations(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"id", std::to_string(40 + i)},
                    {"organizationName", "Example Organisation " + std::to_string(i)},
                    {"organizationUnitName", ""},
                    {"state", "Attica"},
                    {"locality", "Athens"},
                    {"country", "GR"},
                    {"dn", "C=GR, ST=Attica, L=Athens, O=Example Organisation " + std::to_string(i)},
                    {"organizationNameLocalized", "Παράδειγμα " + std::to_string(i)},
                    {"organizationUnitNameLocalized", nullptr},
                    {"stateLocalized", "Αττική"},
                    {"localityLocalized", "Αθήνα"},
                    {"organizationIdentifier", "VATGR-0999" + std::to_string(i)},
                    {"isBaseDomain", i % 2 == 0},
                    {"jurisdictionCountry", nullptr},
                    {"serial", ""},
                    {"groupDomains", {"example" + std::to_string(i) + ".test", "www.example.test"}}});
  }
  return list;
}

// The requester's transaction list: `n` transactions of two domains each.
json transactions(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    std::string id = "7d1c4f0e-3b2a-4c5d-9e8f-" + std::to_string(100000000000 + i);
    list.push_back({{"transactionId", id},
                    {"chainedTransactionId", nullptr},
                    {"transactionTypeName", "DV"},
                    {"transactionStatus", i % 3 == 0 ? "Pending" : "Issued"},
                    {"transactionStatusMessage", "Certificate issued"},
                    {"notes", nullptr},
                    {"organization", {{"id", "42"}, {"organizationName", "Example"}}},
                    {"purchaseDuration", 1},
                    {"additionalEmails", ""},
                    {"userEmail", "requester@example.test"},
                    {"friendlyName", nullptr},
                    {"reviewValue", "value-" + std::to_string(i)},
                    {"requestedAt", "2026-12-20T03:11:15.123Z"},
                    {"reviewedAt", "2026-12-20T03:11:16.456Z"},
                    {"dN", "CN=example.test"},
                    {"hasReview", true},
                    {"canRenew", false},
                    {"isRevoked", false},
                    {"isPaid", true},
                    {"isHighRisk", false},
                    {"isExpired", false},
                    {"issuedAt", "2026-12-20T03:11:17.000Z"},
                    {"certificateValidTo", "2027-12-20T03:11:17.000Z"},
                    {"domains",
                     {{{"fqdn", "example.test"}, {"includesWWW", true}, {"validations", nullptr}},
                      {{"fqdn", "www.example.test"}, {"includesWWW", false}, {"validations", json::array()}}}},
                    {"chainedTransactions", json::array()},
                    {"tokenType", nullptr},
                    {"csrType", "Manual"}});
  }
  return list;
}

void BM_FormatLineWithRecord(benchmark::State& state) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797736275));
  const std::vector<Attr> attrs = {
      {"organizations",
       Value::List(std::vector<Value>{Value::Record({{"ID", Value(42)},
                                                     {"OrganizationName", Value("Example Org")},
                                                     {"Dn", Value("C=GR, ST=Attica, O=Example")},
                                                     {"IsBaseDomain", Value(true)}})})},
      {"user", Value("requester@example.test")},
      {"took", Value(std::chrono::milliseconds(1532))}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zavrin::log::FormatLine(t, zavrin::log::Level::kInfo, "matching organizations", attrs));
  }
}
BENCHMARK(BM_FormatLineWithRecord);

template <typename T>
void decodeList(benchmark::State& state, const json& list) {
  for (auto _ : state) {
    auto r = zavrin::models::Decode<std::vector<T>>(list);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}

void BM_DecodeOrganizations(benchmark::State& state) {
  decodeList<zavrin::models::OrganizationResponse>(state, organizations(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DecodeOrganizations)->Arg(1)->Arg(20);

void BM_DecodeTransactions(benchmark::State& state) {
  decodeList<zavrin::models::TransactionResponse>(state, transactions(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DecodeTransactions)->Arg(1)->Arg(50);

// The administrator's organisation list as the CA sends it, one record per validated domain:
// `n` domains of organisations holding five domains each. Every poll of a validation task
// reads and decodes this whole text.
std::string organizationList(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    const std::string org = "Example Organisation " + std::to_string(i / 5);
    const std::string validity = "2027-12-" + std::to_string(10 + i % 20) + "T00:00:00";
    list.push_back({{"organizationId", "3f2c9a1e-7b4d-4e8f-a6c1-" + std::to_string(100000000000 + i)},
                    {"domain", "d" + std::to_string(i) + ".example" + std::to_string(i / 5) + ".test"},
                    {"organization", org},
                    {"organizationLocalized", "Παράδειγμα " + std::to_string(i / 5)},
                    {"country", "GR"},
                    {"state", "Attica"},
                    {"stateLocalized", "Αττική"},
                    {"locality", "Athens"},
                    {"localityLocalized", "Αθήνα"},
                    {"organizationalUnit", ""},
                    {"organizationalUnitLocalized", nullptr},
                    {"dn", "C=GR, ST=Attica, L=Athens, O=" + org},
                    {"validity", validity},
                    {"groupId", ""},
                    {"productListId", ""},
                    {"isBaseDomain", i % 5 == 0},
                    {"isRemoteSignatureEnabled", false},
                    {"dSAAccounts", 0},
                    {"maxDSAAccounts", 0},
                    {"historyOrganizationHierarchyGetDTOs", nullptr},
                    {"subUnits", json::array()},
                    {"disabledAt", ""},
                    {"organizationIdentifier", "VATGR-0999" + std::to_string(i / 5)},
                    {"validityOV", validity},
                    {"validityEV", ""},
                    {"detailsHistory", ""},
                    {"jurisdictionCountry", nullptr},
                    {"jurisdictionState", nullptr},
                    {"jurisdictionLocality", nullptr},
                    {"businessCategory", nullptr},
                    {"serial", nullptr},
                    {"groupDomains", ""},
                    {"groupName", ""},
                    {"customTags", nullptr}});
  }
  return list.dump();
}

// An answer's text to its records, as the client takes every answer (bounds, parse, decode).
// The text is made once per size, so that an instruction count of the whole run divided by the
// decodes is the cost of one: `valgrind --tool=callgrind --toggle-collect='*BM_DecodeOrg*'`.
void BM_DecodeOrganizationList(benchmark::State& state) {
  static std::map<int64_t, std::string> texts;
  std::string& text = texts[state.range(0)];
  if (text.empty()) text = organizationList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = zavrin::models::DecodeJSON<std::vector<zavrin::models::Organization>>(text);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeOrganizationList)->Arg(500);

// The same text through a tree first (models::ParseJSON, then models::Decode): the way the
// client took every answer before it decoded from the text, kept as the measure of the gain.
void BM_DecodeOrganizationListViaTree(benchmark::State& state) {
  const std::string text = organizationList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tree = zavrin::models::ParseJSON(text);
    if (!tree.ok()) {
      state.SkipWithError(tree.error().message().c_str());
      break;
    }
    auto r = zavrin::models::Decode<std::vector<zavrin::models::Organization>>(*tree);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeOrganizationListViaTree)->Arg(500);

// What the bounds on every answer cost beside the parse they guard: the scan alone, and the
// scan with the parse (models::ParseJSON), over the text of 300 transactions.
void BM_JSONBoundsScan(benchmark::State& state) {
  const std::string text = transactions(300).dump();
  for (auto _ : state) benchmark::DoNotOptimize(zavrin::CheckJSONBounds(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JSONBoundsScan);

void BM_ParseJSONBounded(benchmark::State& state) {
  const std::string text = transactions(300).dump();
  for (auto _ : state) benchmark::DoNotOptimize(zavrin::models::ParseJSON(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJSONBounded);

// A P-256 CSR for two DNS names, as a user would hand over.
std::string makeCSR() {
  zavrin::tls::EvpPkeyPtr key = zavrin::testsupport::NewECKey();
  return zavrin::testsupport::PemOf(
      zavrin::testsupport::MakeRequest(
          key.get(), {.commonName = "example.test",
                      .subjectAltName = "DNS:example.test,DNS:www.example.test"})
          .get());
}

void BM_ParseCSR(benchmark::State& state) {
  const std::string pem = makeCSR();
  for (auto _ : state) {
    auto r = zavrin::client::ParseCSR(pem);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseCSR);

// A login page of about 4 KB: head, navigation, a form with the token, a footer. Each parse
// runs on a thread of its own under a processor-time timer, both counted here.
void BM_FindVerificationToken(benchmark::State& state) {
  std::string page = "<!DOCTYPE html><html><head><title>Sign in</title>";
  for (int i = 0; i < 20; ++i) {
    page += "<link rel=\"stylesheet\" href=\"/css/site" + std::to_string(i) + ".css\">";
  }
  page += "</head><body><nav><ul>";
  for (int i = 0; i < 40; ++i) page += "<li><a href=\"/p/" + std::to_string(i) + "\">Page</a></li>";
  page += "</ul></nav><main><form method=\"post\" action=\"/login\">"
          "<input name=\"__RequestVerificationToken\" type=\"hidden\" value=\"CfDJ8token\">"
          "<input name=\"email\"><input name=\"password\" type=\"password\"></form></main>";
  for (int i = 0; i < 40; ++i) page += "<p class=\"footer\">Footer line " + std::to_string(i) + "</p>";
  page += "</body></html>";
  for (auto _ : state) {
    auto token = zavrin::client::findVerificationToken(page);
    if (!token.ok() || *token != "CfDJ8token") {
      state.SkipWithError("token not found");
      break;
    }
    benchmark::DoNotOptimize(token);
  }
  state.SetLabel(std::to_string(page.size()) + " bytes");
}
BENCHMARK(BM_FindVerificationToken)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
