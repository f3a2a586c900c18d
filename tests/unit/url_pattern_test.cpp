/*
 * Tests compile_url_pattern and its matcher three ways: against the web-platform-tests JSON data,
 * against hand-written behaviour and error tables, and against a node polyfill run as a child
 * process. WPT entries the matcher cannot take are counted as skips by reason instead of failures,
 * and the run prints totals before reporting each failure. The polyfill check writes every pattern
 * and URL list to a temporary JSON file, runs a script over it, and compares its per-URL booleans
 * with test().
 */
#include "platform/url_pattern.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tvk {
namespace {

// An unreadable file yields an empty string, which the caller treats as a missing file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const UrlPatternComponentResult& component(const UrlPatternResult& r, std::size_t i) { return r.components[i]; }

// ------------------------------------------------ web-platform-tests data

struct WptTally {
  // Skips are keyed by reason so the report prints one count per reason; failures keep one line
  // per entry.
  int ran = 0, passed = 0;
  std::map<std::string, int> skipped;  // reason -> count
  std::vector<std::string> failures;
};

// Compact serialisation, used both in failure messages and as the body sent to the polyfill.
std::string json_text(const rapidjson::Value& v) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  v.Accept(w);
  return b.GetString();
}

// One entry: returns "" on pass, a reason on failure; sets `skip` instead
// when the entry uses what this matcher does not take.
std::string run_wpt_entry(const rapidjson::Value& e, std::string& skip) {
  const auto& pat = e["pattern"];
  // An empty pattern array or a first element that is not a string (an init dictionary) is
  // skipped.
  if (pat.Size() == 0 || !pat[0].IsString()) {
    skip = "pattern is an init object";
    return "";
  }
  std::optional<std::string> base;
  UrlPatternOptions options;
  for (rapidjson::SizeType i = 1; i < pat.Size(); ++i) {
    if (pat[i].IsString() && i == 1) {
      base = pat[i].GetString();
    } else if (pat[i].IsObject() && i == pat.Size() - 1) {
      for (auto m = pat[i].MemberBegin(); m != pat[i].MemberEnd(); ++m) {
        if (std::string(m->name.GetString()) != "ignoreCase") {
          skip = "options other than ignoreCase";
          return "";
        }
        options.ignore_case = m->value.GetBool();
      }
    } else {
      skip = "argument order of the script API";
      return "";
    }
  }
  // A string in expected_obj marks an entry whose construction must fail.
  const bool expect_error = e.HasMember("expected_obj") && e["expected_obj"].IsString();
  // Inputs are checked only when matching will run; for an expected error they never reach the
  // matcher.
  if (!expect_error && e.HasMember("inputs")) {
    for (const auto& in : e["inputs"].GetArray())
      if (!in.IsString()) {
        skip = "input is an init object";
        return "";
      }
  }
  std::optional<std::string_view> base_view;
  if (base) base_view = *base;
  auto compiled = compile_url_pattern(pat[0].GetString(), base_view, options);
  if (expect_error) return compiled ? "compiled, expected an error" : "";
  if (!compiled) {
    // Messages starting "unsupported" are matcher limits and count as skips. The text is cut
    // before ' in "', so entries hitting the same feature with different patterns share one
    // reason.
    if (compiled.message().rfind("unsupported", 0) == 0) {
      skip = "matcher limit: " + compiled.message().substr(0, compiled.message().find(" in \""));
      return "";
    }
    return "compile error: " + compiled.message();
  }
  const UrlPattern& p = *compiled;
  auto exactly_empty = [&](const char* name) {
    if (!e.HasMember("exactly_empty_components")) return false;
    for (const auto& c : e["exactly_empty_components"].GetArray())
      if (std::string(c.GetString()) == name) return true;
    return false;
  };
  // The eight components are read by index, with kUrlPatternComponentNames giving the name at the
  // same index.
  for (std::size_t i = 0; i < 8; ++i) {
    const char* name = kUrlPatternComponentNames[i];
    // Expected pattern string: the expected_obj entry if present, else "" for a listed
    // exactly-empty component, else "*" when there is no base; with a base and none of these the
    // component goes unchecked.
    std::optional<std::string> want;
    if (e.HasMember("expected_obj") && e["expected_obj"].HasMember(name)) want = e["expected_obj"][name].GetString();
    else if (exactly_empty(name)) want = "";
    else if (!base) want = "*";
    if (want && p.components[i].pattern_string != *want)
      return std::string(name) + " pattern \"" + p.components[i].pattern_string + "\", expected \"" + *want + "\"";
  }
  // Entries without inputs or expected_match test compilation only.
  if (!e.HasMember("inputs") || !e.HasMember("expected_match")) return "";
  const auto& inputs = e["inputs"];
  std::optional<std::string> in_base;
  // A second input is the base URL the first is resolved against.
  if (inputs.Size() > 1) in_base = inputs[1].GetString();
  std::optional<std::string_view> in_base_view;
  if (in_base) in_base_view = *in_base;
  auto m = p.match(inputs[0].GetString(), in_base_view);
  const auto& want = e["expected_match"];
  // A null expected_match means the input must not match.
  if (want.IsNull()) return m ? "matched, expected no match" : "";
  if (!m) return "no match, expected a match";
  for (std::size_t i = 0; i < 8; ++i) {
    const char* name = kUrlPatternComponentNames[i];
    // A listed component gives its input and groups; an unlisted one that is not exactly empty
    // expects an empty input and one group "0" holding ""; an exactly-empty one expects an empty
    // input and no groups.
    std::string want_input;
    std::map<std::string, std::optional<std::string>> want_groups;
    if (want.HasMember(name)) {
      want_input = want[name]["input"].GetString();
      for (auto g = want[name]["groups"].MemberBegin(); g != want[name]["groups"].MemberEnd(); ++g) {
        if (g->value.IsNull()) want_groups[g->name.GetString()] = std::nullopt;
        else want_groups[g->name.GetString()] = std::string(g->value.GetString());
      }
    } else if (!exactly_empty(name)) {
      want_groups["0"] = std::string();
    }
    const auto& got = component(*m, i);
    if (got.input != want_input) return std::string(name) + " input \"" + got.input + "\", expected \"" + want_input + "\"";
    // Groups go into a map so their order does not affect the comparison; a missing group is
    // nullopt, not "".
    std::map<std::string, std::optional<std::string>> got_groups(got.groups.begin(), got.groups.end());
    if (got_groups != want_groups) return std::string(name) + " groups differ";
  }
  return "";
}

