#include "internal/guardiangateway/http_util.h"
#include "internal/guardiangateway/server.h"

namespace tessivane::guardiangateway {

void Server::handleChatCompletions(base::ResponseWriter& w, const base::ServerRequest& r) {
  actor who;
  if (!checkKeyed(w, r, "POST", who)) return;
  writeJSONResponse(w, 501,
                    ErrorResponseJSON("chat completions are not available", "server_error", "", ""));
}

}  // namespace tessivane::guardiangateway
