// The basic URL parser (the whole state machine), serialisation, the URL
// API's component getters, origins, percent-encoding and form encoding.
// Host parsing lives in url_host.cpp.
#include "platform/url.h"
#include "platform/utf8.h"

#include <array>
#include <cstddef>

namespace tvk {
namespace {

// Stands for a read past the end of the input; it lies above every Unicode code point, so no input
// character can equal it.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Folds ASCII letters only: 'Q' gives 'q', and anything else passes through unchanged.
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Returns -1 for a non-hex byte, which lets percent_decode leave a '%' that is not followed by two
// hex digits as it is.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes UTF-8 into code points; invalid sequences become U+FFFD with the
// Encoding Standard's boundaries (one U+FFFD per maximal subpart).
std::u32string decode_utf8(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  char32_t cp = 0;
  int needed = 0;
  // lower and upper bound the next continuation byte. They narrow after E0, ED, F0 and F4, which
  // rejects overlong forms, surrogates and code points above U+10FFFF, and go back to 80..BF after
  // each continuation byte.
  unsigned char lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      if (b < 0x80) {
        out += b;
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        out += U'\uFFFD';
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte is not part of this sequence: emit U+FFFD and look at it again.
      cp = 0;
      needed = 0;
      lower = 0x80;
      upper = 0xBF;
      out += U'\uFFFD';
      // Stepping back makes the loop's ++i read the same byte again as a lead byte; E2 41 gives
      // U+FFFD and then 'A'.
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (--needed == 0) {
      out += cp;
      cp = 0;
    }
  }
  // A sequence cut off by the end of the input yields a single U+FFFD however many bytes it had; a
  // trailing F0 9F gives one.
  if (needed != 0) out += U'\uFFFD';
  return out;
}

// Percent-encode sets, for ASCII code points; everything outside
// U+0020..U+007E is in every set.
bool in_encode_set(char32_t c, PercentEncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  using S = PercentEncodeSet;
  // The sets nest: query inside path, inside userinfo, inside component, inside form-urlencoded,
  // each lambda adding characters to the previous one. Fragment and SpecialQuery stand apart.
  auto query_like = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  auto path_like = [&] { return query_like() || c == '?' || c == '`' || c == '{' || c == '}'; };
  auto userinfo_like = [&] {
    return path_like() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
  };
  auto component_like = [&] {
    return userinfo_like() || (c >= '$' && c <= '&') || c == '+' || c == ',';
  };
  switch (set) {
    // C0Control adds nothing to the range check above, so only controls, DEL and non-ASCII are
    // encoded.
    case S::C0Control: return false;
    case S::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case S::Query: return query_like();
    case S::SpecialQuery: return query_like() || c == '\'';
    case S::Path: return path_like();
    case S::Userinfo: return userinfo_like();
    case S::Component: return component_like();
    case S::FormUrlencoded:
      return component_like() || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

void append_percent_byte(std::string& out, unsigned char b) {
  out += '%';
  // The high nibble comes first, then the low one, in upper case; 0xE9 gives %E9.
  out += kHexUpper[b >> 4];
  out += kHexUpper[b & 0x0F];
}

// UTF-8 percent-encodes one code point.
void append_encoded(std::string& out, char32_t c, PercentEncodeSet set) {
  // A code point outside the set must lie in 0x20..0x7E, because the set holds everything else, so
  // the narrowing cast below keeps its value.
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  // An encoded code point is written as UTF-8 and each byte is percent-encoded; U+00E9 becomes
  // %C3%A9.
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) append_percent_byte(out, b);
}

bool is_windows_drive_letter(std::u32string_view s) {
  // '|' is accepted as the drive separator as well as ':'; "c|" counts here, while the normalized
  // check below wants "c:".
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  // The drive letter must end the input or be followed by a delimiter; "c:/x" starts with one,
  // "c:x" does not.
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
// Dot segments may be percent-encoded in either case; "%2E" is a single dot and ".%2e" a double
// dot.
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
         iequals_ascii(s, "%2e%2e");
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). This gives the number of
  // code points, which the Authority state needs to step back over its buffer.
  for (unsigned char b : utf8) n += (b & 0xC0) != 0x80;
  return n;
}

// Covers U+0000..U+0020 inclusive: the C0 controls and space.
bool is_c0_or_space(char32_t c) { return c <= 0x20; }

void shorten_path(Url& url) {
  // A file URL whose only segment is a drive letter such as "C:" keeps it, so ".." cannot climb
  // above the drive. Otherwise the last segment is dropped, and an empty path stays empty.
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0]))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

