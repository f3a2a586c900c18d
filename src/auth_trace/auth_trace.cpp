/*
 * Writes the login trace. Each step becomes one JSON line holding a local RFC 3339 time and three
 * values, each reduced to lower-case letters, digits, '.', '-' and '_' or to a fixed word. Lines
 * are appended to a file that keeps only the newest AUTH_TRACE_MAX_LINES. record_auth_trace reads
 * the trace path from the app state and does nothing when it is unset. append_auth_trace_line
 * reads the whole file, drops the oldest lines past the limit and replaces the file with
 * write_file_atomic; a failure is printed on standard error and never returned to the caller.
 */
#include "auth_trace/auth_trace.h"

#include <time.h>

#include <cstdio>
#include <vector>

#include "lib/app_state_access.h"
#include "platform/data_files.h"
#include "platform/url.h"

namespace tvk {

namespace {

constexpr std::size_t kMaxKept = 48;
constexpr std::size_t kMaxTimeChars = 40;

bool is_white_space_or_control(char32_t c) {
  // Everything up to U+0020 is a C0 control or the space; U+007F to U+009F are DEL and the C1
  // controls.
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // Cc (TAB..CR and U+0085 among them) and space
  switch (c) {
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The next code point of `s` at `i`; a byte that does not start a valid
// sequence is returned as itself (it is never one of the code points asked
// about above 0x7F, since those need multi-byte forms).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Only shortest forms are decoded: two-byte leads start at C2, three-byte results must be at
  // least U+0800 and not surrogates, and four-byte results lie between U+10000 and U+10FFFF.
  // Anything else advances one byte and yields U+FFFD for a non-ASCII byte, which no test here
  // matches.
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b >= 0xC2 && b <= 0xDF && cont(1)) {
    char32_t c = (char32_t(b & 0x1F) << 6) | at(1);
    i += 2;
    return c;
  }
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    char32_t c = (char32_t(b & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      i += 3;
      return c;
    }
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (char32_t(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      i += 4;
      return c;
    }
  }
  i += 1;
  return b < 0x80 ? char32_t(b) : char32_t(0xFFFD);
}

// Characters that make up URLs, queries and encoded codes; a value holding any of them is replaced
// whole.
bool is_redaction_char(char c) {
  switch (c) {
    case '#': case '%': case '&': case '+': case '/': case ':': case '=': case '?': case '@':
      return true;
    default:
      return false;
  }
}

bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

void print_failure() {
  static constexpr std::string_view kLine = "[tvk] ログインの区間記録を保存できませんでした\n";
  std::fwrite(kLine.data(), 1, kLine.size(), stderr);
  std::fflush(stderr);
}

// Lines at LF; a CR before an LF goes with it; no line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Only a CR directly before an LF is removed. For "a\r\nb\n" the lines are a and b, and a lone
    // CR stays inside its line.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

bool has_white_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_white_space_or_control(next_code_point(text, i))) return true;
  return false;
}

std::string sanitize_trace_value(std::string_view text) {
  // The redaction tests come first, so "a b" or "x=1" give redacted even though their letters
  // would otherwise be kept. After them, "Deep_Link" gives deep_link, and a value made only of
  // non-ASCII letters gives none.
  for (char c : text)
    if (is_redaction_char(c)) return "redacted";
  if (has_white_space_or_control(text)) return "redacted";
  std::string kept;
  for (char c : text) {
    // The limit counts kept characters, not input bytes, so dropped characters do not use it up.
    if (kept.size() == kMaxKept) break;
    if (!is_kept(c)) continue;
    kept += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return kept.empty() ? "none" : kept;
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Integer division truncates toward zero, so a time before the epoch leaves a negative
  // remainder. Borrowing one second floors the seconds for localtime_r: -1.5 s becomes -2 s and
  // 500000000 ns.
  long long secs = ns_total / 1000000000;
  long long ns = ns_total % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    secs -= 1;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm local {};
  localtime_r(&tt, &local);
  char base[64];
  std::snprintf(base, sizeof base, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = base;
  if (ns != 0) {
    char frac[16];
    // Prints the shortest of 3, 6 or 9 digits that holds the fraction exactly: 250 ms prints .250,
    // and 250 µs prints .000250.
    if (ns % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", ns / 1000000);
    else if (ns % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", ns / 1000);
    else
      std::snprintf(frac, sizeof frac, ".%09lld", ns);
    out += frac;
  }
  // tm_gmtoff is the local offset in seconds east of UTC, so 32400 prints +09:00, -12600 prints
  // -03:30, and UTC prints +00:00.
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  out += zone;
  return out;
}

std::string auth_trace_line(std::string_view at, std::string_view stage, std::string_view via, std::string_view detail) {
  // The time keeps only its own characters, so no value needs escaping.
  std::string time;
  for (char c : at) {
    if (time.size() == kMaxTimeChars) break;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z') time += c;
  }
  // Sanitized values hold only lower-case letters, digits, '.', '-' and '_' or a fixed word, so
  // they also go in unescaped; the keys are written in alphabetical order.
  return "{\"at\":\"" + time + "\",\"detail\":\"" + sanitize_trace_value(detail) + "\",\"stage\":\"" +
         sanitize_trace_value(stage) + "\",\"via\":\"" + sanitize_trace_value(via) + "\"}";
}

Result<void> append_auth_trace_line(const std::filesystem::path& path, std::string_view line) {
  std::string existing;
  // An unreadable or non-UTF-8 file contributes no lines, so its content is lost when the new file
  // replaces it.
  if (auto text = read_whole_file(path); text && to_valid_utf8(*text) == *text) existing = std::move(text).value();
  std::vector<std::string_view> lines = split_lines(existing);
  lines.push_back(line);
  // Keeps the newest AUTH_TRACE_MAX_LINES lines, the new one included: with 200 lines already in
  // the file, 201 are gathered and the first is dropped.
  const std::size_t first = lines.size() > AUTH_TRACE_MAX_LINES ? lines.size() - AUTH_TRACE_MAX_LINES : 0;
  std::string out;
  out.reserve(existing.size() + line.size() + 1);
  // Every kept line, the last included, ends with a line feed. The lines are views into existing,
  // which lives until the write is done.
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return write_file_atomic(path, out);
}

void record_auth_trace(platform::App& app, std::string_view stage, std::string_view via, std::string_view detail) {
  const AppState& state = app_state(app);
  // Without a trace path in the app state, nothing is formatted or written.
  if (!state.auth_trace_path) return;
  const std::string line = auth_trace_line(rfc3339_local(std::chrono::system_clock::now()), stage, via, detail);
  if (!append_auth_trace_line(*state.auth_trace_path, line)) print_failure();
}

}  // namespace tvk
