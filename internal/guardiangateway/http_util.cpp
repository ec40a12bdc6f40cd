#include "internal/guardiangateway/http_util.h"

namespace tessivane::guardiangateway {

namespace {
template <typename J>
void writeJSON(base::ResponseWriter& w, int status, const J& value) {
  base::ServerResponse res;
  res.status = status;
  res.headers = w.headers();  // headers set before the answer (a trace id) go with it
  res.headers.Set("Content-Type", "application/json");
  auto body = base::Marshal(value, {.trailing_newline = true});
  res.body = body ? *body : "null\n";
  w.Send(res);
}
}  // namespace

void writeJSONResponse(base::ResponseWriter& w, int status, const base::OrderedJson& value) {
  writeJSON(w, status, value);
}

void writeJSONResponse(base::ResponseWriter& w, int status, const base::Json& value) {
  writeJSON(w, status, value);
}

void setEventStreamHeaders(base::ResponseWriter& w) {
  w.headers().Set("Content-Type", "text/event-stream");
  w.headers().Set("Cache-Control", "no-cache");
  w.headers().Set("Connection", "keep-alive");
}

bool writeNamedSSE(base::ResponseWriter& w, std::string_view name, const base::OrderedJson& value) {
  auto data = base::Marshal(value);
  std::string frame = "event: " + std::string(name) + "\ndata: " + (data ? *data : "") + "\n\n";
  return w.Write(frame);
}

bool writeDataSSE(base::ResponseWriter& w, std::string_view text) {
  return w.Write("data: " + std::string(text) + "\n\n");
}

}  // namespace tessivane::guardiangateway
