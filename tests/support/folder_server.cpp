#include "support/folder_server.h"

#include <algorithm>

#include "support/test_support.h"

namespace norwen::testing {

namespace fs = std::filesystem;

FolderServer::FolderServer(fs::path root) : root_(std::move(root)) {
  server_.on_other([this](const Request& request) {
    Fault fault;
    Response r = answer(request);
    {
      std::lock_guard lock(mutex_);
      fault = fault_;
    }
    if (fault) fault(request, r);
    return r;
  });
}

Response FolderServer::answer(const Request& request) {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = replaced_.find(request.path); it != replaced_.end()) {
      return Response::text(200, it->second);
    }
  }
  const std::string prefix = "/launcher/";
  const fs::path file = root_ / request.path.substr(std::min(prefix.size(), request.path.size()));
  std::error_code ec;
  if (!request.path.starts_with(prefix) || !fs::is_regular_file(file, ec)) {
    return Response::text(404, "");
  }
  std::string bytes = read_file(file);
  const std::string tag = "\"" + std::to_string(bytes.size()) + "-" +
                          std::to_string(std::hash<std::string>{}(bytes)) + "\"";
  return static_file(std::move(bytes), tag)(request);
}

void FolderServer::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

void FolderServer::replace(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  replaced_[path] = std::move(bytes);
}

std::map<std::string, int> FolderServer::objects_requested(std::size_t from) const {
  std::map<std::string, int> out;
  const auto requests = server_.requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    if (requests[i].path.starts_with("/launcher/windows/files/")) ++out[requests[i].path];
  }
  return out;
}

}  // namespace norwen::testing
