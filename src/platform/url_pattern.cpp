// GCC 12 reports false maybe-uninitialized warnings inside libstdc++'s
// regex compiler when it is instantiated with optimisation.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/url_pattern.h"

#include <functional>
#include <stdexcept>

namespace tvk {
namespace {

// Internal failure; compile_url_pattern turns it into an Error.
struct PatternError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every parsing and checking helper below reports an error by throwing through here, so deep calls
// need no error returns. Only parse_url_pattern_constructor_string and the init form of
// compile_url_pattern catch PatternError and turn it into a result.
[[noreturn]] void fail(const std::string& message) { throw PatternError(message); }

// One code point of UTF-8 text at `pos`; malformed bytes count as one
// code point each.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  // The caller must pass pos < s.size(). Worked example: the bytes C3 A9 give len 2, then cp =
  // 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9, and the result is {0xE9, 2}.
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return {b, 1};
  // A lead byte of 0x80–0xBF is a stray continuation byte and gets len 1 here. The next line then
  // turns it into U+FFFD.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // For a bad lead byte or a sequence cut off by the end of the input, the length returned is 1.
  // Scanners then move forward one byte at a time and never read past the end.
  if (len == 1 || pos + len > s.size()) return {0xFFFD, 1};
  // The mask keeps only the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  char32_t cp = b & (0x3F >> (len - 1));
  for (std::size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Group names are identifiers. Only the ASCII part of the identifier
// tables is known here; a name running into other code points is refused
// rather than cut short.
bool is_valid_name_code_point(char32_t c, bool first) {
  // This throws even when the tokenizer runs with the Lenient policy. A name such as ":aé"
  // therefore rejects the whole pattern; it does not end the name before "é".
  if (c >= 0x80) fail("unsupported: non-ASCII character in a group name");
  if (is_ascii_alpha(c) || c == '$' || c == '_') return true;
  // Digits continue a name but cannot start one, so ":1" has no name and becomes a "missing group
  // name" error.
  return !first && is_ascii_digit(c);
}

// ---------------------------------------------------------------- tokenizer

enum class TokenType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

// value holds the token's text without its syntax characters. A Name drops the ':', a Regexp drops
// the parentheses, and an EscapedChar drops the backslash. index still points at the first byte of
// the whole token.
struct Token {
  TokenType type;
  std::size_t index;  // byte offset in the input
  std::string value;
};

// With Strict, the first bad construct throws. With Lenient, it becomes an InvalidChar token and
// tokenizing goes on right after it.
enum class Policy { Strict, Lenient };

// index is the byte where the token being built starts. next_index is the byte just past
// code_point, the code point decoded last. The scans for names and regexps move next_index ahead,
// while index stays put until a token is added.
struct Tokenizer {
  std::string_view input;
  Policy policy;
  std::vector<Token> tokens;
  std::size_t index = 0;
  std::size_t next_index = 0;
  char32_t code_point = 0;

  // Decodes the code point at next_index and moves next_index past it. A malformed byte moves it
  // by exactly one.
  void get_next() {
    auto [cp, len] = decode_at(input, next_index);
    code_point = cp;
    next_index += len;
  }
  void seek_and_get(std::size_t i) {
    next_index = i;
    get_next();
  }
  // Records a token that starts at index, then sets index to next_pos. next_pos therefore decides
  // where the main loop in tokenize reads next; it need not equal the end of the value.
  void add(TokenType type, std::size_t next_pos, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back({type, index, std::string(input.substr(value_pos, value_len))});
    index = next_pos;
  }
  void add_default_length(TokenType type, std::size_t next_pos, std::size_t value_pos) {
    add(type, next_pos, value_pos, next_pos - value_pos);
  }
  void add_default(TokenType type) { add_default_length(type, next_index, index); }
  // In Lenient mode the InvalidChar token covers value_pos..next_pos. Callers pass the byte just
  // after the opening character as next_pos, so only that character is consumed. For example,
  // "(?x)" yields InvalidChar "(" and then re-tokenizes "?x)".
  void error(std::size_t next_pos, std::size_t value_pos, const char* why) {
    if (policy == Policy::Strict)
      fail(std::string("invalid pattern \"") + std::string(input) + "\": " + why + " at offset " +
           std::to_string(value_pos));
    add_default_length(TokenType::InvalidChar, next_pos, value_pos);
  }
};

// Each pass of the loop makes exactly one token, or throws under Strict. The last token is always
// End, so the result is never empty.
std::vector<Token> tokenize(std::string_view input, Policy policy) {
  Tokenizer t{input, policy, {}};
  const std::size_t n = input.size();
  while (t.index < n) {
    // The loop must re-seek here because the ':' and '(' branches scan ahead and leave next_index
    // past the token they emitted.
    t.seek_and_get(t.index);
    const char32_t c = t.code_point;
    if (c == '*') {
      t.add_default(TokenType::Asterisk);
    } else if (c == '+' || c == '?') {
      t.add_default(TokenType::OtherModifier);
    } else if (c == '\\') {
      // Under Lenient, a backslash at the end of the input becomes an InvalidChar "\" token.
      if (t.next_index == n) {
        t.error(t.next_index, t.index, "trailing backslash");
        continue;
      }
      // The EscapedChar value is just the escaped code point. For example, "\+" gives value "+",
      // which is then plain text and not a modifier.
      std::size_t escaped_index = t.next_index;
      t.get_next();
      t.add_default_length(TokenType::EscapedChar, t.next_index, escaped_index);
    } else if (c == '{') {
      t.add_default(TokenType::Open);
    } else if (c == '}') {
      t.add_default(TokenType::Close);
    } else if (c == ':') {
      // The name scan starts just after ':' and stops at the first code point that is not a name
      // character. For ":id/" the Name value is "id", and tokenizing resumes at '/'.
      std::size_t name_pos = t.next_index;
      const std::size_t name_start = name_pos;
      while (name_pos < n) {
        t.seek_and_get(name_pos);
        if (!is_valid_name_code_point(t.code_point, name_pos == name_start)) break;
        name_pos = t.next_index;
      }
      // No name character followed the ':', so the error covers only the ':' itself.
      if (name_pos <= name_start) {
        t.error(name_start, t.index, "missing group name");
        continue;
      }
      t.add_default_length(TokenType::Name, name_pos, name_start);
    } else if (c == '(') {
      // depth counts open parentheses, so the regexp ends at the ')' that balances the opening
      // '('. Nested groups are allowed only when they start with "(?".
      int depth = 1;
      std::size_t pos = t.next_index;
      const std::size_t start = pos;
      bool error = false;
      while (pos < n) {
        t.seek_and_get(pos);
        if (t.code_point >= 0x80) {
          t.error(start, t.index, "non-ASCII character in a regular expression");
          error = true;
          break;
        }
        // A '?' right after the opening '(' is refused. Such a group would read as a group
        // modifier, or as a lookaround on nothing.
        if (pos == start && t.code_point == '?') {
          t.error(start, t.index, "regular expression starts with \"?\"");
          error = true;
          break;
        }
        // A backslash and the character after it are skipped as a pair, so "\)" does not close the
        // group. The backslash stays in the value for the regular expression engine.
        if (t.code_point == '\\') {
          if (t.next_index == n) {
            t.error(start, t.index, "trailing backslash in a regular expression");
            error = true;
            break;
          }
          t.get_next();
          if (t.code_point >= 0x80) {
            t.error(start, t.index, "non-ASCII character in a regular expression");
            error = true;
            break;
          }
          pos = t.next_index;
          continue;
        }
        if (t.code_point == ')') {
          if (--depth == 0) {
            pos = t.next_index;
            break;
          }
        } else if (t.code_point == '(') {
          ++depth;
          // A '(' as the last byte can never be closed, so the scan stops here instead of looking
          // ahead past the end.
          if (t.next_index == n) {
            t.error(start, t.index, "unterminated group in a regular expression");
            error = true;
            break;
          }
          // This only peeks at the character after '(' and then restores next_index. The '?' is
          // then read again as an ordinary character on the next pass; the pos == start check does
          // not apply to it.
          std::size_t tmp = t.next_index;
          t.get_next();
          if (t.code_point != '?') {
            t.error(start, t.index, "capturing group inside a regular expression");
            error = true;
            break;
          }
          t.next_index = tmp;
        }
        pos = t.next_index;
      }
      if (error) continue;
      // The input ran out before depth came back to zero, which means some '(' has no matching
      // ')'.
      if (depth != 0) {
        t.error(start, t.index, "unbalanced parenthesis");
        continue;
      }
      // pos is just past the closing ')', and the value leaves that ')' out. For "(\d+)", start is
      // 1 and pos is 5, so len = 5 − 1 − 1 = 3 and the value is "\d+".
      std::size_t len = pos - start - 1;
      if (len == 0) {
        t.error(start, t.index, "empty regular expression");
        continue;
      }
      t.add(TokenType::Regexp, pos, start, len);
    } else {
      t.add_default(TokenType::Char);
    }
  }
  // The End token sits at the end of the input and has an empty value. Error messages and
  // ConstructorParser::make_component_string rely on its offset.
  t.add_default_length(TokenType::End, t.index, t.index);
  return std::move(t.tokens);
}

// ------------------------------------------------------------ escaping

std::string escape_regexp_string(std::string_view in) {
  // Works byte by byte and puts a backslash before each regular expression syntax character. Bytes
  // of multi-byte UTF-8 are never in the set and pass through unchanged. For example, "a.b"
  // becomes "a\.b".
  std::string out;
  for (char c : in) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Puts a backslash before each character that has meaning in pattern syntax, so canonical URL text
// read back as a pattern stays fixed text. For example, "a:b" becomes "a\:b".
std::string escape_url_pattern_string(std::string_view in) {
  std::string out;
  for (char c : in) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

namespace {

// ------------------------------------------------------- pattern parser

struct Options {
  // The segment wildcard matches anything except delimiter. prefix is the single character that,
  // right before a group, is folded into that group's part instead of into the fixed text.
  std::string delimiter;  // "" or one ASCII character
  std::string prefix;
  bool ignore_case = false;
};

using Encoder = std::function<std::string(std::string_view)>;

// This is both the value an unnamed '*' stands for and the text add_part compares with. A custom
// regexp "(.*)" is therefore classed as a full wildcard, the same as '*'.
const char* const kFullWildcard = ".*";

std::string segment_wildcard_regexp(const Options& o) {
  // With delimiter "/" this gives "[^\/]+?". With an empty delimiter it gives "[^]+?", which
  // compile_component spells differently for std::regex.
  return "[^" + escape_regexp_string(o.delimiter) + "]+?";
}

// Builds the part list from tokens. Plain text gathers in pending_fixed and becomes one FixedText
// part only when a group or the end forces a flush. options is a reference, so it must outlive the
// parser.
struct PatternParser {
  std::vector<Token> tokens;
  Encoder encode;
  std::string segment_wildcard;
  std::vector<UrlPatternPart> parts;
  std::string pending_fixed;
  std::size_t index = 0;
  int next_numeric_name = 0;
  const Options& options;
  std::string_view input;

  // The pointer returned points into tokens. It stays valid because tokens is never changed after
  // construction.
  const Token* try_consume(TokenType type) {
    if (index >= tokens.size() || tokens[index].type != type) return nullptr;
    return &tokens[index++];
  }
  const Token* try_consume_modifier() {
    const Token* t = try_consume(TokenType::OtherModifier);
    return t ? t : try_consume(TokenType::Asterisk);
  }
  // A bare '*' counts as a full wildcard only when no name came before it. After a name, the '*'
  // is left for try_consume_modifier, so ":id*" is the segment wildcard "id" with ZeroOrMore.
  const Token* try_consume_regexp_or_wildcard(const Token* name) {
    const Token* t = try_consume(TokenType::Regexp);
    if (!name && !t) t = try_consume(TokenType::Asterisk);
    return t;
  }
  // The message names either "end" or the text of the token found, together with that token's byte
  // offset.
  void consume_required(TokenType type) {
    if (!try_consume(type)) {
      std::size_t at = index < tokens.size() ? tokens[index].index : input.size();
      fail("invalid pattern \"" + std::string(input) + "\": unexpected " +
           (index < tokens.size() && tokens[index].type == TokenType::End ? "end"
                                                                           : "\"" + tokens[index].value + "\"") +
           " at offset " + std::to_string(at));
    }
  }
  // Gathers the text inside braces. Escaped characters add their value without the backslash.
  std::string consume_text() {
    std::string result;
    for (;;) {
      const Token* t = try_consume(TokenType::Char);
      if (!t) t = try_consume(TokenType::EscapedChar);
      if (!t) break;
      result += t->value;
    }
    return result;
  }
  // The whole run of text goes to the encoder at once, so canonicalization sees "/users" and not
  // one character at a time. Clearing first means each run is flushed only once.
  void flush_pending() {
    if (pending_fixed.empty()) return;
    std::string encoded = encode(pending_fixed);
    pending_fixed.clear();
    parts.push_back({UrlPatternPartType::FixedText, std::move(encoded), UrlPatternModifier::None, "", "", ""});
  }
  // A linear scan over the parts built so far. Automatic names are digits and custom names cannot
  // start with a digit, so the two kinds never collide. FixedText parts have an empty name, which
  // no group name can equal.
  bool is_duplicate_name(const std::string& name) const {
    for (const auto& p : parts)
      if (p.name == name) return true;
    return false;
  }
  // A modifier token of "?" maps to Optional and "*" maps to ZeroOrMore. Any other value, which
  // can only be "+", maps to OneOrMore.
  void add_part(const std::string& prefix, const Token* name_token, const Token* regexp_or_wildcard,
                const std::string& suffix, const Token* modifier_token) {
    UrlPatternModifier modifier = UrlPatternModifier::None;
    if (modifier_token) {
      if (modifier_token->value == "?") modifier = UrlPatternModifier::Optional;
      else if (modifier_token->value == "*") modifier = UrlPatternModifier::ZeroOrMore;
      else modifier = UrlPatternModifier::OneOrMore;
    }
    // Braced text with no group and no modifier, such as "{abc}", just joins the text around it.
    if (!name_token && !regexp_or_wildcard && modifier == UrlPatternModifier::None) {
      pending_fixed += prefix;
      return;
    }
    flush_pending();
    // Braced text that has a modifier, such as "{abc}?", becomes its own FixedText part carrying
    // that modifier. An empty "{}?" adds nothing.
    if (!name_token && !regexp_or_wildcard) {
      if (prefix.empty()) return;
      parts.push_back({UrlPatternPartType::FixedText, encode(prefix), modifier, "", "", ""});
      return;
    }
    // A part is classed by its regexp text, so a custom regexp that spells a wildcard is stored as
    // that wildcard with an empty value. With delimiter "/", ":id" and ":id([^\/]+?)" give the
    // same part.
    std::string regexp_value;
    if (!regexp_or_wildcard) regexp_value = segment_wildcard;
    else if (regexp_or_wildcard->type == TokenType::Asterisk) regexp_value = kFullWildcard;
    else regexp_value = regexp_or_wildcard->value;
    UrlPatternPartType type = UrlPatternPartType::Regexp;
    if (regexp_value == segment_wildcard) {
      type = UrlPatternPartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcard) {
      type = UrlPatternPartType::FullWildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token) name = name_token->value;
    else name = std::to_string(next_numeric_name++);
    if (is_duplicate_name(name)) fail("invalid pattern \"" + std::string(input) + "\": duplicate group name \"" + name + "\"");
    // The prefix and suffix are encoded separately from the group, so the canonicalizers only ever
    // see literal text.
    parts.push_back({type, std::move(regexp_value), modifier, std::move(name), encode(prefix), encode(suffix)});
  }
};

// Each loop pass handles one of four shapes: an optional Char followed by a group, a single
// literal character, a braced group, or the required End. Consuming End leaves index equal to
// tokens.size(), and that ends the loop.
std::vector<UrlPatternPart> parse_pattern_string(std::string_view input, const Options& options, Encoder encode) {
  PatternParser p{tokenize(input, Policy::Strict), std::move(encode), segment_wildcard_regexp(options), {}, {}, 0, 0,
                  options, input};
  while (p.index < p.tokens.size()) {
    const Token* char_token = p.try_consume(TokenType::Char);
    const Token* name_token = p.try_consume(TokenType::Name);
    const Token* rw_token = p.try_consume_regexp_or_wildcard(name_token);
    if (name_token || rw_token) {
      std::string prefix = char_token ? char_token->value : "";
      // The character before a group becomes its prefix only if it equals options.prefix. For a
      // pathname, "/users/:id" gives fixed text "/users" and a group "id" with prefix "/". In
      // "-:id", the '-' stays fixed text.
      if (!prefix.empty() && prefix != options.prefix) {
        p.pending_fixed += prefix;
        prefix.clear();
      }
      // Flushing before add_part keeps the fixed text that came before the group ahead of it in
      // parts.
      p.flush_pending();
      const Token* modifier = p.try_consume_modifier();
      p.add_part(prefix, name_token, rw_token, "", modifier);
      continue;
    }
    // No group followed, so a Char consumed above is plain text here, as is an EscapedChar.
    const Token* fixed = char_token;
    if (!fixed) fixed = p.try_consume(TokenType::EscapedChar);
    if (fixed) {
      p.pending_fixed += fixed->value;
      continue;
    }
    if (p.try_consume(TokenType::Open)) {
      std::string prefix = p.consume_text();
      name_token = p.try_consume(TokenType::Name);
      rw_token = p.try_consume_regexp_or_wildcard(name_token);
      std::string suffix = p.consume_text();
      p.consume_required(TokenType::Close);
      const Token* modifier = p.try_consume_modifier();
      p.add_part(prefix, name_token, rw_token, suffix, modifier);
      continue;
    }
    // Anything else, such as a stray "}" or a modifier with nothing before it, has to be End.
    // Otherwise consume_required throws with the offending token.
    p.flush_pending();
    p.consume_required(TokenType::End);
  }
  return std::move(p.parts);
}

const char* modifier_string(UrlPatternModifier m) {
  switch (m) {
    case UrlPatternModifier::Optional: return "?";
    case UrlPatternModifier::ZeroOrMore: return "*";
    case UrlPatternModifier::OneOrMore: return "+";
    case UrlPatternModifier::None: break;
  }
  return "";
}

// The expression text. `segment_wildcard` is the spelling of the segment
// wildcard to use: std::regex has no "[^]", so an empty delimiter is
// spelt "[\s\S]" for it.
std::string generate_regexp(const std::vector<UrlPatternPart>& parts, const std::string& segment_wildcard) {
  std::string r = "^";
  for (const auto& part : parts) {
    const std::string mod = modifier_string(part.modifier);
    if (part.type == UrlPatternPartType::FixedText) {
      if (part.modifier == UrlPatternModifier::None) r += escape_regexp_string(part.value);
      else r += "(?:" + escape_regexp_string(part.value) + ")" + mod;
      continue;
    }
    std::string value = part.value;
    if (part.type == UrlPatternPartType::SegmentWildcard) value = segment_wildcard;
    else if (part.type == UrlPatternPartType::FullWildcard) value = kFullWildcard;
    // With None or Optional, one occurrence is captured. With "+" or "*", the repetition sits
    // inside a single capture, so the group holds all the repeated text.
    const bool single = part.modifier == UrlPatternModifier::None || part.modifier == UrlPatternModifier::Optional;
    if (part.prefix.empty() && part.suffix.empty()) {
      // For example, an unnamed segment wildcard with "+" and delimiter "/" becomes
      // "((?:[^\/]+?)+)".
      if (single) r += "(" + value + ")" + mod;
      else r += "((?:" + value + ")" + mod + ")";
      continue;
    }
    const std::string pre = escape_regexp_string(part.prefix), suf = escape_regexp_string(part.suffix);
    if (single) {
      // For example, prefix "/" with an Optional segment wildcard becomes "(?:\/([^\/]+?))?". The
      // prefix is captured only when the group is present.
      r += "(?:" + pre + "(" + value + ")" + suf + ")" + mod;
      continue;
    }
    // The first occurrence is followed by any number of suffix+prefix+value repeats, all inside
    // one capture. For "/:p+" this gives "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", and "/a/b"
    // captures "a/b". ZeroOrMore then makes the whole thing optional.
    r += "(?:" + pre + "((?:" + value + ")(?:" + suf + pre + "(?:" + value + "))*)" + suf + ")";
    if (part.modifier == UrlPatternModifier::ZeroOrMore) r += "?";
  }
  return r + "$";
}

// Unlike is_valid_name_code_point, this never throws. It counts any non-ASCII code point as a name
// character, so the generator adds braces or an escape when unsure instead of letting a name run
// on.
bool name_char_no_throw(char32_t c) {
  if (c >= 0x80) return true;  // identifiers continue through most letters
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '$' || c == '_';
}

// Rebuilds a pattern string from parts so that parsing it again gives the same parts. Most
// branches add braces, an escape or an explicit regexp exactly where the short form would parse
// differently.
std::string generate_pattern_string(const std::vector<UrlPatternPart>& parts, const Options& options) {
  std::string r;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    const UrlPatternPart* prev = i > 0 ? &parts[i - 1] : nullptr;
    const UrlPatternPart* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == UrlPatternPartType::FixedText) {
      if (part.modifier == UrlPatternModifier::None) r += escape_url_pattern_string(part.value);
      else r += "{" + escape_url_pattern_string(part.value) + "}" + modifier_string(part.modifier);
      continue;
    }
    // Automatic names start with a digit and custom names never do. A group part always has a
    // non-empty name.
    const bool custom_name = !is_ascii_digit(static_cast<unsigned char>(part.name[0]));
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    // A named segment wildcard followed directly by text that starts with a name character would
    // absorb it: ":a" then "b" reads as ":ab". A following unnamed group would attach its regexp
    // to this name. Braces such as "{:a}b" keep them apart.
    if (!needs_grouping && custom_name && part.type == UrlPatternPartType::SegmentWildcard &&
        part.modifier == UrlPatternModifier::None && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == UrlPatternPartType::FixedText) {
        if (!next->value.empty() && name_char_no_throw(decode_at(next->value, 0).first)) needs_grouping = true;
      } else if (is_ascii_digit(static_cast<unsigned char>(next->name[0]))) {
        needs_grouping = true;
      }
    }
    // Without braces, a group with no prefix placed after fixed text that ends in the prefix
    // character would take that character as its prefix when parsed again.
    if (!needs_grouping && part.prefix.empty() && prev && prev->type == UrlPatternPartType::FixedText &&
        !prev->value.empty() && !options.prefix.empty() && prev->value.back() == options.prefix[0])
      needs_grouping = true;
    if (needs_grouping) r += "{";
    r += escape_url_pattern_string(part.prefix);
    if (custom_name) r += ":" + part.name;
    if (part.type == UrlPatternPartType::Regexp) {
      r += "(" + part.value + ")";
    } else if (part.type == UrlPatternPartType::SegmentWildcard && !custom_name) {
      r += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == UrlPatternPartType::FullWildcard) {
      // A bare '*' is written only where it will parse again as a wildcard. After a group that has
      // no modifier, '*' would be read as that group's modifier, so "(.*)" is written instead.
      if (!custom_name && (!prev || prev->type == UrlPatternPartType::FixedText ||
                           prev->modifier != UrlPatternModifier::None || needs_grouping || !part.prefix.empty()))
        r += "*";
      else
        r += std::string("(") + kFullWildcard + ")";
    }
    // A suffix that starts with a name character would otherwise lengthen the name. The backslash
    // makes that character an EscapedChar.
    if (part.type == UrlPatternPartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        name_char_no_throw(decode_at(part.suffix, 0).first))
      r += "\\";
    r += escape_url_pattern_string(part.suffix);
    if (needs_grouping) r += "}";
    r += modifier_string(part.modifier);
  }
  return r;
}

// ------------------------------------- custom regular expression subset

// Accepts only what means the same in std::regex (ECMAScript) and in a
// JavaScript regular expression with the `v` flag, matched against ASCII
// text. Throws "invalid ..." for what JavaScript rejects and
// "unsupported ..." for valid constructs std::regex would get wrong.
class RegexpChecker {
 public:
  // Holds only a view, so the checked text must outlive the checker. compile_component passes a
  // part value that lives through the call.
  explicit RegexpChecker(std::string_view re) : re_(re) {}
  // disjunction stops at the first ')' it cannot match, so any text left over at the top level
  // means there is an extra ')'.
  void run() {
    disjunction();
    if (pos_ < re_.size()) invalid("unmatched \")\"");
  }

 private:
  std::string_view re_;
  std::size_t pos_ = 0;

  [[noreturn]] void invalid(const std::string& why) {
    fail("invalid regular expression \"" + std::string(re_) + "\": " + why);
  }
  [[noreturn]] void unsupported(const std::string& what) {
    fail("unsupported regular expression feature in \"" + std::string(re_) + "\": " + what);
  }
  bool at_end() const { return pos_ >= re_.size(); }
  // Past the end this returns '\0', so lookahead checks such as peek(1) == '{' need no separate
  // bounds test.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < re_.size() ? re_[pos_ + ahead] : '\0'; }
  bool starts(std::string_view s) const { return re_.substr(pos_, s.size()) == s; }

  // Reads alternatives separated by '|'. It returns with pos_ on a ')' or at the end, and the
  // caller handles the ')'.
  void disjunction() {
    for (;;) {
      while (!at_end() && peek() != '|' && peek() != ')') term();
      if (peek() != '|') return;
      ++pos_;
    }
  }
  // Reads one atom and then at most one quantifier, which may have a lazy '?'. A second quantifier
  // straight after, as in "a**" or "a{2}+", is rejected.
  void term() {
    char c = peek();
    bool quantifiable = true;
    // Anchors and lookaheads are assertions and cannot take a quantifier.
    if (c == '^' || c == '$') {
      ++pos_;
      quantifiable = false;
    } else if (c == '(') {
      if (starts("(?:")) {
        pos_ += 3;
      } else if (starts("(?=") || starts("(?!")) {
        pos_ += 3;
        quantifiable = false;
      } else if (starts("(?<=") || starts("(?<!")) {
        unsupported("lookbehind");
      } else if (starts("(?<")) {
        unsupported("named group");
      } else if (starts("(?")) {
        unsupported("group modifier");
      } else {
        // A capturing group would add a submatch and shift the pairing exec_component makes
        // between submatches and group_names.
        unsupported("capturing group");
      }
      disjunction();
      if (peek() != ')') invalid("unterminated group");
      ++pos_;
    } else if (c == '[') {
      char_class();
    } else if (c == '\\') {
      quantifiable = atom_escape();
    } else if (c == '*' || c == '+' || c == '?') {
      invalid("nothing to repeat");
    } else if (c == '{') {
      // A '{' where an atom is expected is always an error. The message depends on whether the
      // brace forms a valid quantifier such as "{2}".
      if (quantifier_braces(false)) invalid("nothing to repeat");
      invalid("lone \"{\"");
    } else if (c == '}' || c == ']') {
      invalid(std::string("lone \"") + c + "\"");
    } else {
      if (static_cast<unsigned char>(c) >= 0x80) unsupported("non-ASCII character");
      ++pos_;  // a literal character or "."
    }
    if (at_end()) return;
    c = peek();
    if (c == '*' || c == '+' || c == '?' || (c == '{' && quantifier_braces(false))) {
      if (!quantifiable) invalid("nothing to repeat");
      if (c == '{') quantifier_braces(true);
      else ++pos_;
      if (peek() == '?') ++pos_;
      c = peek();
      if (c == '*' || c == '+' || c == '?' || (c == '{' && quantifier_braces(false))) invalid("nothing to repeat");
    }
  }
  // "{n}", "{n,}" or "{n,m}" at pos_; consumes it when `consume`.
  bool quantifier_braces(bool consume) {
    // Checks the shape "{n}", "{n,}" or "{n,m}" starting at pos_. Without consume it only reports
    // a match and moves nothing, so term can use it for lookahead.
    std::size_t p = pos_ + 1;
    auto number = [&](unsigned long& out) {
      std::size_t start = p;
      out = 0;
      while (p < re_.size() && is_ascii_digit(static_cast<unsigned char>(re_[p]))) {
        // Once out reaches 100000, further digits no longer add to it. This keeps the value small
        // without overflowing, and it still exceeds the 1000 limit checked below.
        if (out < 100000) out = out * 10 + static_cast<unsigned long>(re_[p] - '0');
        ++p;
      }
      return p > start;
    };
    unsigned long lo = 0, hi = 0;
    if (!number(lo)) return false;
    bool has_hi = false, open = false;
    if (p < re_.size() && re_[p] == ',') {
      ++p;
      has_hi = number(hi);
      open = !has_hi;
    }
    // "{2," or "{a}" is not a quantifier. It returns false and leaves term to call it a lone
    // brace.
    if (p >= re_.size() || re_[p] != '}') return false;
    if (consume) {
      if (has_hi && hi < lo) invalid("numbers out of order in quantifier");
      if (lo > 1000 || (has_hi && hi > 1000)) unsupported("repetition count above 1000");
      (void)open;
      pos_ = p + 1;
    }
    return true;
  }
  // After "\": returns whether the escape is a quantifiable atom.
  bool atom_escape() {
    // \b and \B are assertions and so are not quantifiable. Every other accepted escape is an
    // atom.
    ++pos_;
    if (at_end()) invalid("trailing backslash");
    char c = peek();
    if (c == 'b' || c == 'B') {
      ++pos_;
      return false;
    }
    if (c >= '1' && c <= '9') unsupported("backreference");
    if (c == 'k') unsupported("named backreference");
    class_escape_common(false);
    return true;
  }
  // Escapes valid both inside and outside classes (pos_ after "\").
  void class_escape_common(bool in_class) {
    char c = peek();
    if (std::string_view("dDsSwW").find(c) != std::string_view::npos || std::string_view("fnrtv").find(c) != std::string_view::npos ||
        std::string_view("^$\\.*+?()[]{}|/").find(c) != std::string_view::npos) {
      ++pos_;
      return;
    }
    // "\-" is valid only inside a class, so outside one it falls through to "invalid escape".
    if (in_class && c == '-') {
      ++pos_;
      return;
    }
    if (c == 'p' || c == 'P') unsupported("Unicode property escape");
    if (c == 'q') {
      if (in_class) unsupported("string literal in a class");
      invalid("invalid escape \"\\q\"");
    }
    if (c == 'c') unsupported("control-character escape");
    if (c == '0') unsupported("NUL escape");
    if (c == 'x' || c == 'u') {
      std::size_t digits = c == 'x' ? 2 : 4;
      if (c == 'u' && peek(1) == '{') unsupported("code point escape");
      unsigned value = 0;
      for (std::size_t i = 1; i <= digits; ++i) {
        char h = peek(i);
        int d = is_ascii_digit(static_cast<unsigned char>(h)) ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0) invalid(std::string("invalid \"\\") + c + "\" escape");
        value = value * 16 + static_cast<unsigned>(d);
      }
      if (value == 0 || value >= 0x80) unsupported("escape of a non-ASCII or NUL character");
      pos_ += digits + 1;
      return;
    }
    invalid(std::string("invalid escape \"\\") + c + "\"");
  }
  // After '[' and an optional '^', reads atoms until ']'. A '-' between two atoms makes a range. A
  // '-' just before ']' is rejected as lone, and "--" is rejected as class subtraction.
  void char_class() {
    ++pos_;  // "["
    if (peek() == '^') ++pos_;
    if (peek() == ']') unsupported("empty class");
    for (;;) {
      if (at_end()) invalid("unterminated class");
      if (peek() == ']') {
        ++pos_;
        return;
      }
      int lo = class_atom();
      if (peek() == '-' && peek(1) != ']') {
        if (peek(1) == '-') unsupported("class subtraction");
        ++pos_;
        int hi = class_atom();
        // \d, \w and the like stand for sets and return −1, so they cannot be range ends.
        if (lo < 0 || hi < 0) invalid("class escape in a range");
        if (lo > hi) invalid("range out of order in class");
      } else if (peek() == '-') {
        invalid("lone \"-\" in class");
      }
    }
  }
  // One class member: its character, or -1 for \d and the like.
  int class_atom() {
    char c = peek();
    if (c == '\\') {
      ++pos_;
      if (at_end()) invalid("trailing backslash");
      char e = peek();
      if (e == 'b') unsupported("backspace escape");
      if (e == 'B' || (e >= '1' && e <= '9') || e == 'k') invalid("invalid escape in class");
      if (std::string_view("&!#%,:;<=>@`~").find(e) != std::string_view::npos)
        unsupported("escaped class punctuator");
      std::size_t start = pos_;
      class_escape_common(true);
      if (std::string_view("dDsSwW").find(e) != std::string_view::npos) return -1;
      switch (e) {
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'v': return '\v';
        case 'x':
        // start is the escape letter, so the text between it and pos_ is exactly the hex digits
        // that class_escape_common accepted. For "\x41" the digits "41" give 65.
        case 'u': return std::stoi(std::string(re_.substr(start + 1, pos_ - start - 1)), nullptr, 16);
        default: return static_cast<unsigned char>(e);
      }
    }
    if (c == '[') unsupported("nested class");
    // Under the class rules being checked, these characters must be escaped, and doubled
    // punctuators such as "&&" are reserved.
    if (std::string_view("(){}/|-").find(c) != std::string_view::npos)
      invalid(std::string("unescaped \"") + c + "\" in class");
    if (std::string_view("&!#$%*+,.:;<=>?@^`~").find(c) != std::string_view::npos && peek(1) == c)
      invalid("reserved double punctuator in class");
    if (static_cast<unsigned char>(c) >= 0x80) unsupported("non-ASCII character");
    ++pos_;
    return static_cast<unsigned char>(c);
  }
};

// ----------------------------------------------------------- components

struct CompiledComponent {
  // parts is returned along with the component. compile_url_pattern keeps only component.
  UrlPatternComponent component;
  std::vector<UrlPatternPart> parts;
};

// Parses the pattern, builds the regular expression text and group names, and checks each custom
// regexp. It then finds a plain-text fast path, compiles two std::regex matchers and writes the
// pattern string again. Any failure throws PatternError.
CompiledComponent compile_component(std::string_view input, const Encoder& encode, const Options& options) {
  std::vector<UrlPatternPart> parts = parse_pattern_string(input, options, encode);
  UrlPatternComponent c;
  c.regexp_string = generate_regexp(parts, segment_wildcard_regexp(options));
  for (const auto& p : parts) {
    // Group names are stored in part order, which is the same order as the capturing groups from
    // generate_regexp.
    if (p.type == UrlPatternPartType::FixedText) continue;
    c.group_names.push_back(p.name);
    if (p.type == UrlPatternPartType::Regexp) {
      c.has_regexp_groups = true;
      // Only Regexp parts are checked. Wildcard parts are built here from known text.
      RegexpChecker(p.value).run();
    }
  }
  {
    std::string fixed;
    bool simple = true;
    for (std::size_t i = 0; i < parts.size() && simple; ++i) {
      const auto& p = parts[i];
      if (p.type == UrlPatternPartType::FixedText && p.modifier == UrlPatternModifier::None) {
        fixed += p.value;
      } else if (i + 1 == parts.size() && p.type == UrlPatternPartType::FullWildcard &&
                 p.modifier == UrlPatternModifier::None && p.suffix.empty()) {
        fixed += p.prefix;
        c.fixed_text_then_wildcard = true;
      } else {
        simple = false;
      }
    }
    // fixed_text stays empty unless the fast path applies. exec_component then skips the regular
    // expression entirely.
    if (simple) c.fixed_text = std::move(fixed);
  }
  c.ignore_case = options.ignore_case;
  const std::string std_wildcard =
      options.delimiter.empty() ? "[\\s\\S]+?" : segment_wildcard_regexp(options);
  // regexp_linear adds the library's polynomial flag, giving the linear-stack matcher described at
  // kBacktrackingLimit. regexp gets the default backtracking matcher.
  auto flags = std::regex::ECMAScript | std::regex_constants::__polynomial;
  auto dfs_flags = std::regex::ECMAScript;
  if (options.ignore_case) {
    flags |= std::regex::icase;
    dfs_flags |= std::regex::icase;
  }
  try {
    std::string text = generate_regexp(parts, std_wildcard);
    c.regexp = std::make_shared<const std::regex>(text, dfs_flags);
    c.regexp_linear = std::make_shared<const std::regex>(text, flags);
  } catch (const std::regex_error& e) {
    // A std::regex_error is reported with the regular expression text, not with the pattern
    // string.
    fail("invalid regular expression \"" + c.regexp_string + "\": " + e.what());
  }
  c.pattern_string = generate_pattern_string(parts, options);
  return {std::move(c), std::move(parts)};
}

// std::regex's backtracking matcher recurses once or more per input
// character; past this many bytes the linear-stack matcher is used, which
// gives the same yes/no answer (groups may then be chosen differently
// among equally valid ones).
constexpr std::size_t kBacktrackingLimit = 512;

// A match returns the input plus one entry per group, in group_names order. A mismatch returns
// nullopt.
std::optional<UrlPatternComponentResult> exec_component(const UrlPatternComponent& c, const std::string& input) {
  UrlPatternComponentResult result{input, {}};
  if (c.fixed_text) {
    const std::string& f = *c.fixed_text;
    // Pure fixed text must match the input's length exactly. Fixed text followed by a wildcard
    // only needs the input to be at least as long.
    if (input.size() < f.size() || (!c.fixed_text_then_wildcard && input.size() != f.size())) return std::nullopt;
    for (std::size_t i = 0; i < f.size(); ++i) {
      char a = input[i], b = f[i];
      if (c.ignore_case) {
        // With ignore_case, only ASCII letters are folded, and only in this fast path.
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      }
      if (a != b) return std::nullopt;
    }
    // The trailing wildcard is the only group, so it captures everything after the fixed text. For
    // "/static/" and the input "/static/a.css", group "0" is "a.css".
    if (c.fixed_text_then_wildcard) result.groups.emplace_back(c.group_names.at(0), input.substr(f.size()));
    return result;
  }
  std::smatch m;
  // Inputs up to 512 bytes use the backtracking matcher. Longer inputs use regexp_linear.
  const std::regex& re = input.size() <= kBacktrackingLimit ? *c.regexp : *c.regexp_linear;
  if (!std::regex_match(input, m, re)) return std::nullopt;
  for (std::size_t i = 1; i < m.size() && i - 1 < c.group_names.size(); ++i) {
    std::optional<std::string> value;
    // A group that took no part in the match is stored as nullopt, which is different from
    // matching an empty string.
    if (m[i].matched) value = m[i].str();
    result.groups.emplace_back(c.group_names[i - 1], std::move(value));
  }
  return result;
}

// The compiled protocol component is tested against each special scheme name. So "*" or "http{s}?"
// counts as special.
bool matches_special_scheme(const UrlPatternComponent& protocol) {
  for (const char* scheme : {"ftp", "file", "http", "https", "ws", "wss"})
    if (exec_component(protocol, scheme)) return true;
  return false;
}

// --------------------------------------------------- canonicalisation

Url dummy_url() {
  // A parsed special URL to serve as the base state for parse_url_with_override. The hostname,
  // pathname, search and hash canonicalizers start from it.
  Url u;
  u.scheme = "https";
  u.host = "dummy.invalid";
  u.path = {""};
  return u;
}

std::string canonicalize_protocol(std::string_view value) {
  if (value.empty()) return {};
  // Canonicalizes the text by parsing it as the scheme of a full URL and returning the scheme
  // parse_url gives back. Text that cannot be a scheme fails.
  auto parsed = parse_url(std::string(value) + "://dummy.invalid/");
  if (!parsed) fail("invalid protocol \"" + std::string(value) + "\"");
  return parsed->scheme;
}

std::string canonicalize_userinfo(std::string_view value) {
  if (value.empty()) return {};
  return percent_encode(value, PercentEncodeSet::Userinfo);
}

std::string canonicalize_hostname(std::string_view value, bool special) {
  // The encoders are called on pieces of text, so an empty piece returns at once without going
  // through the URL parser.
  if (value.empty()) return {};
  // The URL parser would stop at these and drop the rest; a host pattern
  // holding them is a mistake, not a shorter host.
  if (value.find_first_of("/?#\\") != std::string_view::npos)
    fail("invalid hostname \"" + std::string(value) + "\"");
  Url u = dummy_url();
  // For a non-special protocol, the host is parsed as it would be under an unknown scheme, not as
  // a special host.
  if (!special) {
    u.scheme = "dummy";
    u.host.reset();
  }
  if (!parse_url_with_override(value, u, UrlState::Hostname)) fail("invalid hostname \"" + std::string(value) + "\"");
  return u.host.value_or("");
}

// Accepts only hex digits, brackets and colons, and lowercases ASCII letters. For example,
// "[::ABCD]" becomes "[::abcd]".
std::string canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    bool hex = is_ascii_digit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') fail("invalid IPv6 hostname \"" + std::string(value) + "\"");
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::string canonicalize_port(std::string_view value, std::optional<std::string_view> protocol) {
  if (value.empty()) return {};
  Url u;
  u.scheme = protocol ? std::string(*protocol) : std::string();
  u.host = "dummy.invalid";
  // Non-digits are rejected before parsing, so the URL parser never stops early at one and drops
  // the rest.
  for (char c : value)
    if (!is_ascii_digit(static_cast<unsigned char>(c))) fail("invalid port \"" + std::string(value) + "\"");
  if (!parse_url_with_override(value, u, UrlState::Port)) fail("invalid port \"" + std::string(value) + "\"");
  // The result is empty if the parser left no port.
  return u.port ? std::to_string(*u.port) : std::string();
}

std::string canonicalize_pathname(std::string_view value) {
  if (value.empty()) return {};
  const bool leading_slash = value[0] == '/';
  // A relative piece such as "foo" gets "/-" in front so that it parses as the middle of a path.
  // The two added characters are then cut off: "/-foo" becomes "foo".
  std::string modified = leading_slash ? "" : "/-";
  modified += value;
  Url u = dummy_url();
  u.path.clear();
  if (!parse_url_with_override(modified, u, UrlState::PathStart)) fail("invalid pathname \"" + std::string(value) + "\"");
  std::string result = u.pathname();
  if (!leading_slash) result = result.size() >= 2 ? result.substr(2) : std::string();
  return result;
}

std::string canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return {};
  // Builds an opaque-path URL, so the value is canonicalized as opaque path text with no segment
  // handling.
  Url u;
  u.scheme = "dummy";
  u.opaque_path = true;
  u.path = {""};
  if (!parse_url_with_override(value, u, UrlState::OpaquePath)) fail("invalid pathname \"" + std::string(value) + "\"");
  return u.pathname();
}

std::string canonicalize_search(std::string_view value) {
  if (value.empty()) return {};
  Url u = dummy_url();
  u.query = "";
  if (!parse_url_with_override(value, u, UrlState::Query)) fail("invalid search \"" + std::string(value) + "\"");
  return u.query.value_or("");
}

std::string canonicalize_hash(std::string_view value) {
  if (value.empty()) return {};
  Url u = dummy_url();
  u.fragment = "";
  if (!parse_url_with_override(value, u, UrlState::Fragment)) fail("invalid hash \"" + std::string(value) + "\"");
  return u.fragment.value_or("");
}

// Besides a literal '[', this also accepts a '[' after a '{' or a backslash, since that is how a
// pattern can start a bracketed host.
bool hostname_is_ipv6(std::string_view h) {
  if (h.size() < 2) return false;
  return h[0] == '[' || ((h[0] == '{' || h[0] == '\\') && h[1] == '[');
}

// ------------------------------------------------- constructor strings

enum class State { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

// A state machine that splits a constructor string into its URL components. component_start is the
// token where the current component begins. token_increment is set to 0 after a rewind or state
// change so the current token is read again. group_depth hides separators inside braces, and
// ipv6_depth hides ':' inside brackets.
struct ConstructorParser {
  std::string_view input;
  std::vector<Token> tokens;
  UrlPatternInit result;
  std::size_t component_start = 0;
  std::size_t token_index = 0;
  std::size_t token_increment = 1;
  int group_depth = 0;
  int ipv6_depth = 0;
  bool protocol_special = false;
  State state = State::Init;

