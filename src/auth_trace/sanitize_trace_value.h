// The redacting cleaner of values that go into diagnostics: anything that
// could carry a URL, a query, a code or prose becomes a fixed word.
#pragma once

#include <string>
#include <string_view>

namespace tvk {

// "redacted" when the text holds white space, a control character or one
// of # % & + / : = ? @; else its ASCII letters, digits and . - _ (at most
// 48, lower-cased), or "none" when nothing is left.
std::string sanitize_trace_value(std::string_view text);

}  // namespace tvk
