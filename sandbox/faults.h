// Fault injection of the sandbox: per-path rules (a canned answer, a delay, a dropped
// connection; for the next N requests or until cleared) and semantic switches that bend the
// CA's behaviour. Not thread-safe; the caller holds the sandbox lock.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zavrin::sandbox {

struct FaultRule {
  std::string path;              // exact request path, or "*" for every path
  std::string method;            // empty: any method
  std::optional<int> remaining;  // uses left; absent: permanent
  int pass = 0;                  // matching requests let through untouched before the rule applies
  int delay_ms = 0;              // wait before answering (or before normal handling)
  bool drop = false;             // close the connection without any answer
  bool respond = false;          // answer with status/body/content type below
  int status = 200;
  std::string body;
  std::optional<std::string> content_type;  // absent: no Content-Type header
  nlohmann::json source;         // the rule as given, for listing
};

struct Switches {
  bool login_without_exp = false;
  bool login_html = false;
  bool expired_token = false;
  std::string login_token_form = "quoted";  // "quoted", "bare", "quoted_newline"
  bool high_risk = false;
  std::string high_risk_status = "PENDING";
  bool no_matching_organization = false;
  bool two_reviews = false;
  bool omit_pending_review = false;
  int review_entries = 1;
};

class Faults {
 public:
  // Adds the rules and merges the switches of a fault document (format in README.md).
  // Nothing changes when the document has an error.
  Result<void> Add(const nlohmann::json& doc);
  void Clear();
  // The first rule matching the request, with one use consumed; nullopt when none.
  std::optional<FaultRule> Take(const std::string& method, const std::string& path);

  const Switches& switches() const { return switches_; }
  nlohmann::json ToJson() const;

 private:
  std::vector<FaultRule> rules_;
  Switches switches_;
};

}  // namespace zavrin::sandbox