  std::optional<std::string>* field(State s) {
    switch (s) {
      case State::Protocol: return &result.protocol;
      case State::Username: return &result.username;
      case State::Password: return &result.password;
      case State::Hostname: return &result.hostname;
      case State::Port: return &result.port;
      case State::Pathname: return &result.pathname;
      case State::Search: return &result.search;
      case State::Hash: return &result.hash;
      default: return nullptr;
    }
  }
  // Indices past the end map to the last token, which is always End.
  const Token& safe_token(std::size_t i) const { return i < tokens.size() ? tokens[i] : tokens.back(); }
  // Matches a single-character token that is literal text or invalid text, so syntax tokens never
  // act as separators.
  bool non_special(std::size_t i, char value) const {
    const Token& t = safe_token(i);
    if (t.value.size() != 1 || t.value[0] != value) return false;
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar || t.type == TokenType::InvalidChar;
  }
  // A '?' starts the search when it is literal, or when it is a modifier token with nothing before
  // it to modify. In "/foo?x" it follows a Char and starts the search; in ":id?" it modifies the
  // name.
  bool is_search_prefix() const {
    if (non_special(token_index, '?')) return true;
    if (tokens[token_index].value != "?") return false;
    if (token_index == 0) return true;
    TokenType prev = safe_token(token_index - 1).type;
    return !(prev == TokenType::Name || prev == TokenType::Regexp || prev == TokenType::Close ||
             prev == TokenType::Asterisk);
  }
  bool is_hash_prefix() const { return non_special(token_index, '#'); }
  // Slices the raw input from the component's first token to the current token. Escapes and groups
  // are kept as written.
  std::string make_component_string() const {
    const Token& t = tokens[token_index];
    std::size_t start = safe_token(component_start).index;
    return std::string(input.substr(start, t.index - start));
  }
  void rewind() {
    token_index = component_start;
    token_increment = 0;
  }
  void rewind_and_set(State s) {
    rewind();
    state = s;
  }
  static bool in(State s, std::initializer_list<State> list) {
    for (State x : list)
      if (x == s) return true;
    return false;
  }
  // Stores the component just finished and sets skipped components to empty defaults. It then
  // jumps skip tokens, so the separator is left out of the next component. With skip 0, as for
  // '/', the separator begins the next component.
  void change_state(State next, std::size_t skip) {
    if (auto* f = field(state); f && state != State::Done) *f = make_component_string();
    if (state != State::Init && next != State::Done) {
      using S = State;
      if (in(state, {S::Protocol, S::Authority, S::Username, S::Password}) &&
          in(next, {S::Port, S::Pathname, S::Search, S::Hash}) && !result.hostname)
        result.hostname = "";
      if (in(state, {S::Protocol, S::Authority, S::Username, S::Password, S::Hostname, S::Port}) &&
          in(next, {S::Search, S::Hash}) && !result.pathname)
        result.pathname = protocol_special ? "/" : "";
      if (in(state, {S::Protocol, S::Authority, S::Username, S::Password, S::Hostname, S::Port, S::Pathname}) &&
          next == S::Hash && !result.search)
        result.search = "";
    }
    state = next;
    token_index += skip;
    component_start = token_index;
    token_increment = 0;
  }
  void compute_protocol_special() {
    // The protocol text may hold wildcards, so it is compiled and tested against the special
    // schemes instead of being compared as a string.
    CompiledComponent c = compile_component(make_component_string(), canonicalize_protocol, Options{});
    protocol_special = matches_special_scheme(c.component);
  }

