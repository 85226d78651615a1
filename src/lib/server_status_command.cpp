#include <optional>

#include "base/build_info.h"
#include "base/json_pass_through.h"
#include "lib/commands.h"
#include "lib/http_client.h"

namespace norwen {

Result<std::string> server_status_command(CommandContext& ctx) {
  std::string address;
  {
    auto state = ctx.state.lock();
    if (state->remote && !state->remote->manifest.status_url.empty()) {
      address = state->remote->manifest.status_url;
    }
  }
  if (address.empty()) address = std::string("http://") + build_info::kGameHost + ":8090/status";

  NORWEN_ASSIGN_OR_RETURN(HttpClient client, metadata_client(ctx.options, ctx.clock));
  // The status is not tested: a server that answers 500 with a status
  // document still tells the page something.
  auto response = client.get(address, {}, ctx.options.status_body_limit);
  if (!response) return Error(ErrorCode::network, response.error().description);

  // The page gets the document unchanged in content: members in their
  // order, numbers as the server wrote them, only re-encoded compactly.
  std::optional<std::string> document = compact_json(response->body);
  if (!document) return Error(ErrorCode::network, "error decoding response body");
  return std::move(*document);
}

}  // namespace norwen
