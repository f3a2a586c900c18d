// Per-user folders after the XDG base directory rules.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace tvk::platform {

// $XDG_CONFIG_HOME/<identifier> (default ~/.config/<identifier>). Not created.
Result<std::filesystem::path> xdg_config_dir(const std::string& identifier);
// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>). Not created.
Result<std::filesystem::path> xdg_data_dir(const std::string& identifier);
// $XDG_CACHE_HOME/<identifier> (default ~/.cache/<identifier>). Not created.
Result<std::filesystem::path> xdg_cache_dir(const std::string& identifier);
// $XDG_RUNTIME_DIR; without it a private folder under the temporary folder,
// created mode 0700 and checked to be the user's own.
Result<std::filesystem::path> xdg_runtime_dir();

}  // namespace tvk::platform
