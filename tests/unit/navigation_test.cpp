#include <gtest/gtest.h>

#include <cctype>

#include "double/core_fixture.h"
#include "lib/navigation.h"

namespace tvk {
namespace {

using testing::FakeApp;
using testing::must_parse;
using testing::site;
using testing::StderrCapture;

// Sets a flag when the platform objects of a new-window request are released.
struct TrackedRequest : platform::NewWindowRequest {
  explicit TrackedRequest(bool& released) : released_(released) {}
  ~TrackedRequest() override { released_ = true; }
  bool& released_;
};

TEST(NavigationSiteUrl, OnlyTheSiteOriginWithoutUserInfo) {
  const auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    std::string url;
    bool site;
  } cases[] = {
      {site("/"), true},
      {site("/quiz/1?x=1#top"), true},
      {upper(testing::kSite) + "/a", true},  // scheme and host are case-blind
      {"http://localhost:8443/", false},   // another origin
      {"https://localhost/", false},       // default port: another origin here
      {"https://localhost:8444/", false},
      {"https://user@localhost:8443/", false},
      {"https://:pw@localhost:8443/", false},
      {"wss://localhost:8443/", false},
      {"blob:https://localhost:8443/uuid", false},
      {"https://localhost.evil.test:8443/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_site_url(must_parse(c.url)), c.site) << c.url;
}

// The production origin has the default port: an explicit :443 still passes.
TEST(NavigationSiteUrl, ExplicitDefaultPortAgainstADefaultPortOrigin) {
  const std::string origin = "https://quiz.example.test";
  EXPECT_TRUE(is_site_url(must_parse("https://quiz.example.test:443/x"), origin));
  EXPECT_TRUE(is_site_url(must_parse("https://quiz.example.test/"), origin));
  EXPECT_FALSE(is_site_url(must_parse("http://quiz.example.test/"), origin));
  EXPECT_FALSE(is_site_url(must_parse("https://quiz.example.test:8443/"), origin));
}

class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = &testing::manage_app_state(app);
    main = app.add_window("main", site("/home"));
  }
  void give_status() {
    Status s;
    s.day = "2024-05-01";
    s.answers = 3;
    state->status.replace(s);
  }
  FakeApp app;
  AppState* state = nullptr;
  std::shared_ptr<testing::FakeWindow> main;
};

TEST_F(NavigationTest, MainNavigationTable) {
  struct Case {
    std::string url;
    bool allowed;
    bool opened;      // handed to the default browser
    bool status_reset;
  } cases[] = {
      {site("/next"), true, false, true},
      {"http://localhost:8443/", false, true, false},
      {"https://user@localhost:8443/", false, true, false},
      {"https://example.org/a?b", false, true, false},
      {"mailto:someone@example.org", false, true, false},
      {"file:///etc/passwd", false, false, false},
      {"about:blank", false, false, false},
      {"javascript:alert(1)", false, false, false},
      {"tvk://localhost/offline.html?to=https%3A%2F%2Flocalhost%3A8443%2F", true, false, false},
      {"tvk://localhost/offline.html?to=x#frag", true, false, false},
      {"tvk://localhost/offline.html", true, false, false},
      {"tvk://localhost/offline.html/extra", false, false, false},
      {"tvk://localhost/offline.htmlx", false, false, false},
      {"tvk://localhost/other.html", false, false, false},
      {"tvk://localhost:8080/offline.html", false, false, false},
      {"tvk://user@localhost/offline.html", false, false, false},
      {"tvk://other/offline.html", false, false, false},
  };
  for (const auto& c : cases) {
    give_status();
    auto before = app.fake_opener().opened().size();
    EXPECT_EQ(on_main_navigation(app, must_parse(c.url)), c.allowed) << c.url;
    auto opened = app.fake_opener().opened();
    EXPECT_EQ(opened.size() - before, c.opened ? 1u : 0u) << c.url;
    if (c.opened) {
      EXPECT_EQ(opened.back(), must_parse(c.url).href()) << c.url;
    }
    EXPECT_EQ(state->status.copy() == Status{}, c.status_reset) << c.url;
  }
}

TEST_F(NavigationTest, OpenInDefaultBrowserPassesTheTextAsGiven) {
  const std::string text = "HTTPS://Example.org/a%20b?q=1";
  EXPECT_TRUE(open_in_default_browser(app, text).ok());
  EXPECT_EQ(app.fake_opener().opened(), (std::vector<std::string>{text}));
}

TEST_F(NavigationTest, OpenInDefaultBrowserErrors) {
  for (const char* text : {"not a url", "", "ftp://example.org/", "file:///tmp/x", "tvk://localhost/offline.html"}) {
    StderrCapture err;
    auto r = open_in_default_browser(app, text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), "このリンクは外で開けません") << text;
    EXPECT_EQ(err.text(), "") << text;
  }
  EXPECT_TRUE(app.fake_opener().opened().empty());

