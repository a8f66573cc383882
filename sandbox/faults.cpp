/*
 * Turns a JSON fault document into request rules and behaviour switches, then hands the matching
 * rule to whoever handles a request. Add parses the document through helpers that throw, and turns
 * an exception into an error result. Take walks the stored rules in insertion order and counts
 * them down as requests arrive, so asking it about a request changes state. ToJson lists the rules
 * with their current counters, and Clear returns to no rules and default switches.
 */
#include "faults.h"

#include <set>
#include <stdexcept>

namespace zavrin::sandbox {
namespace {

using nlohmann::json;

// Refuses unknown keys, so a misspelt optional key fails instead of being ignored. obj must be an
// object, because it.key() throws for other JSON types; callers check that first.
void checkKeys(const json& obj, const std::set<std::string>& allowed, const std::string& where) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (allowed.count(it.key()) == 0) throw std::runtime_error(where + ": unknown key " + it.key());
}

// A value of the wrong JSON type makes get throw, which Add catches like the errors thrown here.
FaultRule parseRule(const json& r, const std::string& where) {
  if (!r.is_object()) throw std::runtime_error(where + " must be an object");
  checkKeys(r, {"path", "method", "times", "after", "delay_ms", "drop", "status", "body", "json", "content_type"},
            where);
  FaultRule rule;
  rule.source = r;
  if (!r.contains("path") || !r["path"].is_string()) throw std::runtime_error(where + ": path must be a text");
  rule.path = r["path"].get<std::string>();
  if (r.contains("method")) rule.method = r.at("method").get<std::string>();
  if (r.contains("times")) {
    int times = r.at("times").get<int>();
    if (times < 1) throw std::runtime_error(where + ": times must be at least 1");
    // Take erases a rule when its count reaches exactly 0, so the count has to start at 1 or more.
    rule.remaining = times;
  }
  if (r.contains("after")) {
    rule.pass = r.at("after").get<int>();
    if (rule.pass < 0) throw std::runtime_error(where + ": after must not be negative");
  }
  if (r.contains("delay_ms")) {
    rule.delay_ms = r.at("delay_ms").get<int>();
    if (rule.delay_ms < 0 || rule.delay_ms > 120000)
      throw std::runtime_error(where + ": delay_ms must be between 0 and 120000");
  }
  if (r.contains("drop")) rule.drop = r.at("drop").get<bool>();
  if (r.contains("body") && r.contains("json")) throw std::runtime_error(where + ": body and json exclude each other");
  bool has_body = r.contains("body") || r.contains("json");
  // A content type alone is enough to make the rule answer, with status 200 and an empty body.
  rule.respond = r.contains("status") || has_body || r.contains("content_type");
  if (r.contains("status")) {
    rule.status = r.at("status").get<int>();
    if (rule.status < 100 || rule.status > 599) throw std::runtime_error(where + ": status out of range");
  }
  if (r.contains("body")) rule.body = r.at("body").get<std::string>();
  // The value is serialised, so json "a" is sent with its quotes, while body "a" is sent without
  // them.
  if (r.contains("json")) rule.body = r.at("json").dump();
  if (r.contains("content_type")) {
    // An explicit null leaves the header out, even with a body; a missing key gives a body the
    // JSON type below.
    if (!r["content_type"].is_null()) rule.content_type = r["content_type"].get<std::string>();
  } else if (has_body) {
    rule.content_type = "application/json; charset=utf-8";
  }
  if (rule.drop && rule.respond) throw std::runtime_error(where + ": drop excludes an answer");
  // A delay alone is a valid rule, but {"path": "*", "times": 3} is refused.
  if (!rule.drop && !rule.respond && rule.delay_ms == 0)
    throw std::runtime_error(where + ": the rule does nothing");
  return rule;
}

// Works on a copy of the current switches: keys missing from doc keep their value, and a throw
// leaves the caller's switches as they were.
Switches mergeSwitches(Switches s, const json& doc) {
  if (!doc.is_object()) throw std::runtime_error("switches must be an object");
  checkKeys(doc,
            {"login_without_exp", "login_html", "expired_token", "login_token_form", "high_risk",
             "high_risk_status", "no_matching_organization", "two_reviews", "omit_pending_review",
             "review_entries"},
            "switches");
  auto flag = [&](const char* key, bool& field) {
    if (doc.contains(key)) field = doc.at(key).get<bool>();
  };
  flag("login_without_exp", s.login_without_exp);
  flag("login_html", s.login_html);
  flag("expired_token", s.expired_token);
  flag("high_risk", s.high_risk);
  flag("no_matching_organization", s.no_matching_organization);
  flag("two_reviews", s.two_reviews);
  flag("omit_pending_review", s.omit_pending_review);
  if (doc.contains("login_token_form")) {
    s.login_token_form = doc.at("login_token_form").get<std::string>();
    if (s.login_token_form != "quoted" && s.login_token_form != "bare" &&
        s.login_token_form != "quoted_newline")
      throw std::runtime_error("switches: login_token_form must be quoted, bare or quoted_newline");
  }
  if (doc.contains("high_risk_status")) s.high_risk_status = doc.at("high_risk_status").get<std::string>();
  if (doc.contains("review_entries")) {
    s.review_entries = doc.at("review_entries").get<int>();
    if (s.review_entries < 1 || s.review_entries > 10)
      throw std::runtime_error("switches: review_entries must be between 1 and 10");
  }
  return s;
}

}  // namespace

