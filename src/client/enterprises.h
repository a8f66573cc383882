// The walk over the enterprises answer of an API key (module-internal; ListCMv1Enterprises,
// its tests and its fuzz target use it). Pure function: thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/models.h"

namespace zavrin::client {

// The enterprises of a JSON array, in order: an element that is not an object is skipped; an
// object without "organizationId" gives an empty id; a text id is trimmed; any other id skips
// the element. Errors: "failed to parse enterprises response json: ..." and
// "unexpected enterprises response: expected json array".
[[nodiscard]] Result<std::vector<models::CMv1Enterprise>> parseEnterprises(std::string_view body);

}  // namespace zavrin::client