  void run() {
    while (token_index < tokens.size()) {
      token_increment = 1;
      const Token& tok = tokens[token_index];
      // The input ended with no ':' found, so it is a relative pattern. Parsing rewinds to the
      // first token and starts a hash, search or pathname there.
      if (tok.type == TokenType::End) {
        if (state == State::Init) {
          rewind();
          if (is_hash_prefix()) change_state(State::Hash, 1);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else change_state(State::Pathname, 0);
          token_index += token_increment;
          continue;
        }
        if (state == State::Authority) {
          rewind_and_set(State::Hostname);
          token_index += token_increment;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      // Inside braces every token is skipped except '}'. A '}' closes the group and then passes
      // through the switch, where it matches no case.
      if (tok.type == TokenType::Open) {
        ++group_depth;
        token_index += token_increment;
        continue;
      }
      if (group_depth > 0) {
        if (tok.type == TokenType::Close) {
          --group_depth;
        } else {
          token_index += token_increment;
          continue;
        }
      }
      switch (state) {
        case State::Init:
          // The first literal ':' means there is a protocol. Rewinding lets the Protocol state
          // read from the start up to that ':'.
          if (non_special(token_index, ':')) rewind_and_set(State::Protocol);
          break;
        case State::Protocol:
          if (non_special(token_index, ':')) {
            compute_protocol_special();
            State next = State::Pathname;
            std::size_t skip = 1;
            // "//" after the ':' starts an authority, and all three tokens are skipped. A special
            // protocol without slashes, such as "https:host", still goes to the authority,
            // skipping only the ':'.
            if (non_special(token_index + 1, '/') && non_special(token_index + 2, '/')) {
              next = State::Authority;
              skip = 3;
            } else if (protocol_special) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          // An '@' means the authority held user info, so it is read again from the start as a
          // username.
          if (non_special(token_index, '@')) rewind_and_set(State::Username);
          else if (non_special(token_index, '/') || is_search_prefix() || is_hash_prefix())
            rewind_and_set(State::Hostname);
          break;
        case State::Username:
          if (non_special(token_index, ':')) change_state(State::Password, 1);
          else if (non_special(token_index, '@')) change_state(State::Hostname, 1);
          break;
        case State::Password:
          if (non_special(token_index, '@')) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          if (non_special(token_index, '[')) ++ipv6_depth;
          else if (non_special(token_index, ']')) --ipv6_depth;
          else if (non_special(token_index, ':') && ipv6_depth == 0) change_state(State::Port, 1);
          else if (non_special(token_index, '/')) change_state(State::Pathname, 0);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Port:
          if (non_special(token_index, '/')) change_state(State::Pathname, 0);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Pathname:
          if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Search:
          if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      token_index += token_increment;
    }
    // If a hostname was found, a missing port becomes "".
    if (result.hostname && !result.port) result.port = "";
  }
};

bool is_special_scheme_name(std::string_view s) { return is_special_scheme(s); }

// Besides a literal '/', a '/' after a backslash or a '{' also counts as the start of an absolute
// path.
bool is_absolute_pathname(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/') return true;
  if (p.size() < 2) return false;
  return (p[0] == '\\' || p[0] == '{') && p[1] == '/';
}

}  // namespace

Result<UrlPatternInit> parse_url_pattern_constructor_string(std::string_view input) {
  try {
    // The lenient tokenizer lets stray characters pass, since the parts get their strict check
    // later in compile_url_pattern. Non-ASCII group names still throw.
    ConstructorParser p{input, tokenize(input, Policy::Lenient), {}};
    p.run();
    return p.result;
  } catch (const PatternError& e) {
    return make_error(e.what());
  }
}

// First builds a full UrlPatternInit: it inherits from the base URL, resolves a relative pathname,
// strips separators and makes absent components "*". It then compiles the eight components in
// order.
Result<UrlPattern> compile_url_pattern(const UrlPatternInit& init, UrlPatternOptions options) {
  try {
    // Fill in from the base URL what the pattern leaves out.
    UrlPatternInit r;
    if (init.base_url) {
      auto base = parse_url(*init.base_url);
      if (!base) fail("invalid base URL \"" + *init.base_url + "\"");
      const bool has_p = init.protocol.has_value(), has_h = init.hostname.has_value(),
                 has_port = init.port.has_value(), has_path = init.pathname.has_value(),
                 has_s = init.search.has_value(), has_hash = init.hash.has_value();
      // Each component is taken from the base only if neither it nor any earlier one was given.
      // Username and password are never taken from the base.
      if (!has_p) r.protocol = escape_url_pattern_string(base->scheme);
      if (!has_p && !has_h) r.hostname = escape_url_pattern_string(base->host.value_or(""));
      if (!has_p && !has_h && !has_port) r.port = base->port ? std::to_string(*base->port) : "";
      if (!has_p && !has_h && !has_port && !has_path) r.pathname = escape_url_pattern_string(base->pathname());
      if (!has_p && !has_h && !has_port && !has_path && !has_s)
        r.search = escape_url_pattern_string(base->query.value_or(""));
      if (!has_p && !has_h && !has_port && !has_path && !has_s && !has_hash)
        r.hash = escape_url_pattern_string(base->fragment.value_or(""));
      // A relative pathname is joined to the base path's directory. With base path "/x/y" and
      // pathname "z", the result is "/x/z".
      if (has_path && !base->opaque_path && !is_absolute_pathname(*init.pathname)) {
        std::string base_path = escape_url_pattern_string(base->pathname());
        auto slash = base_path.rfind('/');
        if (slash != std::string::npos) r.pathname = base_path.substr(0, slash + 1) + *init.pathname;
        else r.pathname = init.pathname;
      } else if (has_path) {
        r.pathname = init.pathname;
      }
    } else {
      r.pathname = init.pathname;
    }
    if (init.protocol) {
      std::string v = *init.protocol;
      // A trailing ':' on the protocol is dropped, and so is a leading '?' or '#' on search and
      // hash.
      if (!v.empty() && v.back() == ':') v.pop_back();
      r.protocol = v;
    }
    if (init.username) r.username = init.username;
    if (init.password) r.password = init.password;
    if (init.hostname) r.hostname = init.hostname;
    if (init.port) r.port = init.port;
    if (init.search) r.search = init.search->starts_with('?') ? init.search->substr(1) : *init.search;
    if (init.hash) r.hash = init.hash->starts_with('#') ? init.hash->substr(1) : *init.hash;
    // Every component still missing matches anything.
    for (auto* f : {&r.protocol, &r.username, &r.password, &r.hostname, &r.port, &r.pathname, &r.search, &r.hash})
      if (!*f) *f = "*";
    // The default port of a special scheme becomes empty, so "https" with port "443" matches URLs
    // that omit the port.
    if (is_special_scheme_name(*r.protocol) && default_port(*r.protocol) &&
        *r.port == std::to_string(*default_port(*r.protocol)))
      r.port = "";

    // The protocol, username, password and port use plain, which is always case-sensitive. The
    // hostname uses delimiter "." and ignores options.ignore_case. The pathname uses "/" both as
    // delimiter and as prefix.
    Options plain;
    plain.ignore_case = false;
    Options hostname_opts{".", "", false};
    Options path_opts{"/", "/", options.ignore_case};
    Options other{"", "", options.ignore_case};

    UrlPattern pattern;
    // The parts are dropped here, and only the compiled component is stored.
    auto set = [&](UrlPatternComponentName n, CompiledComponent c) {
      pattern.components[static_cast<std::size_t>(n)] = std::move(c.component);
    };
    set(UrlPatternComponentName::Protocol, compile_component(*r.protocol, canonicalize_protocol, plain));
    // The protocol has to be compiled first, because its specialness picks the hostname encoder
    // and the pathname encoder and options.
    const bool special = matches_special_scheme(pattern[UrlPatternComponentName::Protocol]);
    set(UrlPatternComponentName::Username, compile_component(*r.username, canonicalize_userinfo, plain));
    set(UrlPatternComponentName::Password, compile_component(*r.password, canonicalize_userinfo, plain));
    if (hostname_is_ipv6(*r.hostname))
      set(UrlPatternComponentName::Hostname, compile_component(*r.hostname, canonicalize_ipv6_hostname, hostname_opts));
    else
      set(UrlPatternComponentName::Hostname,
          compile_component(*r.hostname, [special](std::string_view v) { return canonicalize_hostname(v, special); },
                            hostname_opts));
    set(UrlPatternComponentName::Port,
        compile_component(*r.port, [](std::string_view v) { return canonicalize_port(v, std::nullopt); }, plain));
    if (special)
      set(UrlPatternComponentName::Pathname, compile_component(*r.pathname, canonicalize_pathname, path_opts));
    else
      set(UrlPatternComponentName::Pathname, compile_component(*r.pathname, canonicalize_opaque_pathname, other));
    set(UrlPatternComponentName::Search, compile_component(*r.search, canonicalize_search, other));
    set(UrlPatternComponentName::Hash, compile_component(*r.hash, canonicalize_hash, other));
    return pattern;
  } catch (const PatternError& e) {
    return make_error(e.what());
  }
}

Result<UrlPattern> compile_url_pattern(std::string_view pattern, std::optional<std::string_view> base_url,
                                       UrlPatternOptions options) {
  auto init = parse_url_pattern_constructor_string(pattern);
  if (!init) return init.error();
  // A pattern with no protocol and no base URL is refused before compiling.
  if (!base_url && !init->protocol)
    return make_error("invalid pattern \"" + std::string(pattern) + "\": a relative pattern needs a base URL");
  if (base_url) init->base_url = std::string(*base_url);
  return compile_url_pattern(*init, options);
}

std::optional<UrlPatternResult> UrlPattern::match(const Url& url) const {
  // The order of these values must follow the component index order used in components.
  const std::array<std::string, 8> values = {
      url.scheme, url.username, url.password, url.host.value_or(""), url.port ? std::to_string(*url.port) : "",
      url.pathname(), url.query.value_or(""), url.fragment.value_or("")};
  UrlPatternResult result;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // Every component has to match, and the first mismatch ends the match.
    auto r = exec_component(components[i], values[i]);
    if (!r) return std::nullopt;
    result.components[i] = std::move(*r);
  }
  return result;
}

std::optional<UrlPatternResult> UrlPattern::match(std::string_view input, std::optional<std::string_view> base) const {
  std::optional<Url> base_url;
  if (base) {
    base_url = parse_url(*base);
    // A base URL that does not parse gives no match, not an error.
    if (!base_url) return std::nullopt;
  }
  auto url = parse_url(input, base_url ? &*base_url : nullptr);
  if (!url) return std::nullopt;
  auto result = match(*url);
  if (result) {
    // Only a successful match records the input strings.
    result->inputs.emplace_back(input);
    if (base) result->inputs.emplace_back(*base);
  }
  return result;
}

bool UrlPattern::test(const Url& url) const { return match(url).has_value(); }

bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base) const {
  return match(input, base).has_value();
}

}  // namespace tvk
