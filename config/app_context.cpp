/*
 * Assembles the application context from values compiled into the program: the shell
 * configuration, the product information, window icons taken from RGBA byte arrays linked in at
 * build time, and the permission authority for the build-time site origin TVK_SITE_ORIGIN.
 * build_app_context calls each builder once and takes the asset table from its caller. The page
 * API scripts are attached only when the shell configuration turns on the global page API.
 */
#include "config/app_context.h"

#include "config/permissions.h"
#include "platform/page_api.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

extern const unsigned char tvk_window_icon_rgba[];
extern const std::size_t tvk_window_icon_rgba_size;
// Declares, for one side length, the RGBA byte array tvk_window_icon_<side>_rgba and its byte
// count.
#define TVK_ICON_SET_DATA(side)                            \
  extern const unsigned char tvk_window_icon_##side##_rgba[]; \
  extern const std::size_t tvk_window_icon_##side##_rgba_size;
TVK_ICON_SET_DATA(16)
TVK_ICON_SET_DATA(48)
TVK_ICON_SET_DATA(64)
TVK_ICON_SET_DATA(128)
TVK_ICON_SET_DATA(256)
#undef TVK_ICON_SET_DATA

namespace tvk::config {
namespace {

constexpr const char* kProductName = "タルベンコ問題集";
constexpr const char* kVersion = "0.2.1";
constexpr const char* kIdentifier = "com.talvenkoquiz.desktop";
constexpr const char* kPackageName = "talvenko-desktop";
// The side of the single window icon; the same pixel data also fills the 32-pixel slot of the icon
// set.
constexpr std::uint32_t kIconSize = 32;

}  // namespace

platform::ShellConfig build_shell_config() {
  platform::ShellConfig c;
  c.product_name = kProductName;
  c.executable_name = "talvenko-desktop";
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.frontend_dist = "../dist";
  c.global_page_api = true;
  c.content_security_policy = std::nullopt;
  c.capabilities = {"remote-talvenko", "local"};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  // The deep-link service takes exactly one scheme: the bundle identifier.
  c.plugin_config = {{"deep-link", std::string(R"({"desktop":{"schemes":[")") + kIdentifier + R"("]}})"}};
  return c;
}

platform::ProductInfo build_product_info() {
  platform::ProductInfo p;
  p.name = kProductName;
  // kVersion is fixed text, so a failure here can only mean a malformed constant; the parser's
  // message is printed before the abort.
  auto version = parse_semver(kVersion);
  if (!version) {
    // A constant of the program itself: nothing can go on without it.
    std::fprintf(stderr, "[tvk] %s\n", version.message().c_str());
    std::abort();
  }
  p.version = std::move(*version);
  p.authors = "";
  // TVK_SITE_ORIGIN also fills the website field and is the origin the permission pattern is built
  // from in build_app_context.
  p.description = std::string("タルベンコ問題集のデスクトップ版（試作）。本番 ") + TVK_SITE_ORIGIN + " を読む殻";
  p.package_name = kPackageName;
  p.website = TVK_SITE_ORIGIN;
  // What debian/copyright states, in the program's language.
  p.license = "このプログラムの利用許諾（ライセンス）はまだ定められていません。"
              "作者が定めるまで、このパッケージをインストールして使うこと以外に、"
              "複製・改変・再配布の権利は与えられていません。";
  return p;
}

platform::IconImage build_window_icon() {
  platform::IconImage icon;
  icon.width = kIconSize;
  icon.height = kIconSize;
  // Copies every embedded byte; width and height come from kIconSize, not from the data.
  icon.rgba.assign(tvk_window_icon_rgba, tvk_window_icon_rgba + tvk_window_icon_rgba_size);
  return icon;
}

std::vector<platform::IconImage> build_window_icons() {
  struct Data {
    std::uint32_t side;
    const unsigned char* bytes;
    std::size_t size;
  };
  // Listed in ascending side so the result is smallest first; the 32-pixel entry reuses the data
  // of build_window_icon.
  const Data set[] = {
      {16, tvk_window_icon_16_rgba, tvk_window_icon_16_rgba_size},
      {kIconSize, tvk_window_icon_rgba, tvk_window_icon_rgba_size},
      {48, tvk_window_icon_48_rgba, tvk_window_icon_48_rgba_size},
      {64, tvk_window_icon_64_rgba, tvk_window_icon_64_rgba_size},
      {128, tvk_window_icon_128_rgba, tvk_window_icon_128_rgba_size},
      {256, tvk_window_icon_256_rgba, tvk_window_icon_256_rgba_size},
  };
  std::vector<platform::IconImage> icons;
  for (const Data& d : set) {
    platform::IconImage icon;
    icon.width = d.side;
    icon.height = d.side;
    icon.rgba.assign(d.bytes, d.bytes + d.size);
    icons.push_back(std::move(icon));
  }
  return icons;
}

platform::AppContext build_app_context(platform::AssetTable assets) {
  platform::AppContext ctx;
  ctx.config = build_shell_config();
  ctx.assets = std::move(assets);
  ctx.window_icon = build_window_icon();
  ctx.window_icons = build_window_icons();
  ctx.product = build_product_info();
  // build_permission_authority aborts the process when the origin has no host, so a malformed
  // TVK_SITE_ORIGIN stops start-up here.
  ctx.permissions = build_permission_authority(TVK_SITE_ORIGIN);
  // build_shell_config always sets global_page_api, so the scripts are attached in this build.
  if (ctx.config.global_page_api) ctx.page_api_scripts = platform::page_api_scripts();
  return ctx;
}

}  // namespace tvk::config
