// Client::callJSON: the common request handling of a session call whose answer is one JSON
// record or list, decoded with the models field tables, and the JSON POST every such call
// sends. Module-internal.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "client/client.h"
#include "http/http.h"
#include "models/models.h"

namespace zavrin::client {

// A POST of a JSON body (possibly empty) to `path` of the session's base URL.
inline http::Request jsonPost(std::string path, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(path);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

template <typename T>
Result<T> Client::callJSON(http::Request request, std::string_view nilMessage) {
  T out{};
  Result<void> done =
      exchangeText(std::move(request), nilMessage, [&out](std::string_view body) -> Result<void> {
        Result<T> decoded = models::DecodeJSON<T>(body);
        if (!decoded) return std::move(decoded).error();
        out = std::move(decoded).value();
        return Ok{};
      });
  if (!done) return std::move(done).error();
  return out;
}

}  // namespace zavrin::client
