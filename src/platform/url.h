// WHATWG URL Standard: parsing, serialisation, origins, form encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvk {

// A parsed URL record. Text fields hold the serialised (percent-encoded,
// ASCII) forms exactly as the URL Standard keeps them.
struct Url {
  std::string scheme;  // lower case, no ":"
  std::string username;
  std::string password;
  // Absent host (e.g. "mailto:x"); an empty host is present but "".
  std::optional<std::string> host;  // serialised: domain, "1.2.3.4", "[::1]", or opaque
  std::optional<uint16_t> port;     // absent when default for the scheme or not given
  bool opaque_path = false;         // true: `path` holds one opaque segment text
  std::vector<std::string> path;    // segments (for opaque paths: exactly one element)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The href (serialised URL, fragment included unless exclude_fragment).
  std::string serialize(bool exclude_fragment = false) const;
  std::string href() const { return serialize(); }
  // Components in the URL API's getter forms ("https:", "?a=b", "#x", ...).
  std::string protocol() const;  // scheme + ":"
  std::string host_port() const; // the API's `host` getter: host[:port]
  std::string hostname() const;  // host or ""
  std::string port_text() const; // "" or decimal
  std::string pathname() const;
  std::string search() const;    // "" or "?" + query (empty query gives "")
  std::string hash() const;      // "" or "#" + fragment
  // ASCII serialisation of the origin: "https://host[:port]" for special
  // non-file schemes (and blob: with such an inner URL); "null" otherwise.
  std::string origin() const;
  bool is_special() const;

  bool operator==(const Url&) const = default;
};

// Special schemes and their default ports ("file" has none).
bool is_special_scheme(std::string_view scheme);
std::optional<uint16_t> default_port(std::string_view scheme);

// The basic URL parser. Returns nothing on failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);
std::optional<Url> parse_url(std::string_view input, std::string_view base);

// The basic URL parser with a state override, as the URL API's setters and
// URL Pattern's canonicalisation use it. Modifies `url` in place; returns
// false on failure (url may then be partly changed: work on a copy).
enum class UrlState {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
  Hostname, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
};
bool parse_url_with_override(std::string_view input, Url& url, UrlState state_override);

// Host parsing (domain to ASCII through libidn2, IPv4, IPv6, opaque hosts).
// Returns the serialised host, or nothing on failure.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// Percent-encode sets of the URL Standard.
enum class PercentEncodeSet {
  C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, FormUrlencoded
};
std::string percent_encode(std::string_view input, PercentEncodeSet set, bool space_as_plus = false);
std::string percent_decode(std::string_view input);  // bytes, no UTF-8 check

// The bytes as UTF-8, each invalid sequence (maximal subpart) replaced by
// U+FFFD, as the Encoding Standard's UTF-8 decoder does.
std::string to_valid_utf8(std::string_view bytes);

// Domain to ASCII (UTS 46 ToASCII with the URL Standard's options, through
// libidn2 for labels that need it), then the forbidden domain code point
// check. `domain` is valid UTF-8. Nothing on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// application/x-www-form-urlencoded.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
// Pieces split at "&", empty pieces skipped, name/value at the first "=",
// "+" as space, percent escapes decoded, invalid UTF-8 replaced by U+FFFD.
FormPairs form_urlencoded_parse(std::string_view input);
// One pair: ASCII alphanumerics and *-._ unchanged, space as "+", every other
// byte as %XX (upper-case hex).
std::string form_urlencoded_serialize_pair(std::string_view name, std::string_view value);
std::string form_urlencoded_serialize(const FormPairs& pairs);

}  // namespace tvk
