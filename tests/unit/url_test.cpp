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

}  // namespace
}  // namespace tvk
