// Writing answers: JSON bodies and server-sent event frames.
#pragma once

#include <string_view>

#include "internal/base/http_server.h"
#include "internal/base/json.h"

namespace tessivane::guardiangateway {

// "Content-Type: application/json", the status, the value as JSON and a line feed.
void writeJSONResponse(base::ResponseWriter& w, int status, const base::OrderedJson& value);
void writeJSONResponse(base::ResponseWriter& w, int status, const base::Json& value);
void setEventStreamHeaders(base::ResponseWriter& w);
// "event: <name>\ndata: <json>\n\n", sent at once; false when the client is gone.
bool writeNamedSSE(base::ResponseWriter& w, std::string_view name, const base::OrderedJson& value);
// "data: <text>\n\n", sent at once; false when the client is gone.
bool writeDataSSE(base::ResponseWriter& w, std::string_view text);

}  // namespace tessivane::guardiangateway