bool includes_credentials(const Url& url) { return !url.username.empty() || !url.password.empty(); }

// Outcome of one run of the state machine.
enum class Outcome { Ok, Failure };

// The state machine. `url` is the record being built (or modified, with an
// override); `input` is already cleaned of tab/newline (and, without an
// override, of surrounding C0 control or space).
Outcome run_parser(const std::u32string& input, const Url* base, Url& url,
                   std::optional<UrlState> state_override) {
  using St = UrlState;
  // Without an override, parsing starts at the scheme. With one, it starts at the given state, and
  // most branches return as soon as that component is done.
  St state = state_override ? *state_override : St::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(input.size());

  // Peeks at the code point after p without moving the pointer; false at the end of the input.
  auto remaining_starts_with = [&](std::ptrdiff_t p, char32_t c) {
    return p + 1 < len && input[static_cast<std::size_t>(p + 1)] == c;
  };

  // The pointer is signed because states step back with --pointer, and the Scheme state rewinds it
  // to -1 so that the increment lands on 0. A read outside the input yields kEof.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const char32_t c = (pointer >= 0 && pointer < len) ? input[static_cast<std::size_t>(pointer)] : kEof;
    switch (state) {
      case St::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += static_cast<char>(ascii_lower(c));
          state = St::Scheme;
        } else if (!state_override) {
          state = St::NoScheme;
          --pointer;
        } else {
          return Outcome::Failure;
        }
        break;

      case St::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += static_cast<char>(ascii_lower(c));
        } else if (c == ':') {
          // A setter may not switch between special and non-special schemes, may not switch to
          // file while credentials or a port are set, and may not leave file with an empty host.
          // Each such case leaves the URL unchanged but still reports Ok.
          if (state_override) {
            bool url_special = is_special_scheme(url.scheme);
            bool buffer_special = is_special_scheme(buffer);
            if (url_special != buffer_special) return Outcome::Ok;
            if ((includes_credentials(url) || url.port) && buffer == "file") return Outcome::Ok;
            if (url.scheme == "file" && url.host && url.host->empty()) return Outcome::Ok;
          }
          url.scheme = buffer;
          if (state_override) {
            // Setting a scheme whose default port equals the stored port drops the port, as when
            // https is set on a URL with port 443.
            if (url.port && url.port == default_port(url.scheme)) url.port.reset();
            return Outcome::Ok;
          }
          buffer.clear();
          if (url.scheme == "file") {
            state = St::File;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            state = St::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = St::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(pointer, '/')) {
            state = St::PathOrAuthority;
            ++pointer;
          } else {
            // Anything else after a non-special scheme, such as "mailto:x", becomes a single
            // opaque path segment.
            url.opaque_path = true;
            url.path.assign(1, std::string());
            state = St::OpaquePath;
          }
        } else if (!state_override) {
          buffer.clear();
          state = St::NoScheme;
          // It was not a scheme after all: rewinding to -1 restarts the loop at the first code
          // point in NoScheme.
          pointer = -1;
        } else {
          return Outcome::Failure;
        }
        break;

      case St::NoScheme:
        // A relative reference needs a base, and against an opaque-path base only a fragment-only
        // reference works; "#x" against "mailto:a" keeps that base's path and query.
        if (!base || (base->opaque_path && c != '#')) return Outcome::Failure;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = std::string();
          state = St::Fragment;
        } else if (base->scheme != "file") {
          state = St::Relative;
          --pointer;
        } else {
          state = St::File;
          --pointer;
        }
        break;

      case St::SpecialRelativeOrAuthority:
        // For input with the base's special scheme, "//" brings a new authority and anything else
        // is resolved relative to the base.
        if (c == '/' && remaining_starts_with(pointer, '/')) {
          state = St::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = St::Relative;
          --pointer;
        }
        break;

      case St::PathOrAuthority:
        if (c == '/') {
          state = St::Authority;
        } else {
          state = St::Path;
          --pointer;
        }
        break;

      case St::Relative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = St::RelativeSlash;
        } else if (url.is_special() && c == '\\') {
          state = St::RelativeSlash;
        } else {
          // Without a leading slash, the base's authority, path and query are copied. A '?' then
          // replaces the query and a '#' only adds a fragment. Any other code point drops the
          // query and the last path segment, and is read again as path.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = St::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = St::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = St::Path;
            --pointer;
          }
        }
        break;

      case St::RelativeSlash:
        if (url.is_special() && (c == '/' || c == '\\')) {
          state = St::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = St::Authority;
        } else {
          // A single slash keeps the base's authority but starts a fresh path.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = St::Path;
          --pointer;
        }
        break;

      case St::SpecialAuthoritySlashes:
        // Both branches lead to the ignore-slashes state: ++pointer skips a second slash, and
        // --pointer has the current code point read again when there is no second slash.
        if (c == '/' && remaining_starts_with(pointer, '/')) {
          state = St::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = St::SpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case St::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = St::Authority;
          --pointer;
        }
        break;

      case St::Authority:
        if (c == '@') {
          // A second '@' shows that the earlier one belonged to the userinfo, so it is restored as
          // %40 before the buffer is flushed; the last '@' in the authority ends the userinfo.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char32_t bc : decode_utf8(buffer)) {
            // Only the first ':' separates the username from the password; later ones are encoded
            // into the password.
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, bc,
                           PercentEncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Outcome::Failure;
          // Rewinds over the buffered code points plus the current one, so that the Host state
          // reads the host text again. The buffer holds UTF-8, hence the count of code points
          // rather than bytes.
          pointer -= static_cast<std::ptrdiff_t>(count_code_points(buffer)) + 1;
          buffer.clear();
          state = St::Host;
        } else {
          append_utf8(buffer, c);
        }
        break;

      case St::Host:
      case St::Hostname:
        if (state_override && url.scheme == "file") {
          --pointer;
          state = St::FileHost;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Outcome::Failure;
          // A hostname setter may not set a port, so a ':' fails there.
          if (state_override && *state_override == St::Hostname) return Outcome::Failure;
          auto host = parse_host(buffer, !url.is_special());
          if (!host) return Outcome::Failure;
          url.host = std::move(*host);
          buffer.clear();
          state = St::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          --pointer;
          if (url.is_special() && buffer.empty()) return Outcome::Failure;
          // A setter may not empty the host while credentials or a port remain.
          if (state_override && buffer.empty() && (includes_credentials(url) || url.port))
            return Outcome::Failure;
          auto host = parse_host(buffer, !url.is_special());
          if (!host) return Outcome::Failure;
          url.host = std::move(*host);
          buffer.clear();
          state = St::PathStart;
          if (state_override) return Outcome::Ok;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          append_utf8(buffer, c);
        }
        break;

      case St::Port:
        if (is_ascii_digit(c)) {
          // Digits are collected as ASCII text; the range check waits for the delimiter.
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\') ||
                   state_override) {
          // With an override, any non-digit ends the port, so "8080abc" sets 8080.
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // The check after each digit stops a long digit string before the value can overflow
              // uint32_t; 65536 fails.
              if (port > 65535) return Outcome::Failure;
            }
            // A port equal to the scheme's default is not stored, so http with :80 serialises
            // without a port.
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<uint16_t>(port);
            buffer.clear();
            if (state_override) return Outcome::Ok;
          }
          if (state_override) return Outcome::Failure;
          state = St::PathStart;
          --pointer;
        } else {
          return Outcome::Failure;
        }
        break;

      case St::File:
        // Reached for "file:" or for a relative reference against a file base; the host starts as
        // the empty string.
        url.scheme = "file";
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = St::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = St::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = St::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            std::u32string_view rest(input);
            rest.remove_prefix(static_cast<std::size_t>(pointer));
            // A relative reference that starts with a drive letter replaces the whole base path
            // instead of going up one level.
            if (!starts_with_windows_drive_letter(rest))
              shorten_path(url);
            else
              url.path.clear();
            state = St::Path;
            --pointer;
          }
        } else {
          state = St::Path;
          --pointer;
        }
        break;

      case St::FileSlash:
        if (c == '/' || c == '\\') {
          state = St::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            std::u32string_view rest(input);
            // std::min keeps remove_prefix within the input when the pointer sits past its end.
            rest.remove_prefix(static_cast<std::size_t>(std::min(pointer, len)));
            if (!starts_with_windows_drive_letter(rest) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = St::Path;
          --pointer;
        }
        break;

      case St::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (!state_override && is_windows_drive_letter(std::string_view(buffer))) {
            // Drive-letter quirk: the buffer is kept and becomes the first path segment.
            state = St::Path;
          } else if (buffer.empty()) {
            url.host = std::string();
            if (state_override) return Outcome::Ok;
            state = St::PathStart;
          } else {
            auto host = parse_host(buffer, !url.is_special());
            if (!host) return Outcome::Failure;
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            if (state_override) return Outcome::Ok;
            buffer.clear();
            state = St::PathStart;
          }
        } else {
          append_utf8(buffer, c);
        }
        break;

      case St::PathStart:
        // For special URLs a leading slash or backslash is consumed here; any other code point is
        // read again as path.
        if (url.is_special()) {
          state = St::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (!state_override && c == '?') {
          url.query = std::string();
          state = St::Query;
        } else if (!state_override && c == '#') {
          url.fragment = std::string();
          state = St::Fragment;
        } else if (c != kEof) {
          state = St::Path;
          if (c != '/') --pointer;
        } else if (state_override && !url.host) {
          // A pathname setter on a URL without a host, given empty input, gets one empty segment.
          url.path.emplace_back();
        }
        break;

      case St::Path: {
        // A backslash separates segments only for special schemes.
        const bool slash = c == '/' || (url.is_special() && c == '\\');
        if (c == kEof || slash || (!state_override && (c == '?' || c == '#'))) {
          // '..' drops the last segment, and unless a slash follows it adds an empty one: the path
          // [a, b] followed by ".." at the end becomes [a, ""], serialised as "/a/".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            // A '.' at the end of the path adds an empty segment; a '.' followed by a slash adds
            // nothing.
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // A drive letter as the first segment of a file path has its '|' rewritten to ':', so
            // "C|" becomes "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(std::string_view(buffer)))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = St::Query;
          }
          if (c == '#') {
            url.fragment = std::string();
            state = St::Fragment;
          }
        } else {
          // Segments are percent-encoded as they are read, which is why the dot checks above also
          // accept encoded dots.
          append_encoded(buffer, c, PercentEncodeSet::Path);
        }
        break;
      }

      case St::OpaquePath:
        if (c == '?') {
          url.query = std::string();
          state = St::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = St::Fragment;
        } else if (c != kEof) {
          if (url.path.empty()) url.path.emplace_back();
          // Opaque paths encode only controls and non-ASCII, and stay a single segment.
          append_encoded(url.path[0], c, PercentEncodeSet::C0Control);
        }
        break;

      case St::Query:
        // The query is gathered raw as UTF-8 and encoded at '#' or at the end; special schemes
        // also encode the apostrophe.
        if ((!state_override && c == '#') || c == kEof) {
          const auto set = url.is_special() ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query;
          if (!url.query) url.query = std::string();
          for (char32_t bc : decode_utf8(buffer)) append_encoded(*url.query, bc, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = St::Fragment;
          }
        } else if (c != kEof) {
          append_utf8(buffer, c);
        }
        break;

      case St::Fragment:
        if (c != kEof) {
          if (!url.fragment) url.fragment = std::string();
          append_encoded(*url.fragment, c, PercentEncodeSet::Fragment);
        }
        break;
    }
    // The loop stops only after a pass at or past the end, so whichever state is current at the
    // end handles kEof.
    if (pointer >= len) break;
  }
  return Outcome::Ok;
}

