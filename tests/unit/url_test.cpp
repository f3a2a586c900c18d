// The URL parser against the web-platform-tests data, plus the state
// override entry point, origins and host parsing edge cases.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/url.h"

namespace tvk {
namespace {

// Cases where libidn2 and UTS 46 as the URL Standard applies it disagree;
// input -> why. Every other case must pass.
const std::map<std::string, std::string>& known_idna_differences() {
  static const std::map<std::string, std::string> cases = {};
  return cases;
}

// JavaScript strings may hold lone surrogates, which the URL API turns into
// U+FFFD before parsing; RapidJSON refuses them, so rewrite them first.
std::string replace_lone_surrogates(const std::string& json) {
  auto hex4 = [&](std::size_t at, unsigned& out) {
    if (at + 4 > json.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = json[i];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    unsigned unit = 0;
    if (json[i + 1] != 'u' || !hex4(i + 2, unit)) {
      out += json[i];
      out += json[i + 1];
      ++i;
      continue;
    }
    unsigned next = 0;
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 11 < json.size() && json[i + 6] == '\\' && json[i + 7] == 'u' && hex4(i + 8, next) &&
        next >= 0xDC00 && next <= 0xDFFF) {
      out.append(json, i, 12);
      i += 11;
    } else if (high || low) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(json, i, 6);
      i += 5;
    }
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string str(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

TEST(UrlTestData, EveryCaseOfUrltestdata) {
  const std::string path = std::string(TVK_TESTDATA_DIR) + "/wpt/urltestdata.json";
  std::string text = read_file(path);
  ASSERT_FALSE(text.empty()) << "cannot read " << path;
  rapidjson::Document doc;
  doc.Parse(replace_lone_surrogates(text).c_str());
  ASSERT_FALSE(doc.HasParseError()) << "parse error at " << doc.GetErrorOffset();
  ASSERT_TRUE(doc.IsArray());

  int total = 0, passed = 0, allowed = 0;
  std::ostringstream failures;
  for (const auto& entry : doc.GetArray()) {
    if (!entry.IsObject()) continue;
    ++total;
    const std::string input = str(entry["input"]);
    const bool has_base = entry.HasMember("base") && entry["base"].IsString();
    const bool expect_failure = entry.HasMember("failure") && entry["failure"].IsTrue();

    std::optional<Url> url;
    bool base_failed = false;
    if (has_base) {
      auto base = parse_url(str(entry["base"]));
      if (base)
        url = parse_url(input, &*base);
      else
        base_failed = true;
    } else {
      url = parse_url(input);
    }

    std::string reason;
    if (expect_failure || base_failed) {
      if (url) reason = "expected failure, got " + url->href();
    } else if (!url) {
      reason = "unexpected failure";
    } else {
      const struct {
        const char* key;
        std::string got;
      } fields[] = {
          {"href", url->href()},         {"origin", url->origin()},       {"protocol", url->protocol()},
          {"username", url->username},   {"password", url->password},     {"host", url->host_port()},
          {"hostname", url->hostname()}, {"port", url->port_text()},      {"pathname", url->pathname()},
          {"search", url->search()},     {"hash", url->hash()},
      };
      for (const auto& f : fields) {
        if (!entry.HasMember(f.key)) continue;
        std::string want = str(entry[f.key]);
        if (want != f.got) {
          reason += std::string(f.key) + ": want \"" + want + "\" got \"" + f.got + "\"; ";
        }
      }
    }
    if (reason.empty()) {
      ++passed;
      continue;
    }
    if (known_idna_differences().count(input)) {
      ++allowed;
      continue;
    }
    failures << "  input \"" << input << "\"" << (has_base ? " base \"" + str(entry["base"]) + "\"" : "")
             << ": " << reason << "\n";
  }
  std::cout << "urltestdata: " << passed << " of " << total << " passed";
  if (allowed) std::cout << " (" << allowed << " known libidn2 differences)";
  std::cout << "\n";
  EXPECT_EQ(passed + allowed, total) << "failing cases:\n" << failures.str();
  EXPECT_GT(total, 500);
}

Url must_parse(std::string_view text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(Url{});
}

// The hostname and port of a copy are replaced the way URL Pattern's
// canonicalisation does it; the original stays untouched.
TEST(UrlOverride, HostnameAndPortOfACopy) {
  const Url original = must_parse("https://user:pw@example.com:8443/a/b?q#f");
  Url copy = original;
  ASSERT_TRUE(parse_url_with_override("Other.EXAMPLE", copy, UrlState::Hostname));
  ASSERT_TRUE(parse_url_with_override("9443", copy, UrlState::Port));
  EXPECT_EQ(copy.href(), "https://user:pw@other.example:9443/a/b?q#f");
  EXPECT_EQ(original.href(), "https://user:pw@example.com:8443/a/b?q#f");

  // The scheme's default port is stored as no port.
  ASSERT_TRUE(parse_url_with_override("443", copy, UrlState::Port));
  EXPECT_FALSE(copy.port.has_value());
  EXPECT_EQ(copy.host_port(), "other.example");

  // Trailing non-digits end the port; an internationalised name is converted.
  ASSERT_TRUE(parse_url_with_override("81abc", copy, UrlState::Port));
  EXPECT_EQ(copy.port, uint16_t{81});
  ASSERT_TRUE(parse_url_with_override("B\xC3\xBC" "cher.test", copy, UrlState::Hostname));
  EXPECT_EQ(copy.hostname(), "xn--bcher-kva.test");
}

TEST(UrlOverride, RefusesBadValues) {
  struct Case {
    const char* input;
    UrlState state;
  } cases[] = {
      {"a:b", UrlState::Hostname},    // a port is not part of a hostname
      {"", UrlState::Hostname},       // special schemes need a host
      {"a b", UrlState::Hostname},    // forbidden host code point
      {"[::1", UrlState::Hostname},   // unterminated IPv6
      {"256.0.0.0", UrlState::Hostname},
      {"65536", UrlState::Port},
      {"", UrlState::Port},
      {"x80", UrlState::Port},
  };
  for (const auto& c : cases) {
    Url url = must_parse("http://example.com/");
    EXPECT_FALSE(parse_url_with_override(c.input, url, c.state)) << c.input;
  }
}

TEST(UrlOverride, HostStateTakesPortAndOtherComponentsEncode) {
  Url url = must_parse("http://example.com/");
  ASSERT_TRUE(parse_url_with_override("[0:0::1]:8080", url, UrlState::Host));
  EXPECT_EQ(url.host_port(), "[::1]:8080");

  // Pathname as canonicalisation feeds it: path cleared, then path start.
  url.path.clear();
  ASSERT_TRUE(parse_url_with_override("/a b/./x/../c", url, UrlState::PathStart));
  EXPECT_EQ(url.pathname(), "/a%20b/c");

  // With an override, "#" belongs to the query and "?" to the fragment.
  url.query = std::string();
  ASSERT_TRUE(parse_url_with_override("k=a b#'", url, UrlState::Query));
  EXPECT_EQ(url.search(), "?k=a%20b%23%27");
  url.fragment = std::string();
  ASSERT_TRUE(parse_url_with_override("x y?`", url, UrlState::Fragment));
  EXPECT_EQ(url.hash(), "#x%20y?%60");
  EXPECT_EQ(url.href(), "http://[::1]:8080/a%20b/c?k=a%20b%23%27#x%20y?%60");
}

TEST(UrlOverride, SchemeChangesStayWithinTheirKind) {
  Url url = must_parse("https://example.com:80/");
  ASSERT_TRUE(parse_url_with_override("http:", url, UrlState::SchemeStart));
  EXPECT_EQ(url.href(), "http://example.com/");  // 80 became the default port

  Url special = url;
  EXPECT_TRUE(parse_url_with_override("foo:", special, UrlState::SchemeStart));
  EXPECT_EQ(special, url);  // special to non-special is ignored
  Url opaque = must_parse("foo:bar");
  EXPECT_TRUE(parse_url_with_override("http:", opaque, UrlState::SchemeStart));
  EXPECT_EQ(opaque.href(), "foo:bar");
  EXPECT_FALSE(parse_url_with_override("1http:", url, UrlState::SchemeStart));

  Url file = must_parse("file:///tmp/x");
  ASSERT_TRUE(parse_url_with_override("localhost", file, UrlState::Hostname));
  EXPECT_EQ(file.href(), "file:///tmp/x");
}

TEST(UrlOrigin, SerialisedOrigins) {
  const struct {
    const char* input;
    const char* origin;
  } cases[] = {
      {"blob:https://example.com:443/2b1c-uuid", "https://example.com"},
      {"blob:http://Example.com:8080/a", "http://example.com:8080"},
      {"blob:ftp://example.com/a", "null"},
      {"blob:file:///tmp/a", "null"},
      {"blob:blob:https://example.com/a", "null"},
      {"blob:not a url", "null"},
      {"file:///etc/hosts", "null"},
      {"file://server/share", "null"},
      {"data:text/plain,hello", "null"},
      {"web+app://example.com/path", "null"},
      {"https://EXAMPLE.com:8443/a?b#c", "https://example.com:8443"},
      {"wss://example.com:443/", "wss://example.com"},
      {"http://[::FFFF:127.0.0.1]:80/", "http://[::ffff:7f00:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).origin(), c.origin) << c.input;
}

// Host handling beyond the shared data: ASCII labels never go through
// libidn2 (so hyphen rules do not apply to them), symbols that UTS 46
// keeps valid are accepted, and the Bidi and joiner rules are enforced.
TEST(UrlHost, DomainToAscii) {
  const struct {
    const char* input;
    const char* host;  // nullptr: failure
  } cases[] = {
      {"http://-Ab--c-.Example/", "-ab--c-.example"},
      {"http://-x.b\xC3\xBC" "cher.DE/", "-x.xn--bcher-kva.de"},
      {"http://\xE2\x98\x83.example/", "xn--n3h.example"},
      {"http://xn--n3h.example/", "xn--n3h.example"},
      {"http://XN--BCHER-KVA.de/", "xn--bcher-kva.de"},
      {"http://\xD7\x90\xD7\x91.example/", "xn--4dbc.example"},
      {"http://a\xD7\x90.example/", nullptr},           // LTR and RTL in one label
      {"http://a\xE2\x80\x8C" "b.example/", nullptr},   // ZWNJ with no virama
      {"http://xn--bcher-kva\xC3\xBC.de/", nullptr},     // A-label with non-ASCII
      {"http://xn--a.example/", nullptr},                // Punycode of nothing valid
      {"http://xn--abc-.example/", nullptr},             // decodes to ASCII only
      {"http://B\xC3\xBC" "cher%2Ede/", "xn--bcher-kva.de"},
      {"http://ex%41mple.com/", "example.com"},
      {"http://exa%25mple.com/", nullptr},
      {"http://\xEF\xBC\xA5xample\xE3\x80\x82" "com/", "example.com"},
      {"http://0x7F.1/", "127.0.0.1"},
      {"http://0300.0250.0.01/", "192.168.0.1"},
      {"http://4294967295/", "255.255.255.255"},
      {"http://4294967296/", nullptr},
      {"http://1.2.3.0x100/", nullptr},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[0:0:1:0:0:1:0:0]/", "[::1:0:0:1:0:0]"},
      {"http://[1::2:3:4:5:6:7:8]/", nullptr},
      {"foo://%C3%BF.ex ample/", nullptr},
      {"foo://\xC3\xBF.Ex%41mple/", "%C3%BF.Ex%41mple"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (!c.host) {
      EXPECT_FALSE(url.has_value()) << c.input << " gave " << (url ? url->href() : "");
    } else {
      ASSERT_TRUE(url.has_value()) << c.input;
      EXPECT_EQ(url->hostname(), c.host) << c.input;
    }
  }
}

// The input is bytes: invalid UTF-8 becomes U+FFFD wherever it appears.
TEST(UrlInput, InvalidUtf8AndControls) {
  auto url = must_parse(std::string("\x01 http://ex\tample.com/a\xFF\xC3?q\xE3\x81#\xED\xA0\x80 \x1F", 35));
  EXPECT_EQ(url.href(), "http://example.com/a%EF%BF%BD%EF%BF%BD?q%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse_url("http://\xFF.example/").has_value());
  EXPECT_FALSE(parse_url("relative/path").has_value());
  EXPECT_EQ(parse_url("../x", "https://example.com/a/b/c").value().href(), "https://example.com/a/x");
  EXPECT_FALSE(parse_url("x", "not a base").has_value());
}

}  // namespace
}  // namespace tvk
