/*
 * Checks that parse_shortcut turns chord text into a modifier mask and a key name, that
 * shortcut_accelerator writes that result back with bracketed modifiers and lower-case or named
 * keys, and that bad texts are refused with a message containing a given phrase.
 */
#include "platform/shortcut.h"

#include <gtest/gtest.h>

using namespace tvk::platform;

// The table expects CmdOrCtrl in any case to set the control bit, spaces around '+' to be dropped,
// KeyA and Digit1 to shrink to their character, and the second '+' of "Ctrl++" to be read as the
// key Plus.
TEST(Shortcut, ParsesChords) {
  struct Case {
    const char* text;
    uint32_t mods;
    const char* key;
    const char* accel;
  } cases[] = {
      {"CmdOrCtrl+Shift+Y", kModControl | kModShift, "Y", "<Control><Shift>y"},
      {"commandorcontrol+alt+k", kModControl | kModAlt, "K", "<Control><Alt>k"},
      {"Super+F12", kModSuper, "F12", "<Super>F12"},
      {"Ctrl + Space", kModControl, "Space", "<Control>space"},
      {"Shift+KeyA", kModShift, "A", "<Shift>a"},
      {"Alt+Digit1", kModAlt, "1", "<Alt>1"},
      {"Ctrl++", kModControl, "Plus", "<Control>plus"},
      {"Ctrl+/", kModControl, "Slash", "<Control>slash"},
      {"F5", 0, "F5", "F5"},
      {"Control+PageDown", kModControl, "PageDown", "<Control>Page_Down"},
  };
  for (const auto& c : cases) {
    auto r = parse_shortcut(c.text);
    // ASSERT ends the whole test at the first refused case, so the r-> reads below never touch a
    // failed result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    EXPECT_EQ(r->modifiers, c.mods) << c.text;
    EXPECT_EQ(r->key, c.key) << c.text;
    EXPECT_EQ(shortcut_accelerator(*r), c.accel) << c.text;
  }
}

// Messages are matched by substring, so they may carry more text. "Ctrl++Y" counts as an empty
// part, unlike "Ctrl++", which parses.
TEST(Shortcut, RefusesBadTextsWithReadableErrors) {
  struct Case {
    const char* text;
    const char* needle;
  } cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"CmdOrCtrl+Shift", "no key"},
      {"Ctrl+Y+U", "more than one key"},
      {"Ctrl+Hyper+Y", "`Hyper` is not a key or modifier"},
      {"Y+Ctrl", "after the key"},
      {"Ctrl+", "empty part"},
      {"Ctrl++Y", "empty part"},
      {"F0", "is not a key"},
      {"F25", "is not a key"},
      {"Shift+é", "is not a key"},
  };
  for (const auto& c : cases) {
    auto r = parse_shortcut(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.message().find(c.needle), std::string::npos) << c.text << " -> " << r.message();
  }
}
