/*
 * Parses shortcut texts such as "CmdOrCtrl+Shift+Y" into a Shortcut and renders one back in two
 * forms. parse_shortcut walks the "+"-separated tokens, upper-cases each one and tries it first as
 * a modifier through modifier_of, then as a key through canonical_key. kNamedKeys maps accepted
 * spellings to a canonical name and that name to an X keysym name. shortcut_text and
 * shortcut_accelerator write the modifiers in one fixed order, so "shift+cmdorctrl+y" becomes
 * "Control+Shift+Y" and "<Control><Shift>y".
 */
#include "platform/shortcut.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace tvk::platform {
namespace {

// The cast to unsigned char keeps bytes above 127 out of toupper's undefined range. Only single
// bytes are changed.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Takes an upper-cased token, so modifier names match in any case. Several spellings collapse onto
// each of the four bits.
std::optional<uint32_t> modifier_of(const std::string& u) {
  if (u == "SHIFT") return kModShift;
  if (u == "CONTROL" || u == "CTRL") return kModControl;
  if (u == "ALT" || u == "OPTION") return kModAlt;
  if (u == "SUPER" || u == "META" || u == "COMMAND" || u == "CMD") return kModSuper;
  // The Ctrl key plays the Command key's part here.
  if (u == "COMMANDORCONTROL" || u == "COMMANDORCTRL" || u == "CMDORCTRL" || u == "CMDORCONTROL")
    return kModControl;
  return std::nullopt;
}

// Canonical key name and its X keysym name.
struct KeyName {
  // The text stored in Shortcut::key. Only shortcut_accelerator uses keysym.
  const char* canonical;
  const char* keysym;
};

// The declared size of 46 equals the row count, so adding a row means raising it. Rows with the
// same canonical name carry the same keysym, which lets shortcut_accelerator stop at the first row
// whose canonical name matches.
constexpr std::array<std::pair<const char*, KeyName>, 46> kNamedKeys{{
    {"SPACE", {"Space", "space"}},         {"ENTER", {"Enter", "Return"}},
    {"RETURN", {"Enter", "Return"}},       {"TAB", {"Tab", "Tab"}},
    {"BACKSPACE", {"Backspace", "BackSpace"}}, {"DELETE", {"Delete", "Delete"}},
    {"DEL", {"Delete", "Delete"}},         {"ESCAPE", {"Escape", "Escape"}},
    {"ESC", {"Escape", "Escape"}},         {"HOME", {"Home", "Home"}},
    {"END", {"End", "End"}},               {"PAGEUP", {"PageUp", "Page_Up"}},
    {"PAGEDOWN", {"PageDown", "Page_Down"}}, {"INSERT", {"Insert", "Insert"}},
    {"UP", {"Up", "Up"}},                  {"ARROWUP", {"Up", "Up"}},
    {"DOWN", {"Down", "Down"}},            {"ARROWDOWN", {"Down", "Down"}},
    {"LEFT", {"Left", "Left"}},            {"ARROWLEFT", {"Left", "Left"}},
    {"RIGHT", {"Right", "Right"}},         {"ARROWRIGHT", {"Right", "Right"}},
    {"MINUS", {"Minus", "minus"}},         {"-", {"Minus", "minus"}},
    {"EQUAL", {"Equal", "equal"}},         {"=", {"Equal", "equal"}},
    {"PLUS", {"Plus", "plus"}},            {"COMMA", {"Comma", "comma"}},
    {",", {"Comma", "comma"}},             {"PERIOD", {"Period", "period"}},
    {".", {"Period", "period"}},           {"SLASH", {"Slash", "slash"}},
    {"/", {"Slash", "slash"}},             {"BACKSLASH", {"Backslash", "backslash"}},
    {"\\", {"Backslash", "backslash"}},    {"SEMICOLON", {"Semicolon", "semicolon"}},
    {";", {"Semicolon", "semicolon"}},     {"QUOTE", {"Quote", "apostrophe"}},
    {"'", {"Quote", "apostrophe"}},        {"BACKQUOTE", {"Backquote", "grave"}},
    {"`", {"Backquote", "grave"}},         {"BRACKETLEFT", {"BracketLeft", "bracketleft"}},
    {"[", {"BracketLeft", "bracketleft"}}, {"BRACKETRIGHT", {"BracketRight", "bracketright"}},
    {"]", {"BracketRight", "bracketright"}}, {"PRINTSCREEN", {"PrintScreen", "Print"}},
}};

// Canonical name for a key token, or nothing.
std::optional<std::string> canonical_key(const std::string& u) {
  std::string k = u;
  // Strips the prefix of the four-letter and six-letter forms only: "KEYY" becomes "Y" and
  // "DIGIT1" becomes "1".
  if (k.size() == 4 && k.rfind("KEY", 0) == 0) k = k.substr(3);        // KeyY
  if (k.size() == 6 && k.rfind("DIGIT", 0) == 0) k = k.substr(5);      // Digit1
  if (k.size() == 1 && (std::isalpha(static_cast<unsigned char>(k[0])) || std::isdigit(static_cast<unsigned char>(k[0]))))
    return k;
  // Function keys: "F12" gives 12. "F0", "F05", "F25" and "FX" are refused. A lone "F" was already
  // accepted as a letter above.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'F') {
    int n = 0;
    for (size_t i = 1; i < k.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(k[i]))) return std::nullopt;
      n = n * 10 + (k[i] - '0');
    }
    if (n >= 1 && n <= 24 && k[1] != '0') return "F" + std::to_string(n);
    return std::nullopt;
  }
  // Matches against the accepted spelling, not the canonical name, so "ESC" yields "Escape".
  for (const auto& [name, key] : kNamedKeys)
    if (k == name) return std::string(key.canonical);
  return std::nullopt;
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
  // Tokens are trimmed below, so " Ctrl + Y " parses. An all-blank text fails here rather than as
  // an empty part.
  if (trim(text).empty()) return make_error("empty shortcut");
  Shortcut sc;
  bool have_key = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    // A "+" right after a separator is the key "+" itself only at the end ("Ctrl++").
    std::string_view token = trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (token.empty()) {
      // For "Ctrl++", the second search finds the "+" at index 5, the token before it is empty,
      // and 5 + 1 equals the length, so the key is Plus. A "+" key must come last.
      if (plus != std::string_view::npos && plus + 1 == text.size() && !have_key) {
        sc.key = "Plus";
        have_key = true;
        break;
      }
      // Any other empty token is an error, as in "Ctrl++Y", "+Y" or "Ctrl+".
      return make_error("shortcut `" + std::string(text) + "` has an empty part");
    }
    std::string u = upper(token);
    if (auto mod = modifier_of(u)) {
      // Modifiers must come before the key, so "Y+Ctrl" fails. A repeated modifier, as in
      // "Ctrl+Control+Y", simply sets the same bit again.
      if (have_key) return make_error("modifier `" + std::string(token) + "` after the key in shortcut `" + std::string(text) + "`");
      sc.modifiers |= *mod;
    } else if (auto key = canonical_key(u)) {
      if (have_key) return make_error("shortcut `" + std::string(text) + "` has more than one key");
      sc.key = *key;
      have_key = true;
    } else {
      return make_error("`" + std::string(token) + "` is not a key or modifier (in shortcut `" + std::string(text) + "`)");
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // A text made only of modifiers, such as "Ctrl+Shift", ends here.
  if (!have_key) return make_error("shortcut `" + std::string(text) + "` has no key");
  return sc;
}

