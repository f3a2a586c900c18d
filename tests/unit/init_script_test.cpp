/*
 * Checks the script text put into pages. origins_list renders one origin as a compact JSON array,
 * and fill_bridge_script fills the scheme placeholder and then the origins placeholder.
 * compose_init_script joins the filled bridge to the site script, wrapped in a function that
 * returns early unless the protocol is http or https, the origin is in the list and the page is
 * the top window. The built-in script must equal that same composition of the bridge and snapshot
 * sources read from the tree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/init_script.h"

namespace tvk {
namespace {

// Reads a file under TVK_SOURCE_DIR as raw bytes; a file that cannot be opened gives an empty
// string, which BuiltInScripts refuses with ASSERT_FALSE.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(TVK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(InitScript, OriginsListIsACompactJsonArray) {
  EXPECT_EQ(origins_list("https://localhost:8443"), R"(["https://localhost:8443"])");
}

TEST(InitScript, ComposedFromSmallTexts) {
  const std::string bridge = "B(__TVK_SCHEME__,__TVK_ORIGINS__,'__TVK_SCHEME__');";
  const std::string got = compose_init_script(bridge, "S();", "https://quiz.example.test", "com.example.app");
  EXPECT_EQ(got,
            "B(com.example.app,[\"https://quiz.example.test\"],'com.example.app');\n"
            "(function(){var O=[\"https://quiz.example.test\"];if(!/^(https?:)$/.test(location.protocol)"
            "||O.indexOf(location.origin)<0||window.top!==window)return;\nS();\n})();");
}

// The scheme goes in first, so a placeholder inside the scheme text is
// filled by the origins pass; one inside the origins is left alone.
TEST(InitScript, PlaceholdersAreFilledInOrder) {
  EXPECT_EQ(fill_bridge_script("__TVK_SCHEME__", "x__TVK_ORIGINS__", "[o]"), "x[o]");
  EXPECT_EQ(fill_bridge_script("__TVK_ORIGINS__", "s", "[\"__TVK_SCHEME__\"]"), "[\"__TVK_SCHEME__\"]");
  EXPECT_EQ(fill_bridge_script("no placeholders", "s", "o"), "no placeholders");
}

TEST(InitScript, BuiltInScripts) {
  const std::string script = main_init_script(TVK_SITE_ORIGIN, "com.talvenkoquiz.desktop");
  EXPECT_TRUE(script.starts_with("// Native API and read-only progress forwarding. Site code owns UI and PKCE."));
  EXPECT_EQ(script.find("__TVK_SCHEME__"), std::string::npos);
  EXPECT_EQ(script.find("__TVK_ORIGINS__"), std::string::npos);
  EXPECT_TRUE(script.ends_with("})();"));

  const std::string origins = origins_list(TVK_SITE_ORIGIN);
  const std::string bridge = read_source("src/lib/bridge.js");
  const std::string snapshot = read_source("src/storage-snapshot/storage_snapshot.js");
  ASSERT_FALSE(bridge.empty());
  ASSERT_FALSE(snapshot.empty());
  EXPECT_EQ(script, fill_bridge_script(bridge, "com.talvenkoquiz.desktop", origins) + "\n" +
                        site_guard_wrapper(origins, snapshot));
  EXPECT_NE(script.find(origins), std::string::npos);
}

}  // namespace
}  // namespace tvk
