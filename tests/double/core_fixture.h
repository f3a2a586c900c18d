// Helpers for unit tests of the core on the platform double.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "double/platform_double.h"
#include "lib/app_state.h"
#include "platform/url.h"

namespace tvk::testing {

inline constexpr const char* kSite = TVK_SITE_ORIGIN;  // the test build's site origin

inline std::string site(const std::string& path) { return std::string(kSite) + path; }

inline Url must_parse(const std::string& text) {
  auto url = parse_url(text);
  if (!url) std::abort();
  return *url;
}

// Manages a fresh AppState (site URL, everything else initial) on `app`.
inline AppState& manage_app_state(FakeApp& app) {
  AppStateInit init;
  init.site_url = must_parse(site("/"));
  auto state = std::make_shared<AppState>(std::move(init));
  AppState& ref = *state;
  app.state().manage(std::move(state));
  return ref;
}

// How many threads of this process carry `name` now.
inline int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    n += comm == name;
  }
  return n;
}

// A fresh folder under /tmp, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/tvk-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace tvk::testing