// Input cleaning shared by both entry points: UTF-8 repair, and removal of
// every ASCII tab or newline.
std::u32string clean_input(std::string_view input, bool strip_c0_space) {
  std::u32string cps = decode_utf8(input);
  // Leading and trailing C0 controls and spaces are trimmed only for full parses; setters keep
  // them.
  if (strip_c0_space) {
    std::size_t b = 0, e = cps.size();
    while (b < e && is_c0_or_space(cps[b])) ++b;
    while (e > b && is_c0_or_space(cps[e - 1])) --e;
    cps = cps.substr(b, e - b);
  }
  std::u32string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    // Tabs and newlines are removed anywhere, even inside the text, so "ht\ntp:" parses as
    // "http:".
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  bool ascii = true;
  for (unsigned char b : bytes) ascii = ascii && b < 0x80;
  // Pure ASCII is returned as it is; other input is decoded with repair and re-encoded, so invalid
  // sequences become U+FFFD.
  if (ascii) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (char32_t c : decode_utf8(bytes)) append_utf8(out, c);
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // file is special but has no default port, and any non-special scheme has none either.
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    // Userinfo is written only when either part is non-empty, and a password alone still yields
    // ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  }
  // A path without a host whose first segment is empty would serialise as "//", which reads back
  // as an authority; the "/." prefix prevents that.
  if (!host && !opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  out += pathname();
  if (query) {
    out += '?';
    out += *query;
  }
  if (!exclude_fragment && fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
  if (!host) return std::string();
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host ? *host : std::string(); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const {
  // An opaque path is its single segment as it stands; otherwise each segment gets a leading '/',
  // and an empty path gives an empty string.
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // An empty query reads the same as no query; hash below treats an empty fragment the same way.
  if (!query || query->empty()) return std::string();
  return "?" + *query;
}

std::string Url::hash() const {
  if (!fragment || fragment->empty()) return std::string();
  return "#" + *fragment;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  // Only these schemes have a tuple origin, and file and all others give "null". The port is
  // appended whenever one is stored; the parser drops a default one.
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + hostname();
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  Url url;
  if (run_parser(clean_input(input, true), base, url, std::nullopt) == Outcome::Failure)
    return std::nullopt;
  return url;
}

std::optional<Url> parse_url(std::string_view input, std::string_view base) {
  auto base_url = parse_url(base);
  // A base that fails to parse makes the whole result fail.
  if (!base_url) return std::nullopt;
  return parse_url(input, &*base_url);
}

bool parse_url_with_override(std::string_view input, Url& url, UrlState state_override) {
  // Setters run without a base and without trimming C0 controls and spaces.
  return run_parser(clean_input(input, false), nullptr, url, state_override) == Outcome::Ok;
}

std::string percent_encode(std::string_view input, PercentEncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(input.size());
  for (unsigned char b : input) {
    // Works byte by byte, not by code point: every byte from 0x80 up is encoded, so UTF-8 input is
    // encoded one byte at a time.
    if (space_as_plus && b == ' ') {
      out += '+';
    } else if (b >= 0x80 || in_encode_set(b, set)) {
      append_percent_byte(out, b);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(input[i]);
    // A '%' needs two hex digits after it, and "%4" or "%zz" stays as literal text; "%41" gives
    // 'A'.
    if (b == '%' && i + 2 < input.size() && hex_value(static_cast<unsigned char>(input[i + 1])) >= 0 &&
        hex_value(static_cast<unsigned char>(input[i + 2])) >= 0) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

FormPairs form_urlencoded_parse(std::string_view input) {
  FormPairs pairs;
  std::size_t start = 0;
  // The <= lets the loop also see the empty piece after a trailing '&'; empty pieces are skipped.
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view piece = input.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    // A piece without '=' becomes a name with an empty value, and only the first '=' splits.
    std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    for (auto* s : {&name, &value}) {
      for (char& ch : *s) {
        // '+' becomes a space before percent-decoding, so "%2B" still decodes to a literal '+'.
        if (ch == '+') ch = ' ';
      }
      *s = to_valid_utf8(percent_decode(*s));
    }
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

std::string form_urlencoded_serialize_pair(std::string_view name, std::string_view value) {
  // Spaces become '+', and everything in the form set, plus every non-ASCII byte, is
  // percent-encoded; "a b&c" gives "a+b%26c".
  return percent_encode(name, PercentEncodeSet::FormUrlencoded, true) + "=" +
         percent_encode(value, PercentEncodeSet::FormUrlencoded, true);
}

std::string form_urlencoded_serialize(const FormPairs& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Pairs are joined with '&' in their order, duplicates included.
    if (i > 0) out += '&';
    out += form_urlencoded_serialize_pair(pairs[i].first, pairs[i].second);
  }
  return out;
}

}  // namespace tvk
