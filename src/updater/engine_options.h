// Time limits and other knobs of the update engine and of the commands that
// drive it. Production code always uses the defaults; tests construct
// shorter ones. What the launcher is told by its environment (the install
// folder, the manifest root, the release key) is no knob: it is in
// LauncherSettings (lib/launcher_environment.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_transport.h"
#include "updater/route_cost.h"

namespace norwen {

struct EngineOptions {
  // metadata profile (manifest, server status): whole request, head to last byte
  std::chrono::milliseconds metadata_total_timeout{20'000};
  // Largest body read whole, so that an endless answer cannot exhaust
  // memory: a status document is a few hundred bytes; a manifest of a
  // million files is about 120 MB.
  std::size_t status_body_limit = std::size_t{1} << 20;
  std::size_t manifest_body_limit = std::size_t{512} << 20;
  // download profile: TCP and TLS set-up, and the longest gap between data
  std::chrono::milliseconds download_connect_timeout{15'000};
  std::chrono::milliseconds download_read_timeout{60'000};
  // wait after failed download attempt n is retry_wait_unit * (n + 1)
  std::chrono::milliseconds retry_wait_unit{800};
  // progress events are at least this far apart unless forced
  std::chrono::milliseconds progress_interval{120};
  // Threads that stat and hash files during a verification scan; 0 means one
  // per core. Tests pin it to compare one thread with many.
  std::size_t scan_threads = 0;
  // An extra root certificate file trusted besides the system bundle. Only
  // tests set it; no front end exposes it.
  std::string test_ca_file;
  // Told of every request as it ends. Only norwenctl --verbose sets it.
  platform::HttpObserver http_observer;
  // The free bytes an update's room check sees instead of the install
  // folder's file system's. Only tests set it.
  std::optional<std::uint64_t> test_free_space;
  // The link the plan weighs routes on and the fetch stage orders by.
  LinkModel link;
  // Told of the manifest path of each installed file opened to be cut for
  // the chunks it holds, by a check's plan or an update's. Only tests set
  // it.
  std::function<void(std::string_view path)> test_cut_observer;
};

}  // namespace norwen
