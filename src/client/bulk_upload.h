// The multipart body shared by both bulk uploads (module-internal). Pure function.
#pragma once

#include <string>

#include "client/bulk_csv.h"
#include "http/http.h"

namespace zavrin::client {

// Makes `request` a two-part form: the organisation field `idPart` holding `id`, then the
// rendered `csv` of `row` in the file field `filePart` as bulk.csv (text/csv). The trace shows
// the same parts with the pickup password masked.
void setBulkUpload(http::Request& request, const std::string& idPart, const std::string& id,
                   const std::string& filePart, const std::string& csv,
                   const SmimeBulkRequest& row);

}  // namespace zavrin::client