  app.fake_opener().failures.fail("open_url");
  StderrCapture err;
  auto r = open_in_default_browser(app, "https://example.org/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "既定のブラウザで開けませんでした");
  EXPECT_EQ(err.text(), "[tvk] 既定のブラウザで開けませんでした\n");
}

TEST_F(NavigationTest, MainSiteOrigin) {
  EXPECT_EQ(main_site_origin(app), std::optional<std::string>(testing::kSite));
  main->set_url("tvk://localhost/offline.html?to=x");
  EXPECT_EQ(main_site_origin(app), std::nullopt);
  main->set_url(site("/"));
  main->failures.fail("url");
  EXPECT_EQ(main_site_origin(app), std::nullopt);
  FakeApp empty;
  EXPECT_EQ(main_site_origin(empty), std::nullopt);
}

TEST_F(NavigationTest, SiteLinkForANewWindowLoadsInTheMainWindow) {
  bool released = false;
  auto response = on_main_new_window(app, must_parse(site("/other")), {},
                                     std::make_unique<TrackedRequest>(released));
  EXPECT_EQ(response.window, nullptr);
  EXPECT_TRUE(released);
  EXPECT_EQ(main->navigations(), (std::vector<std::string>{site("/other")}));
  EXPECT_TRUE(app.created().empty());
  EXPECT_TRUE(app.fake_opener().opened().empty());
}

TEST_F(NavigationTest, NewWindowRequestsThatAreNotPreviews) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://example.org/", true},
      {"http://localhost:8443/", true},
      {"mailto:a@example.org", true},
      {"about:blank#x", false},
      {"about:srcdoc", false},
      {"file:///tmp/a.png", false},
  };
  for (const auto& c : cases) {
    bool released = false;
    auto before = app.fake_opener().opened().size();
    auto response = on_main_new_window(app, must_parse(c.url), {}, std::make_unique<TrackedRequest>(released));
    EXPECT_EQ(response.window, nullptr) << c.url;
    EXPECT_TRUE(released) << c.url;
    EXPECT_EQ(app.fake_opener().opened().size() - before, c.opened ? 1u : 0u) << c.url;
  }
  EXPECT_TRUE(app.created().empty());
  EXPECT_TRUE(main->navigations().empty());
}