std::string shortcut_text(const Shortcut& sc) {
  std::string out;
  // The order is fixed whatever the input order was, so equal Shortcuts always give equal text.
  if (sc.modifiers & kModControl) out += "Control+";
  if (sc.modifiers & kModAlt) out += "Alt+";
  if (sc.modifiers & kModShift) out += "Shift+";
  if (sc.modifiers & kModSuper) out += "Super+";
  return out + sc.key;
}

std::string shortcut_accelerator(const Shortcut& sc) {
  std::string out;
  if (sc.modifiers & kModControl) out += "<Control>";
  if (sc.modifiers & kModAlt) out += "<Alt>";
  if (sc.modifiers & kModShift) out += "<Shift>";
  if (sc.modifiers & kModSuper) out += "<Super>";
  const std::string& k = sc.key;
  // Letters become lowercase keysyms ("Y" becomes "y"). Digits are unchanged.
  if (k.size() == 1) return out + static_cast<char>(std::tolower(static_cast<unsigned char>(k[0])));
  // Function keys are already their own keysym names, as in "F5".
  if (k[0] == 'F' && k.size() <= 3 && std::isdigit(static_cast<unsigned char>(k[1]))) return out + k;
  for (const auto& [name, key] : kNamedKeys)
    if (k == key.canonical) return out + key.keysym;
  // A key that has no table row goes out exactly as stored.
  return out + k;
}

}  // namespace tvk::platform
