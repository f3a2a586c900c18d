#include "config/permissions.h"
#include "platform/permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvk {
namespace {

using platform::check_permission;

const std::vector<std::string> kGranted = {
    "ack_auth_callback", "focus_ai_tab",          "get_auth_callbacks",      "open_auth",
    "open_external",     "page_ok",               "platform.event.listen",   "platform.event.unlisten",
    "set_status",        "snapshot_done",         "snapshot_put",            "snapshot_take"};

std::optional<std::string> check(const platform::PermissionAuthority& a, const std::string& command,
                                 const std::string& window, const std::string& url, bool local = false,
                                 const std::string& webview = "main") {
  auto parsed = parse_url(url);
  EXPECT_TRUE(parsed) << url;
  return check_permission(a, command, window, webview, parsed ? *parsed : Url{}, local);
}

TEST(PermissionData, AllowedHoldsTwelveGrantsInOrder) {
  auto a = config::build_permission_authority("https://localhost:8443");
  std::vector<std::string> names;
  for (const auto& [name, grants] : a.allowed) {
    names.push_back(name);
    ASSERT_EQ(grants.size(), 1u) << name;
    const auto& g = grants[0];
    const auto* remote = std::get_if<platform::RemoteContext>(&g.context);
    ASSERT_NE(remote, nullptr) << name;
    EXPECT_EQ(remote->pattern_text, "https://localhost:8443/*");
    ASSERT_EQ(g.windows.size(), 1u);
    EXPECT_EQ(g.windows[0].text, "main");
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_FALSE(g.scope.has_value());
  }
  EXPECT_EQ(names, kGranted);
  EXPECT_TRUE(a.denied.empty());
  EXPECT_TRUE(a.command_scopes.empty());
  EXPECT_TRUE(a.global_scopes.empty());
  EXPECT_EQ(config::remote_site_pattern_text("https://quiz.talvenko.invalid"), "https://quiz.talvenko.invalid/*");
  EXPECT_EQ(config::remote_site_pattern_text("https://quiz.talvenko.invalid:443/"), "https://quiz.talvenko.invalid/*");
  EXPECT_EQ(config::remote_site_pattern_text("https://[::1]:8443"), "https://[\\:\\:1]:8443/*");
  EXPECT_TRUE(config::parse_remote_site_pattern("https://[::1]:8443").test("https://[::1]:8443/x"));
  EXPECT_FALSE(config::parse_remote_site_pattern("https://[::1]:8443").test("https://[::2]:8443/x"));
}

TEST(PermissionData, AppPermissionSetShape) {
  auto a = config::build_permission_authority("https://localhost:8443");
  ASSERT_EQ(a.manifests.count(platform::kAppAclKey), 1u);
  const auto& set = a.manifests.at(platform::kAppAclKey);
  EXPECT_FALSE(set.default_permission.has_value());
  EXPECT_TRUE(set.permission_sets.empty());
  const std::vector<std::string> commands = {"ack_auth_callback", "focus_ai_tab", "get_auth_callbacks", "open_auth",
                                             "open_external",     "page_ok",      "set_status",         "snapshot_done",
                                             "snapshot_put",      "snapshot_take"};
  const std::vector<std::string> ids = {
      "allow-ack-auth-callback", "allow-focus-ai-tab", "allow-get-auth-callbacks", "allow-open-auth",
      "allow-open-external",     "allow-page-ok",      "allow-set-status",         "allow-snapshot-done",
      "allow-snapshot-put",      "allow-snapshot-take", "deny-ack-auth-callback",  "deny-focus-ai-tab",
      "deny-get-auth-callbacks", "deny-open-auth",     "deny-open-external",       "deny-page-ok",
      "deny-set-status",         "deny-snapshot-done", "deny-snapshot-put",        "deny-snapshot-take"};
  ASSERT_EQ(set.permissions.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    const auto& p = set.permissions[i];
    EXPECT_EQ(p.identifier, ids[i]);
    const std::vector<std::string> one = {commands[i % 10]};
    EXPECT_EQ(p.allow, i < 10 ? one : std::vector<std::string>{}) << p.identifier;
    EXPECT_EQ(p.deny, i < 10 ? std::vector<std::string>{} : one) << p.identifier;
  }
  ASSERT_NE(set.find("deny-page-ok"), nullptr);
  EXPECT_EQ(set.find("deny-page-ok")->deny, std::vector<std::string>{"page_ok"});
  EXPECT_EQ(set.find("allow-page_ok"), nullptr);
}

TEST(PermissionCheck, SitePagesInMainMayCallTheTwelve) {
  auto a = config::build_permission_authority("https://localhost:8443");
  for (const char* url : {"https://localhost:8443/", "https://localhost:8443/quiz/12?mode=review&x=%20#q3",
                          "https://localhost:8443/#", "https://LOCALHOST:8443/a/../b?"})
    for (const auto& command : kGranted)
      EXPECT_EQ(check(a, command, "main", url), std::nullopt) << command << " from " << url;
}

TEST(PermissionCheck, RefusalTable) {
  auto a = config::build_permission_authority("https://localhost:8443");
  struct Case {
    const char* command;
    const char* window;
    const char* url;
    bool local;
    const char* webview;
  };
  const Case cases[] = {
      {"page_ok", "main", "http://localhost:8443/", false, "main"},
      {"page_ok", "main", "https://localhost:8444/", false, "main"},
      {"page_ok", "main", "https://localhost/", false, "main"},
      {"set_status", "main", "https://sub.localhost:8443/", false, "main"},
      {"set_status", "main", "https://evil.example/", false, "main"},
      {"set_status", "main", "https://localhost:8443@evil.example/", false, "main"},
      {"open_auth", "preview-123", "https://localhost:8443/", false, "preview-123"},
      {"open_auth", "Main", "https://localhost:8443/", false, "Main"},
      {"open_auth", "main2", "https://localhost:8443/", false, "main2"},
      // The offline page comes from the asset origin: local, nothing granted.
      {"platform.event.listen", "main", "tvk://localhost/offline.html", true, "main"},
      {"page_ok", "main", "tvk://localhost/offline.html", true, "main"},
      // A local document is not a remote one, whatever its URL says.
      {"page_ok", "main", "https://localhost:8443/", true, "main"},
      {"platform.event.emit", "main", "https://localhost:8443/", false, "main"},
      {"platform.dialog.message", "main", "https://localhost:8443/", false, "main"},
      {"platform.notification.notify", "main", "https://localhost:8443/", false, "main"},
      {"no_such_command", "main", "https://localhost:8443/", false, "main"},
      {"Page_ok", "main", "https://localhost:8443/", false, "main"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(a, c.command, c.window, c.url, c.local, c.webview),
              std::string("Command ") + c.command + " not allowed by ACL")
        << c.command << " in " << c.window << " from " << c.url;
  }
}

TEST(PermissionCheck, PageCommandMissingFromAllowedIsRefused) {
  auto a = config::build_permission_authority("https://localhost:8443");
  a.allowed.erase("snapshot_put");
  EXPECT_EQ(check(a, "snapshot_put", "main", "https://localhost:8443/"), "Command snapshot_put not allowed by ACL");
  EXPECT_EQ(check(a, "snapshot_take", "main", "https://localhost:8443/"), std::nullopt);
}

TEST(PermissionCheck, DefaultPortSiteRefusesOtherPorts) {
  auto a = config::build_permission_authority("https://quiz.talvenko.invalid");
  EXPECT_EQ(check(a, "page_ok", "main", "https://quiz.talvenko.invalid:443/x"), std::nullopt);
  EXPECT_TRUE(check(a, "page_ok", "main", "https://quiz.talvenko.invalid:8443/x"));
  EXPECT_TRUE(check(a, "page_ok", "main", "https://www.quiz.talvenko.invalid/"));
}

TEST(PermissionCheck, DeniedGrantsWinAndOtherContexts) {
  auto glob = [](const char* g) { return *platform::compile_label_glob(g); };
  platform::PermissionAuthority a;
  auto site = compile_url_pattern("https://site.example/*");
  ASSERT_TRUE(site);
  a.allowed["cmd"].push_back({platform::RemoteContext{"https://site.example/*", *site}, {glob("main")}, {}, {}});
  a.allowed["cmd"].push_back({platform::LocalContext{}, {}, {glob("offline-*")}, {}});
  auto admin = compile_url_pattern("https://site.example/admin/*");
  ASSERT_TRUE(admin);
  a.denied["cmd"].push_back(
      {platform::RemoteContext{"https://site.example/admin/*", *admin}, {glob("*")}, {}, {}});
  EXPECT_EQ(check(a, "cmd", "main", "https://site.example/a"), std::nullopt);
  EXPECT_EQ(check(a, "cmd", "main", "https://site.example/admin/x"), "Command cmd not allowed by ACL");
  EXPECT_EQ(check(a, "cmd", "other", "tvk://localhost/", true, "offline-1"), std::nullopt);
  EXPECT_TRUE(check(a, "cmd", "other", "tvk://localhost/", true, "online-1"));
}

TEST(PermissionLabelGlob, MatchingAndCompileErrors) {
  struct Case {
    const char* glob;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},      {"main", "Main", false},       {"main", "main2", false},
      {"main", "mai", false},      {"preview-*", "preview-123", true}, {"preview-*", "preview-", true},
      {"preview-*", "preview", false}, {"*", "", true},           {"*", "anything", true},
      {"a*b*c", "aXbYbZc", true},  {"a*b*c", "aXbYbZ", false},   {"m?in", "main", true},
      {"m?in", "min", false},      {"**x", "abx", true},
  };
  for (const auto& c : cases) {
    auto g = platform::compile_label_glob(c.glob);
    ASSERT_TRUE(g) << c.glob;
    EXPECT_EQ(platform::label_glob_matches(*g, c.label), c.match) << c.glob << " vs " << c.label;
  }
  for (const char* bad : {"", "ma in", "main\n", "mäin", "[main]"})
    EXPECT_FALSE(platform::compile_label_glob(bad)) << bad;
}

TEST(PermissionDataDeathTest, UnusableSiteOriginStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(config::build_permission_authority("not an origin"), "permission data");
}

}  // namespace
}  // namespace tvk
