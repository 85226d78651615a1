#include <nlohmann/json.hpp>

#include "base/build_info.h"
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

  NORWEN_ASSIGN_OR_RETURN(HttpClient client, metadata_client(ctx.options));
  // The status is not tested: a server that answers 500 with a status
  // document still tells the page something.
  auto response = client.get(address, {}, ctx.options.status_body_limit);
  if (!response) return Error(ErrorCode::network, response.error().description);

  // Members keep their order: the document goes to the page unchanged in
  // content, only re-encoded compactly.
  nlohmann::ordered_json value =
      nlohmann::ordered_json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error(ErrorCode::network, "error decoding response body");
  try {
    return value.dump();
  } catch (const nlohmann::ordered_json::exception&) {
    // The parser accepted only valid UTF-8, so the writer has nothing to
    // reject; kept so that no exception can cross the command boundary.
    return Error(ErrorCode::network, "error decoding response body");
  }
}

}  // namespace norwen