Result<void> Faults::Add(const json& doc) {
  try {
    if (!doc.is_object()) throw std::runtime_error("fault document must be an object");
    checkKeys(doc, {"rules", "switches"}, "fault document");
    std::vector<FaultRule> added;
    if (doc.contains("rules")) {
      const json& rules = doc["rules"];
      if (!rules.is_array()) throw std::runtime_error("rules must be an array");
      for (size_t i = 0; i < rules.size(); ++i)
        added.push_back(parseRule(rules[i], "rules[" + std::to_string(i) + "]"));
    }
    Switches merged = doc.contains("switches") ? mergeSwitches(switches_, doc["switches"]) : switches_;
    // Parsing is finished here, so a bad rules[1] cannot leave rules[0] installed. New rules go
    // last, so an older permanent rule that matches the same requests keeps winning.
    rules_.insert(rules_.end(), added.begin(), added.end());
    switches_ = merged;
    return Ok{};
  } catch (const std::exception& e) {
    return Error(std::string("invalid faults: ") + e.what());
  }
}

void Faults::Clear() {
  rules_.clear();
  switches_ = Switches{};
}

std::optional<FaultRule> Faults::Take(const std::string& method, const std::string& path) {
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->path != "*" && it->path != path) continue;
    if (!it->method.empty() && it->method != method) continue;
    // Skipping continues the search, so one request can count down several rules. With after 2 and
    // times 1, requests one and two pass, the third takes the rule and the fourth finds it gone.
    if (it->pass > 0) {
      --it->pass;
      continue;
    }
    // Copied first because erase invalidates the iterator; the copy's remaining still includes
    // this use.
    FaultRule taken = *it;
    if (it->remaining && --*it->remaining == 0) rules_.erase(it);
    return taken;
  }
  return std::nullopt;
}

json Faults::ToJson() const {
  json rules = json::array();
  for (const FaultRule& r : rules_) {
    json entry = r.source;
    // Added beside the original times; Add does not accept remaining as a rule key.
    if (r.remaining) entry["remaining"] = *r.remaining;
    if (r.pass > 0) entry["after"] = r.pass;
    rules.push_back(entry);
  }
  const Switches& s = switches_;
  return {{"rules", rules},
          {"switches",
           {{"login_without_exp", s.login_without_exp},
            {"login_html", s.login_html},
            {"expired_token", s.expired_token},
            {"login_token_form", s.login_token_form},
            {"high_risk", s.high_risk},
            {"high_risk_status", s.high_risk_status},
            {"no_matching_organization", s.no_matching_organization},
            {"two_reviews", s.two_reviews},
            {"omit_pending_review", s.omit_pending_review},
            {"review_entries", s.review_entries}}}};
}

}  // namespace zavrin::sandbox
