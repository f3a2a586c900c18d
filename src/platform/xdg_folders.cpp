/*
 * Works out the per-user configuration, data, cache and runtime folders from environment
 * variables, falling back to fixed places below the home folder. The three application folders
 * share one path: app_dir checks the identifier, base_dir picks the variable or the home fallback,
 * and home_dir finds home. The runtime folder follows its own path and is the only one this code
 * creates on disk.
 */
#include "platform/xdg_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tvk::platform {
namespace {

// HOME wins when it is absolute; otherwise the password database entry for the real user id is
// used, under the same absolute-path rule.
Result<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
    return std::filesystem::path(pw->pw_dir);
  return make_error("no home folder");
}

// An XDG variable counts only when it holds an absolute path.
Result<std::filesystem::path> base_dir(const char* var, const char* fallback_below_home) {
  if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
  auto home = home_dir();
  if (!home) return home.error();
  // The fallback is relative, so with XDG_DATA_HOME unset and HOME=/home/u this gives
  // /home/u/.local/share.
  return *home / fallback_below_home;
}

Result<std::filesystem::path> app_dir(const char* var, const char* fallback, const std::string& identifier) {
  // Rejecting empty, slash-bearing, "." and ".." identifiers keeps the result exactly one folder
  // below the base, never the base itself or its parent.
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." || identifier == "..")
    return make_error("bad application identifier");
  auto base = base_dir(var, fallback);
  if (!base) return base.error();
  return *base / identifier;
}

}  // namespace

Result<std::filesystem::path> xdg_config_dir(const std::string& identifier) {
  return app_dir("XDG_CONFIG_HOME", ".config", identifier);
}
Result<std::filesystem::path> xdg_data_dir(const std::string& identifier) {
  return app_dir("XDG_DATA_HOME", ".local/share", identifier);
}
Result<std::filesystem::path> xdg_cache_dir(const std::string& identifier) {
  return app_dir("XDG_CACHE_HOME", ".cache", identifier);
}

Result<std::filesystem::path> xdg_runtime_dir() {
  // An absolute XDG_RUNTIME_DIR is returned as is, neither created nor checked.
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') return std::filesystem::path(v);
  const char* tmp = std::getenv("TMPDIR");
  // For uid 1000 with TMPDIR unset this is /tmp/runtime-1000.
  std::filesystem::path dir = std::filesystem::path(tmp && *tmp == '/' ? tmp : "/tmp") /
                              ("runtime-" + std::to_string(getuid()));
  // EEXIST is accepted so a folder left by an earlier run is reused, but only after the checks
  // below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(std::strerror(errno));
  struct stat st {};
  // lstat rather than stat, so a symlink at this name fails the directory test instead of being
  // followed.
  if (lstat(dir.c_str(), &st) != 0) return make_error(std::strerror(errno));
  // Someone else's folder, or one others can enter, is not ours to use.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return make_error("runtime folder " + dir.string() + " is not private");
  return dir;
}

}  // namespace tvk::platform