TEST(UrlPatternWpt, ConstructorStringCases) {
  const std::string path = std::string(TVK_TESTDATA_DIR) + "/wpt/urlpatterntestdata.json";
  const std::string text = read_file(path);
  ASSERT_FALSE(text.empty()) << "cannot read " << path;
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  ASSERT_FALSE(doc.HasParseError());
  ASSERT_TRUE(doc.IsArray());
  WptTally t;
  for (const auto& e : doc.GetArray()) {
    std::string skip;
    std::string failure = run_wpt_entry(e, skip);
    // A skip wins over any result, since run_wpt_entry returns "" whenever it sets one.
    if (!skip.empty()) {
      ++t.skipped[skip];
      continue;
    }
    ++t.ran;
    if (failure.empty()) ++t.passed;
    else t.failures.push_back(json_text(e["pattern"]) + ": " + failure);
  }
  // Totals go to stdout; ran is lower than the total by the skipped entries.
  std::printf("[wpt] URL pattern cases: %u total, %d ran, %d passed\n", doc.Size(), t.ran, t.passed);
  for (const auto& [reason, n] : t.skipped) std::printf("[wpt]   skipped %d: %s\n", n, reason.c_str());
  // Every failing entry is reported on its own line instead of stopping at the first.
  for (const auto& f : t.failures) ADD_FAILURE() << f;
  // At least 50 entries must run, so data that ends up mostly skipped still fails the test.
  EXPECT_GE(t.ran, 50);
}

// ------------------------------------------------------ behaviour tables

