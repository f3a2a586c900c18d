// The application context: product identity, configuration, the embedded
// assets and the window icon, all fixed when the program is built.
#pragma once

#include "platform/assets.h"
#include "platform/context.h"

namespace tvk::config {

platform::ShellConfig build_shell_config();
platform::ProductInfo build_product_info();
// The 32 x 32 RGBA picture decoded from icons/32x32.png at build time.
platform::IconImage build_window_icon();
// The window's icons, 16 to 256 pixels, smallest first.
std::vector<platform::IconImage> build_window_icons();

// The whole context; keeps its own copy of `assets`. Reads no file and
// nothing of the environment.
platform::AppContext build_app_context(platform::AssetTable assets);

}  // namespace tvk::config
