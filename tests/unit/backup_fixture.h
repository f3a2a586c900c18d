// An application on the double with its state's files in a temporary
// folder and the main window on the site, for the backup tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "double/core_fixture.h"
#include "double/temp_dir.h"
#include "lib/app_state.h"
#include "lib/main_window.h"
#include "platform/data_files.h"

namespace tvk::testing {

inline constexpr const char* kFormat = "talvenko-storage-snapshot/1";

// A snapshot text with the site's header and `filler` as an extra member.
inline std::string snapshot_text(const std::string& origin = kSite, const std::string& filler = "") {
  return std::string("{\"format\":\"") + kFormat + "\",\"origin\":\"" + origin + "\",\"data\":\"" + filler + "\"}";
}

inline std::string file_text(const std::filesystem::path& p) {
  auto r = read_whole_file(p);
  return r ? r.value() : "<unreadable>";
}

// Local time as labels and file names show it, for the duration of a test.
struct LocalZone {
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", saved.c_str(), 1);
    ::tzset();
  }
  std::string saved;
};

class BackupFixture : public ::testing::Test {
 protected:
  explicit BackupFixture(bool with_backups_dir = true) {
    AppStateInit init;
    init.site_url = must_parse(site("/"));
    init.settings_path = dir.path() / "config" / "settings.json";
    if (with_backups_dir) init.backups_dir = backups;
    auto made = std::make_shared<AppState>(std::move(init));
    state = made.get();
    app.state().manage(std::move(made));
    main = app.add_window(MAIN_WINDOW_LABEL, site("/"));
  }

  std::vector<FakeDialogs::Shown> dialogs() { return app.fake_dialogs().shown(); }
  // The token of the job the last start handed to the page.
  std::string started_token() {
    auto slot = state->storage_job.lock();
    return *slot ? (*slot)->token : "";
  }
  bool job_present() { return state->storage_job.lock()->has_value(); }

  ScratchDir dir{"tvk-backup"};
  std::filesystem::path backups = dir.path() / "data" / "backups";
  FakeApp app;
  AppState* state = nullptr;
  std::shared_ptr<FakeWindow> main;
};

}  // namespace tvk::testing
