// The login tests' fixture: an application on the double with its state,
// real data files in a temporary folder and a main window on the site.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "double/core_fixture.h"
#include "platform/json.h"

namespace tvk::testing {

class LoginTempDir {
 public:
  LoginTempDir() {
    // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder, so the
    // buffer must stay writable. If creation fails, the test process aborts.
    std::string t = (std::filesystem::temp_directory_path() / "tvk-login-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    path = t;
  }
  // Removes the folder and everything the test wrote into it.
  ~LoginTempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

inline std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened gives an empty string, so trace() reads an absent trace file as
  // empty.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // Creates any missing parent folders first, so a test can write a file under config before
  // anything else has created that folder.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

using TraceLine = std::tuple<std::string, std::string, std::string>;  // stage, via, detail

class LoginTest : public ::testing::Test {
 protected:
  // The queue and trace paths point into the per-test folder, and the queue starts empty.
  // make_state also accepts other paths, no path, or a preloaded queue.
  void SetUp() override { make_state(dir.path / "config" / "auth-callbacks.json", dir.path / "config" / "auth-trace.jsonl"); }

  void make_state(std::optional<std::filesystem::path> queue_path, std::optional<std::filesystem::path> trace_path,
                  AuthQueue queue = {}) {
    AppStateInit init;
    init.site_url = must_parse(site("/"));
    init.auth_callbacks_path = std::move(queue_path);
    init.auth_trace_path = std::move(trace_path);
    init.auth_queue = std::move(queue);
    // The fixture keeps a raw pointer in state, while the shared pointer itself is handed to the
    // app's state store.
    auto made = std::make_shared<AppState>(std::move(init));
    state = made.get();
    app.state().manage(std::move(made));
    // The main window is added after the state is managed, at the same site root used for
    // site_url.
    main = app.add_window("main", site("/"));
  }

  std::filesystem::path queue_file() const { return dir.path / "config" / "auth-callbacks.json"; }
  std::filesystem::path trace_file() const { return dir.path / "config" / "auth-trace.jsonl"; }

  // (stage, via, detail) of every line of the trace file.
  std::vector<TraceLine> trace() const {
    std::vector<TraceLine> out;
    std::istringstream in(read_file(trace_file()));
    for (std::string line; std::getline(in, line);) {
      auto j = parse_json(line);
      // A line that is not a JSON object records a non-fatal failure and is skipped, so the
      // remaining lines are still compared.
      if (!j || !j->is_object()) {
        ADD_FAILURE() << "not a trace line: " << line;
        continue;
      }
      out.emplace_back(j->find("stage")->as_string(), j->find("via")->as_string(), j->find("detail")->as_string());
    }
    return out;
  }

  // Events sent to the main window, as "event payload".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // For example: tvk-auth-ended {"reason":"busy"}.
    for (const auto& e : main->emits()) out.push_back(e.event + " " + e.payload_json);
    return out;
  }

  // Declared before app and main, so it is created first and destroyed last. The window and app
  // are gone before the folder is removed.
  LoginTempDir dir;
  FakeApp app;
  AppState* state = nullptr;
  std::shared_ptr<FakeWindow> main;
};

}  // namespace tvk::testing
