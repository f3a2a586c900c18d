/*
 * Implements CommandArgs. The constructor parses the arguments once and records a text error
 * instead of failing; every later lookup through find reports that error under the key asked for.
 * The typed readers take values out of the parsed tree.
 */
#include "platform/command_args.h"

#include <charconv>

#include "platform/app.h"
#include "platform/url.h"

namespace tvk::platform {

CommandArgs::CommandArgs(std::string command, std::string args_json) : command_(std::move(command)) {
  auto parsed = parse_json_in_place(std::move(args_json));
  // A parse or type error is kept, not thrown, so each read returns it with its key and command.
  if (!parsed) {
    body_error_ = "the arguments are not valid JSON: " + parsed.message();
  } else if (!parsed->is_object()) {
    body_error_ = json_invalid_type(*parsed, "an object of arguments").message;
  } else {
    args_ = std::move(parsed).value();
  }
}

Error CommandArgs::failure(std::string_view key, std::string_view reason) const {
  std::string text = "invalid args `";
  text.append(key);
  text += "` for command `";
  text += command_;
  text += "`: ";
  text.append(reason);
  return Error{std::move(text)};
}

Result<Json*> CommandArgs::find(std::string_view key, bool required) {
  if (body_error_) return failure(key, *body_error_);
  Json* found = nullptr;
  for (auto& member : args_.as_object())
    if (member.key == key) found = &member.value;
  if (found == nullptr && required) {
    std::string reason = "command " + command_ + " missing required key ";
    reason.append(key);
    return failure(key, reason);
  }
  return found;
}

Result<std::string> CommandArgs::required_string(std::string_view key) {
  auto found = find(key, true);
  if (!found) return found.error();
  Json& v = **found;
  if (!v.is_string()) return failure(key, json_invalid_type(v, "a string").message);
  return v.take_string();
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) {
  auto found = find(key, false);
  if (!found) return found.error();
  Json* v = *found;
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return failure(key, json_invalid_type(*v, "a string").message);
  return std::optional<std::string>(v->take_string());
}

std::optional<std::size_t> command_body_size_hint(std::string_view uri) {
  const auto q = uri.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // With no '#', find gives npos and substr clamps to the rest of the text; e.g. "/run?n=42#x"
  // gives the query "n=42" and the result 42.
  const std::string_view query = uri.substr(q + 1, uri.find('#', q) - (q + 1));
  for (const auto& [name, value] : form_urlencoded_parse(query)) {
    if (name != "n") continue;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Trailing characters as in "42x", a sign, or a value above kMaxCommandBodyHint give nothing;
    // only the first n pair counts.
    if (ec != std::errc() || end != value.data() + value.size() || n > kMaxCommandBodyHint) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string json_quote(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void Responder::resolve_text(std::shared_ptr<const std::string> text) { resolve(json_quote(*text)); }

}  // namespace tvk::platform
