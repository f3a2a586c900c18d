/*
 * Tests the asset table: the built-in one from config::build_asset_table, with a single
 * Brotli-compressed page, and tables built at run time by make_asset_table. asset_get decompresses
 * on every lookup and gives no value for an unknown key or for bytes that fail to decompress.
 * asset_list exposes the stored compressed bytes, and asset_csp_hashes joins the global and
 * per-page hashes.
 */
#include "platform/assets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/assets.h"

namespace tvk::platform {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A valid Brotli stream to build test tables from: the embedded page's.
std::vector<std::uint8_t> embedded_page_stored() {
  const AssetTable table = config::build_asset_table();
  // The built-in table holds one file (ListsKeyWithStoredCompressedBytes checks this), and at()
  // throws rather than reading past an empty list.
  return table.files.entries.at(0).stored;
}

TEST(AssetTable, EmbeddedPageIsFoundByExactKeyOnly) {
  const AssetTable table = config::build_asset_table();
  auto page = asset_get(table, "/offline.html");
  ASSERT_TRUE(page.has_value());
  const std::string html = as_text(*page);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  // The page must carry the real origin in its ORIGIN constant, with the placeholder gone, so the
  // substitution has been applied to the stored page.
  EXPECT_NE(html.find(std::string("const ORIGIN = \"") + TVK_SITE_ORIGIN + "\";"), std::string::npos);
  EXPECT_EQ(html.find("@TVK_SITE_ORIGIN@"), std::string::npos);

  // Keys match byte for byte: no query stripping, case folding, slash trimming or fallback to the
  // root or another page.
  for (const char* key : {"/offline.html?x", "offline.html", "/OFFLINE.HTML", "/offline.html/", "",
                          "/", "/offline.htm", "//offline.html", "/index.html"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(asset_get(table, key).has_value());
  }
}

TEST(AssetTable, EveryLookupDecompressesAfresh) {
  const AssetTable table = config::build_asset_table();
  auto first = asset_get(table, "/offline.html");
  ASSERT_TRUE(first.has_value());
  const std::vector<std::uint8_t> original = *first;
  (*first)[0] = 'X';
  auto second = asset_get(table, "/offline.html");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, original);
}

TEST(AssetTable, ListsKeyWithStoredCompressedBytes) {
  const AssetTable table = config::build_asset_table();
  const auto list = asset_list(table);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, "/offline.html");
  const std::vector<std::uint8_t> stored(list[0].second.begin(), list[0].second.end());
  auto page = asset_get(table, "/offline.html");
  ASSERT_TRUE(page.has_value());
  // The listed bytes are the compressed form: they differ from the page, are shorter, and
  // decompress to exactly what asset_get returns.
  EXPECT_NE(stored, *page);
  EXPECT_LT(stored.size(), page->size());
  EXPECT_EQ(brotli_decompress(stored), page);
}

TEST(AssetTable, CspHashesGlobalThenPage) {
  const AssetTable embedded = config::build_asset_table();
  EXPECT_TRUE(asset_csp_hashes(embedded, "/offline.html").empty());
  EXPECT_TRUE(embedded.global_csp_hashes.empty());
  EXPECT_TRUE(embedded.page_csp_hashes.empty());

  AssetTable t;
  t.global_csp_hashes = {"'sha256-g1'", "'sha256-g2'"};
  t.page_csp_hashes = {{"/a.html", {"'sha256-a'"}}, {"/b.html", {"'sha256-b'"}}};
  // Global hashes come first in their own order, then the page's. A page with no entry of its own
  // gets just the global list.
  EXPECT_EQ(asset_csp_hashes(t, "/a.html"),
            (std::vector<std::string>{"'sha256-g1'", "'sha256-g2'", "'sha256-a'"}));
  EXPECT_EQ(asset_csp_hashes(t, "/c.html"), t.global_csp_hashes);

  AssetTable prepared = embedded;
  // asset_prepare must leave lookups returning the same page as the unprepared copy.
  asset_prepare(prepared);
  EXPECT_EQ(asset_get(prepared, "/offline.html"), asset_get(embedded, "/offline.html"));
}

TEST(AssetTable, RuntimeTableFindsEveryKeyAndNothingElse) {
  const auto stored = embedded_page_stored();
  std::vector<AssetFile> files;
  // All 40 entries share one stored stream, so only lookup by key is under test.
  for (int i = 0; i < 40; ++i) files.push_back({"/f" + std::to_string(i) + ".html", stored});
  auto table = make_asset_table(files);
  ASSERT_TRUE(table.ok()) << table.message();
  const auto page = brotli_decompress(stored);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asset_get(*table, "/f" + std::to_string(i) + ".html"), page);
    EXPECT_FALSE(asset_get(*table, "/g" + std::to_string(i) + ".html").has_value());
  }
  // Duplicate keys and an empty key make make_asset_table fail. An empty file list is a valid
  // table in which every lookup misses.
  EXPECT_FALSE(make_asset_table({{"/a", stored}, {"/a", stored}}).ok());
  EXPECT_FALSE(make_asset_table({{"", stored}}).ok());
  auto empty = make_asset_table({});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(asset_get(*empty, "/offline.html").has_value());
}

TEST(AssetTable, CorruptEntryGivesNone) {
  const auto stored = embedded_page_stored();
  // Halving the stream, adding a byte after its end, arbitrary bytes and an empty vector must each
  // fail to decompress.
  std::vector<std::uint8_t> truncated(stored.begin(), stored.begin() + stored.size() / 2);
  std::vector<std::uint8_t> trailing = stored;
  trailing.push_back(0);
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x11, 0x22, 0x33};

  auto table = make_asset_table({{"/good.html", stored},
                                 {"/truncated.html", truncated},
                                 {"/trailing.html", trailing},
                                 {"/garbage.html", garbage},
                                 {"/empty.html", {}}});
  // make_asset_table does not check contents: corrupt entries still build, and only their lookups
  // give no value.
  ASSERT_TRUE(table.ok()) << table.message();
  EXPECT_TRUE(asset_get(*table, "/good.html").has_value());
  for (const char* key : {"/truncated.html", "/trailing.html", "/garbage.html", "/empty.html"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(asset_get(*table, key).has_value());
  }
  // Listing still shows what is stored, corrupt or not.
  EXPECT_EQ(asset_list(*table).size(), 5u);
}

}  // namespace
}  // namespace tvk::platform
