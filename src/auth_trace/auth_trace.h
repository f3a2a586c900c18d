// The login trace, auth-trace.jsonl: one redacted line per login step, the
// newest 200 kept. Nothing that could carry a URL, a code or free text ever
// reaches the file: every value passes sanitize_trace_value.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/result.h"

namespace tvk {

inline constexpr std::size_t AUTH_TRACE_MAX_LINES = 200;

// true when the UTF-8 text holds a code point that is Unicode White_Space or
// of general category Cc. Bytes that are not UTF-8 are not judged here.
bool has_white_space_or_control(std::string_view text);

// "redacted" when the text holds white space, a control character or one of
// # % & + / : = ? @; else its ASCII letters, digits, ".", "-" and "_"
// (lower-cased, at most 48), or "none" when nothing is left.
std::string sanitize_trace_value(std::string_view text);

// `t` in local time as RFC 3339 with its offset ("+00:00", never "Z"); a
// fraction only when there is one (3, 6 or 9 digits).
std::string rfc3339_local(std::chrono::system_clock::time_point t);

// The line's JSON object (no line feed); the values are sanitized here.
std::string auth_trace_line(std::string_view at, std::string_view stage, std::string_view via, std::string_view detail);

// Appends one line to the trace file at `path`, keeping the newest 200, and
// replaces the file atomically through auth-trace.tmp. An unreadable or
// non-UTF-8 file counts as empty.
Result<void> append_auth_trace_line(const std::filesystem::path& path, std::string_view line);

// Records one step at the current local time. Never fails its caller: a
// failed write prints "[tvk] ログインの区間記録を保存できませんでした".
void record_auth_trace(platform::App& app, std::string_view stage, std::string_view via, std::string_view detail);

}  // namespace tvk
