/*
 * Checks what build_app_context and build_shell_config produce from the built-in asset table: the
 * shell configuration, the product metadata, the deep-link plugin entry and the 32×32 window icon.
 * The version is checked field by field and through to_string, which must give back the configured
 * version text.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "config/assets.h"

namespace tvk::config {
namespace {

TEST(AppContext, ConfigurationValues) {
  const platform::AppContext ctx = build_app_context(build_asset_table());
  const platform::ShellConfig& c = ctx.config;
  EXPECT_EQ(c.product_name, "タルベンコ問題集");
  EXPECT_EQ(c.executable_name, "talvenko-desktop");
  EXPECT_EQ(c.identifier, "com.talvenkoquiz.desktop");
  EXPECT_EQ(c.version, "0.2.1");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_TRUE(c.global_page_api);
  EXPECT_FALSE(c.content_security_policy.has_value());
  EXPECT_TRUE(c.windows.empty());
  EXPECT_EQ(c.capabilities, (std::vector<std::string>{"remote-talvenko", "local"}));
  EXPECT_EQ(c.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));

  const platform::ProductInfo& p = ctx.product;
  EXPECT_EQ(p.name, c.product_name);
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 2u);
  EXPECT_EQ(p.version.patch, 1u);
  EXPECT_TRUE(p.version.pre_release.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.version.to_string(), c.version);
  EXPECT_EQ(p.authors, "");
  // TVK_SITE_ORIGIN is a macro, so the expected description is built the same way instead of being
  // written out.
  EXPECT_EQ(p.description,
            std::string("タルベンコ問題集のデスクトップ版（試作）。本番 ") + TVK_SITE_ORIGIN + " を読む殻");
  EXPECT_EQ(p.package_name, "talvenko-desktop");

  EXPECT_TRUE(platform::asset_get(ctx.assets, "/offline.html").has_value());
}

TEST(AppContext, DeepLinkSchemeIsExactlyTheIdentifier) {
  const platform::ShellConfig c = build_shell_config();
  // The plugin config is JSON text. Each member count is asserted below, so the only content
  // allowed is desktop.schemes with one string equal to the identifier.
  ASSERT_EQ(c.plugin_config.size(), 1u);
  EXPECT_EQ(c.plugin_config[0].first, "deep-link");
  rapidjson::Document doc;
  doc.Parse(c.plugin_config[0].second.c_str());
  ASSERT_FALSE(doc.HasParseError());
  ASSERT_TRUE(doc.IsObject());
  ASSERT_EQ(doc.MemberCount(), 1u);
  ASSERT_TRUE(doc.HasMember("desktop") && doc["desktop"].IsObject());
  const auto& desktop = doc["desktop"];
  ASSERT_EQ(desktop.MemberCount(), 1u);
  ASSERT_TRUE(desktop.HasMember("schemes") && desktop["schemes"].IsArray());
  const auto& schemes = desktop["schemes"];
  ASSERT_EQ(schemes.Size(), 1u);
  ASSERT_TRUE(schemes[0].IsString());
  EXPECT_EQ(std::string(schemes[0].GetString()), c.identifier);
}

TEST(AppContext, WindowIconIsOpaqueEmblemOnNavy) {
  const platform::IconImage icon = build_app_context(build_asset_table()).window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 4096 bytes is 32 × 32 pixels × 4 RGBA channels.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are row-major from the top left: (x, y) starts at byte (y × 32 + x) × 4, so (16, 5)
  // starts at byte 704.
  auto px = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  int off_ground = 0;
  for (int i = 0; i < 32 * 32; ++i) {
    const std::uint8_t* p = &icon.rgba[static_cast<std::size_t>(i) * 4];
    EXPECT_EQ(p[3], 255) << "pixel " << i;
    // off_ground counts pixels whose colour differs from the ground colour the corner checks below
    // expect.
    if (p[0] != 1 || p[1] != 37 || p[2] != 102) ++off_ground;
  }
  // The emblem covers a good part of the picture, and the corners are ground.
  EXPECT_GT(off_ground, 200);
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    const std::uint8_t* p = px(x, y);
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{1, 37, 102})) << x << "," << y;
  }
  // Rows run from the top: the top petal of the drawing is red, the bottom one green.
  const std::uint8_t* top = px(16, 5);
  const std::uint8_t* bottom = px(16, 26);
  // Comparing the red and green channels against each other avoids depending on exact colour
  // values.
  EXPECT_GT(top[0], top[1]);
  EXPECT_GT(bottom[1], bottom[0]);
}

}  // namespace
}  // namespace tvk::config
