// The application context the platform is started from: configuration,
// embedded assets, the default window icon, the product information, the
// command permissions and the global page API's scripts.
// Everything in it is fixed when the program is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/assets.h"
#include "platform/permissions.h"
#include "platform/semver.h"

namespace tvk::platform {

// A window declared by the configuration (the shell declares none; its
// windows are made in code).
struct WindowConfig {
  std::string label;
  std::string url;
};

struct ShellConfig {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  bool global_page_api = false;
  std::optional<std::string> content_security_policy;
  std::vector<WindowConfig> windows;
  std::vector<std::string> capabilities;
  std::vector<std::string> bundle_icons;
  // Add-on name -> its configuration as compact JSON text.
  std::vector<std::pair<std::string, std::string>> plugin_config;
};

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
  std::string website;  // the About dialog's link
  std::string license;  // the About dialog's licence page
};

// 8-bit RGBA, rows from the top, width * height * 4 bytes.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  ShellConfig config;
  AssetTable assets;
  IconImage window_icon;
  std::vector<IconImage> window_icons;  // every size the window offers, smallest first
  ProductInfo product;
  PermissionAuthority permissions;
  // The global page API's scripts in injection order (global_page_api on).
  std::vector<std::string_view> page_api_scripts;
};

}  // namespace tvk::platform