TEST_F(NavigationTest, PreviewWindowForImagesWhileTheSiteIsShown) {
  for (const char* url : {"data:image/png;base64,iVBORw0KGgo=", "blob:https://localhost:8443/0b1c", "about:blank"}) {
    bool released = false;  // outlives the app, whose preview window releases the request
    FakeApp a;
    testing::manage_app_state(a);
    a.add_window("main", site("/"));
    platform::NewWindowFeatures features;
    features.position = platform::LogicalPosition{10, 20};
    features.size = platform::LogicalSize{640, 480};
    auto request = std::make_unique<TrackedRequest>(released);
    auto* request_ptr = request.get();
    auto response = on_main_new_window(a, must_parse(url), features, std::move(request));
    ASSERT_NE(response.window, nullptr) << url;
    ASSERT_EQ(a.created().size(), 1u) << url;
    auto preview = a.created()[0];
    EXPECT_EQ(response.window, preview) << url;
    EXPECT_FALSE(released) << url;  // the new web view is built from it
    auto& o = preview->options();
    EXPECT_EQ(o.related.get(), request_ptr) << url;
    EXPECT_TRUE(o.label.starts_with("preview-")) << o.label;
    EXPECT_EQ(o.label.find_first_not_of("0123456789", 8), std::string::npos) << o.label;
    EXPECT_GT(o.label.size(), 8u);
    EXPECT_EQ(o.title, "画像のプレビュー");
    EXPECT_EQ(o.url, "about:blank");
    EXPECT_EQ(o.position, features.position);
    EXPECT_EQ(o.inner_size, features.size);
    EXPECT_FALSE(o.initialization_script.has_value());
    ASSERT_TRUE(o.on_navigation && o.on_new_window);
    EXPECT_TRUE(o.on_navigation(must_parse("data:image/png;base64,AA==")));
    EXPECT_FALSE(o.on_navigation(must_parse(site("/"))));
    EXPECT_TRUE(a.fake_opener().opened().empty());
  }
}

TEST_F(NavigationTest, PreviewWithoutFeaturesUsesPlatformDefaults) {
  auto response = on_main_new_window(app, must_parse("data:text/plain,x"), {}, nullptr);
  ASSERT_NE(response.window, nullptr);
  auto& o = app.created()[0]->options();
  EXPECT_FALSE(o.position.has_value());
  EXPECT_FALSE(o.inner_size.has_value());
}

TEST_F(NavigationTest, NoPreviewUnlessTheMainWindowShowsTheSite) {
  struct Case {
    const char* name;
    std::function<void(FakeApp&, testing::FakeWindow*)> arrange;
  } cases[] = {
      {"offline page", [](FakeApp&, testing::FakeWindow* w) { w->set_url("tvk://localhost/offline.html?to=x"); }},
      {"url query fails", [](FakeApp&, testing::FakeWindow* w) { w->failures.fail("url"); }},
      {"window cannot be built", [](FakeApp& a, testing::FakeWindow*) { a.failures.fail("create_window"); }},
  };
  for (const auto& c : cases) {
    FakeApp a;
    testing::manage_app_state(a);
    auto w = a.add_window("main", site("/"));
    c.arrange(a, w.get());
    bool released = false;
    auto response = on_main_new_window(a, must_parse("about:blank"), {}, std::make_unique<TrackedRequest>(released));
    EXPECT_EQ(response.window, nullptr) << c.name;
    EXPECT_TRUE(released) << c.name;
    EXPECT_TRUE(a.fake_opener().opened().empty()) << c.name;
  }
  FakeApp no_main;
  testing::manage_app_state(no_main);
  EXPECT_EQ(on_main_new_window(no_main, must_parse("data:,x"), {}, nullptr).window, nullptr);
  EXPECT_TRUE(no_main.created().empty());
}

TEST(NavigationPreview, NavigationAndNewWindows) {
  for (const char* url : {"about:blank", "about:srcdoc", "data:image/png;base64,AA==", "blob:https://localhost:8443/x"})
    EXPECT_TRUE(on_preview_navigation(must_parse(url))) << url;
  for (const char* url : {"https://localhost:8443/", "http://example.org/", "file:///tmp/x", "tvk://localhost/offline.html"})
    EXPECT_FALSE(on_preview_navigation(must_parse(url))) << url;
  bool released = false;
  auto response = on_preview_new_window(must_parse("data:,x"), {}, std::make_unique<TrackedRequest>(released));
  EXPECT_EQ(response.window, nullptr);
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace tvk
