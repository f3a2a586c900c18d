// The page command channel's argument reader: the call's JSON arguments
// object, parsed once, read by exact key. Errors name the key, the command
// and the reason, and are the call's rejection text as they stand.
//
// Records (a study status, a snapshot result...) are read through their
// JsonCodec, so a record type becomes readable here by declaring its JSON
// description next to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace tvk::platform {

class CommandArgs {
 public:
  // Takes the arguments text over and parses it in place, so a large string
  // argument is moved out without a second copy.
  CommandArgs(std::string command, std::string args_json);

  const std::string& command() const { return command_; }

  // Each argument is read once: reading moves its value out.

  // A JSON string, required.
  Result<std::string> required_string(std::string_view key);
  // A JSON string or null; absent and null give nothing.
  Result<std::optional<std::string>> optional_string(std::string_view key);

  template <class T>
  Result<T> required_record(std::string_view key) {
    auto found = find(key, true);
    if (!found) return found.error();
    auto value = read_json_as<T>(**found);
    if (!value) return failure(key, value.message());
    return value;
  }
  // Absent and null give nothing.
  template <class T>
  Result<std::optional<T>> optional_record(std::string_view key) {
    auto found = find(key, false);
    if (!found) return found.error();
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto value = read_json_as<T>(**found);
    if (!value) return failure(key, value.message());
    return std::optional<T>(std::move(value).value());
  }

  // "invalid args `{key}` for command `{command}`: {reason}"
  Error failure(std::string_view key, std::string_view reason) const;

 private:
  // The member's value (the last one when a key repeats, as the page's own
  // JSON.parse sees it), or null when absent and not required.
  Result<Json*> find(std::string_view key, bool required);

  std::string command_;
  Json args_;
  std::optional<std::string> body_error_;
};

// The body length that the channel's relay puts in a command request's
// query (`n=<UTF-16 units>`) for a long body, when it is a plain number no
// larger than any argument text the shell takes.
std::optional<std::size_t> command_body_size_hint(std::string_view uri);
inline constexpr std::size_t kMaxCommandBodyHint = 512u << 20;

// `text` as a JSON string (standard escapes, other characters as UTF-8).
std::string json_quote(std::string_view text);

}  // namespace tvk::platform
