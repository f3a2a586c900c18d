// The embedded asset table (the offline page), built into the program.
#pragma once

#include "platform/assets.h"

namespace tvk::config {

// The table of the frontend folder's files as compressed at build time.
platform::AssetTable build_asset_table();

}  // namespace tvk::config
