#include "platform/deep_links.h"

#include "platform/url.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>

namespace tvk::platform {

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() <= scheme.size() || a[scheme.size()] != ':') continue;
    bool same = true;
    for (size_t k = 0; k < scheme.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(a[k])) == std::tolower(static_cast<unsigned char>(scheme[k]));
    // A URL is text: an argument that is not UTF-8 is none, and could not
    // travel in the JSON payload.
    if (same && to_valid_utf8(a) == a) out.push_back(a);
  }
  return out;
}

std::string deep_link_payload(const std::vector<std::string>& urls) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartArray();
  for (const auto& u : urls) w.String(u.data(), static_cast<rapidjson::SizeType>(u.size()));
  w.EndArray();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace tvk::platform