TEST(UrlPatternMatch, SitePatternTable) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  // The table shows the default port matching when omitted, case-folded hosts, leading-zero ports
  // and userinfo being accepted, while other ports, schemes, subdomains, a trailing-dot host and
  // blob URLs fail; the non-ASCII host also matches its punycode form.
  const Case cases[] = {
      {"https://localhost:8443/*", "https://localhost:8443/", true},
      {"https://localhost:8443/*", "https://localhost:8443", true},
      {"https://localhost:8443/*", "https://localhost:8443/a/b?c=d#e", true},
      {"https://localhost:8443/*", "https://LOCALHOST:8443/x", true},
      {"https://localhost:8443/*", "https://localhost:08443/x", true},
      {"https://localhost:8443/*", "https://u:p@localhost:8443/", true},
      {"https://localhost:8443/*", "https://localhost:8444/", false},
      {"https://localhost:8443/*", "https://localhost/", false},
      {"https://localhost:8443/*", "http://localhost:8443/", false},
      {"https://localhost:8443/*", "https://sub.localhost:8443/", false},
      {"https://localhost:8443/*", "https://localhost.:8443/", false},
      {"https://localhost:8443/*", "wss://localhost:8443/", false},
      {"https://localhost:8443/*", "blob:https://localhost:8443/id", false},
      {"https://quiz.example/*", "https://quiz.example:443/p", true},
      {"https://quiz.example/*", "https://quiz.example:8443/p", false},
      {"https://quiz.example/*", "https://quiz.example@evil.example/", false},
      {"https://quiz.example/*", "https://quiz.example.evil.example/", false},
      {"https://quiz.example/*", "not a url", false},
      {"https://bücher.example/*", "https://xn--bcher-kva.example/", true},
      // Named groups, regexps, optional and repeated parts.
      {"https://a.example/:id(\\d+)", "https://a.example/42", true},
      {"https://a.example/:id(\\d+)", "https://a.example/4x", false},
      {"https://a.example/books/:rest*", "https://a.example/books", true},
      {"https://a.example/books/:rest*", "https://a.example/books/x/y", true},
      {"https://a.example/books/:rest+", "https://a.example/books", false},
      {"https://a.example/:a/:b?", "https://a.example/x", true},
      {"https://a.example/:a/:b?", "https://a.example/x/y/z", false},
      {"https://a.example/(a|b)", "https://a.example/b", true},
      {"https://a.example/([a-c]{2})", "https://a.example/ca", true},
      {"https://a.example/([a-c]{2})", "https://a.example/cd", false},
      {"https://*.a.example/*", "https://x.y.a.example/", true},
      {"https://*.a.example/*", "https://a.example/", false},
  };
  for (const auto& c : cases) {
    // Each pattern is compiled with no base and default options.
    auto p = compile_url_pattern(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.message();
    EXPECT_EQ(p->test(c.url), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPatternMatch, GroupsAndUrlRecords) {
  // With the id group optional, "/news" matches and the id group comes back with no value, not an
  // empty string.
  auto p = compile_url_pattern("https://a.example/:section/:id(\\d+)?");
  ASSERT_TRUE(p) << p.message();
  auto url = parse_url("https://a.example/news");
  ASSERT_TRUE(url);
  auto m = p->match(*url);
  ASSERT_TRUE(m);
  // A match result is indexed by component name and lists groups in pattern order.
  const auto& groups = (*m)[UrlPatternComponentName::Pathname].groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (std::pair<std::string, std::optional<std::string>>{"section", "news"}));
  EXPECT_EQ(groups[1].first, "id");
  EXPECT_FALSE(groups[1].second.has_value());
}

TEST(UrlPatternMatch, LongInputsDoNotExhaustTheStack) {
  auto p = compile_url_pattern("https://a.example/x/*");
  ASSERT_TRUE(p);
  // A 300000-character path, query and hash checks that matching inputs this long completes with
  // the right answer.
  const std::string tail(300000, 'a');
  EXPECT_TRUE(p->test("https://a.example/x/" + tail + "?" + tail + "#" + tail));
  EXPECT_FALSE(p->test("https://a.example/y/" + tail));
  auto named = compile_url_pattern("https://a.example/:a/:b");
  ASSERT_TRUE(named);
  // Two named segments with a 50000-character first one, matched and then refused because of an
  // extra segment.
  const std::string segment(50000, 'a');
  EXPECT_TRUE(named->test("https://a.example/" + segment + "/b"));
  EXPECT_FALSE(named->test("https://a.example/" + segment + "/b/c"));
}

TEST(UrlPatternCompile, IgnoreCaseOption) {
  auto p = compile_url_pattern("https://a.example/Foo/*", std::nullopt, UrlPatternOptions{true});
  ASSERT_TRUE(p);
  // With case ignored the pathname matches despite differing case; the default compile is case
  // sensitive.
  EXPECT_TRUE(p->test("https://a.example/fOO/bar"));
  auto strict = compile_url_pattern("https://a.example/Foo/*");
  ASSERT_TRUE(strict);
  EXPECT_FALSE(strict->test("https://a.example/fOO/bar"));
}

TEST(UrlPatternCompile, ErrorsAndUnsupportedFeatures) {
  struct Case {
    const char* pattern;
    const char* message_start;  // "" = any error
  };
  const Case cases[] = {
      {"/relative", "invalid pattern"},
      {"https://a.example/:id(", ""},
      {"https://a.example/{a", "invalid pattern"},
      {"https://a.example/:a/:a", "invalid pattern"},
      {"https://a.example{.com/}x", "invalid hostname"},
      {"https://a.example/(\\a)", "invalid regular expression"},
      {"https://a.example/([/])", "invalid regular expression"},
      {"https://a.example/(a{2,1})", "invalid regular expression"},
      {"https://a.example/(?:a)", "invalid pattern"},
      {"https://a.example/((?<=a)b)", "unsupported"},
      {"https://a.example/((?<n>a))", "unsupported"},
      {"https://a.example/(\\p{L})", "unsupported"},
      {"https://a.example/([\\w--\\d])", "unsupported"},
      {"https://a.example/([[a]])", "unsupported"},
      {"https://a.example/(\\u{61})", "unsupported"},
      {"https://a.example/(\\u00e9)", "unsupported"},
      {"https://a.example/:café", "unsupported"},
      {"https://a.example/(a{2000})", "unsupported"},
      {"https://exa mple.com/", "invalid hostname"},
      {"https://a.example:99999/", "invalid port"},
  };
  for (const auto& c : cases) {
    auto p = compile_url_pattern(c.pattern);
    ASSERT_FALSE(p) << c.pattern << " compiled";
    // rfind(prefix, 0) is 0 only when the message starts with prefix; an empty prefix always does,
    // which is how "" means any error.
    EXPECT_EQ(p.message().rfind(c.message_start, 0), 0u) << c.pattern << ": " << p.message();
  }
}

// ------------------------------------------ cross-check with the polyfill

TEST(UrlPatternPolyfill, AgreesWithPolyfill) {
  const std::vector<std::string> patterns = {"https://localhost:8443/*", "https://quiz.example/*",
                                             "https://quiz.example:443/*", "https://bücher.example/*"};
  const std::vector<std::string> urls = {
      "https://localhost:8443/", "https://localhost:8443", "https://localhost:8443/a/b?c=d#e",
      "https://LOCALHOST:8443/", "https://localhost:8444/", "https://localhost/", "http://localhost:8443/",
      "https://sub.localhost:8443/", "https://user:pw@localhost:8443/", "https://user@localhost:8443/x",
      "https://localhost:8443/%E3%81%82?q=あ#ハ", "https://localhost:8443/../x", "https://localhost.:8443/",
      "https://127.0.0.1:8443/", "https://quiz.example/", "https://quiz.example:443/x?y#z",
      "https://quiz.example:8443/", "http://quiz.example/", "https://QUIZ.Example/", "https://www.quiz.example/",
      "https://quiz.example.evil.example/", "https://quiz.example@evil.example/", "https://xn--bcher-kva.example/",
      "https://BÜCHER.example/a", "https://bücher.quiz.example/", "wss://quiz.example/", "https://quiz.example/#",
      "https://quiz.example/?", "https://quiz.example/a b", "not a url"};
  // Beyond the site pattern: groups, regexps and modifiers on one URL set.
  const std::vector<std::string> more_patterns = {
      "https://a.example/:id(\\d+)", "https://a.example/books/:rest*", "https://a.example/:a/:b?",
      "https://*.a.example/*",         "https://a.example/([a-c]{2})",  "https://a.example/{x/}?y",
      "https://a.example/*.png",       "https://a.example/:f.:ext",     "http{s}?://a.example/*"};
  const std::vector<std::string> more_urls = {
      "https://a.example/42",    "https://a.example/4x",   "https://a.example/books", "https://a.example/books/x/y",
      "https://a.example/x",     "https://a.example/x/y",  "https://a.example/x/y/z", "https://b.a.example/",
      "https://a.example/ca",    "https://a.example/cd",   "https://a.example/x/y",   "https://a.example/y",
      "https://a.example/i.png", "https://a.example/d/i.png", "https://a.example/f.tar", "http://a.example/"};
  // Each pattern is paired with a pointer to its URL list, so both lists are shared rather than
  // copied per pattern.
  std::vector<std::pair<std::string, const std::vector<std::string>*>> all;
  for (const auto& p : patterns) all.emplace_back(p, &urls);
  for (const auto& p : more_patterns) all.emplace_back(p, &more_urls);
  // The request is {"cases": [{"pattern": ..., "urls": [...]}, ...]}, in the same order as all.
  rapidjson::Document req(rapidjson::kObjectType);
  auto& alloc = req.GetAllocator();
  rapidjson::Value cases(rapidjson::kArrayType);
  for (const auto& [p, list_urls] : all) {
    rapidjson::Value c(rapidjson::kObjectType);
    c.AddMember("pattern", rapidjson::Value(p.c_str(), alloc), alloc);
    rapidjson::Value list(rapidjson::kArrayType);
    for (const auto& u : *list_urls) list.PushBack(rapidjson::Value(u.c_str(), alloc), alloc);
    c.AddMember("urls", list, alloc);
    cases.PushBack(c, alloc);
  }
  req.AddMember("cases", cases, alloc);
  char req_path[] = "/tmp/tvk-urlpattern-XXXXXX";
  // mkstemp replaces the XXXXXX with a unique name and creates the file, whose path is passed to
  // the script.
  int fd = mkstemp(req_path);
  ASSERT_GE(fd, 0);
  const std::string body = json_text(req);
  // The whole body must go out in one write call.
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  const std::string cmd =
      "node " + std::string(TVK_SOURCE_DIR) + "/tests/js/urlpattern_oracle.mjs " + req_path;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  // The script's stdout is read until EOF before its exit status is taken.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = pclose(pipe);
  // The request file is removed before the status is checked, so a failing run does not leave it
  // behind.
  unlink(req_path);
  // node and the polyfill (package-lock.json) come from scripts/setup.sh.
  ASSERT_EQ(status, 0) << "node failed (scripts/setup.sh installs node and the npm packages): " << out;
  rapidjson::Document ans;
  ans.Parse(out.c_str(), out.size());
  // The answer must be an array with one entry per case, in request order.
  ASSERT_TRUE(!ans.HasParseError() && ans.IsArray() && ans.Size() == all.size()) << out;
  int compared = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto ai = static_cast<rapidjson::SizeType>(i);
    auto p = compile_url_pattern(all[i].first);
    // The polyfill must accept every pattern as well; any error it returns stops the test.
    ASSERT_TRUE(ans[ai]["error"].IsNull()) << ans[ai]["error"].GetString();
    ASSERT_TRUE(p) << all[i].first << ": " << p.message();
    const auto& list_urls = *all[i].second;
    for (std::size_t j = 0; j < list_urls.size(); ++j) {
      // results[j] answers urls[j] of the same case.
      EXPECT_EQ(p->test(list_urls[j]), ans[ai]["results"][static_cast<rapidjson::SizeType>(j)].GetBool())
          << all[i].first << " vs " << list_urls[j];
      ++compared;
    }
  }
  // The count covers every pattern and URL pair compared.
  std::printf("[polyfill] compared %d pattern/URL pairs\n", compared);
}

}  // namespace
}  // namespace tvk
