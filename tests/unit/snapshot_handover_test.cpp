// Who may take a restore's text or put a snapshot through the web process:
// the view reads the frame the web process names, and decides by the
// command channel's own permission check on the origin that frame's
// document has; a put's memory is checked before it is read.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/permissions.h"
#include "platform/command_args.h"
#include "platform/permissions.h"
#include "platform/snapshot_handover.h"

namespace tvk {
namespace {

using platform::SnapshotCaller;

// A 32-character nonce used wherever the nonce limit is not the point of a case.
constexpr char kNonce[] = "0123456789abcdef0123456789abcdef";
// The "{}" is left in on purpose: the loop puts each command's name there before comparing.
const std::string kAcl = "Command {} not allowed by ACL";

// The authority is built once for the site origin and reused across calls. A request with no
// derivable origin is checked as "null", then the command, window label and app origin decide. The
// result is nullopt when allowed, otherwise the refusal text.
std::optional<std::string> decide(const char* command, const SnapshotCaller& r, const std::string& window) {
  static const auto authority = config::build_permission_authority("https://localhost:8443");
  const auto origin = platform::snapshot_caller_origin(r).value_or("null");
  return platform::check_caller_origin(authority, command, window, origin, "tvk-app://localhost");
}

// Only two cases pass: the site's top document in "main", and a site blob. Path, query and
// fragment do not matter, but another port, plain http, the app scheme, srcdoc, data, an empty
// URI, a subframe or another window are refused.
TEST(SnapshotHandover, OnlyTheSiteTopDocumentOfTheMainWindowPasses) {
  struct Case {
    const char* what;
    SnapshotCaller request;
    const char* window;
    std::optional<std::string> refusal;
  };
  // big alone is kMaxSnapshotFrameUri characters, so with the site prefix the URI is past the
  // limit.
  const std::string big(platform::kMaxSnapshotFrameUri, 'a');
  const Case cases[] = {
      {"the site's top page", {kNonce, "https://localhost:8443/mypage?x=1#y", true}, "main", std::nullopt},
      {"the site's top page, another window", {kNonce, "https://localhost:8443/", true}, "preview", kAcl},
      {"a frame of the site itself", {kNonce, "https://localhost:8443/frame", false}, "main", kAcl},
      {"a foreign frame", {kNonce, "https://localhost:8444/frame", false}, "main", kAcl},
      {"a foreign top page", {kNonce, "https://localhost:8444/", true}, "main", kAcl},
      {"the site over http", {kNonce, "http://localhost:8443/", true}, "main", kAcl},
      {"the offline page", {kNonce, "tvk-app://localhost/offline.html", true}, "main", kAcl},
      {"a srcdoc document", {kNonce, "about:srcdoc", true}, "main", kAcl},
      {"a data document", {kNonce, "data:text/html,x", true}, "main", kAcl},
      {"no URI at all", {kNonce, "", true}, "main", kAcl},
      {"a blob of the site", {kNonce, "blob:https://localhost:8443/0b5c3c4e", true}, "main", std::nullopt},
      {"a URI past the limit", {kNonce, "https://localhost:8443/" + big, true}, "main", kAcl},
      {"a nonce past the limit", {std::string(platform::kMaxSnapshotNonce + 1, 'f'), "https://localhost:8443/", true}, "main",
       kAcl},
  };
  // Each case runs for both the take and the put command, so the two must share one caller rule.
  for (const char* command : {platform::kSnapshotTakeCommand, platform::kSnapshotPutCommand})
    for (const auto& c : cases) {
      auto expected = c.refusal;
      // For example, "Command {} not allowed by ACL" becomes "Command snapshot_take not allowed by
      // ACL" on the take pass.
      if (expected) expected->replace(expected->find("{}"), 2, command);
      EXPECT_EQ(decide(command, c.request, c.window), expected) << command << ": " << c.what;
    }
}

// Nonces that look like JSON syntax, hold a backslash and newline, are non-ASCII or are empty must
// read back unchanged. A quote-and-brace nonce therefore cannot add a second "nonce" key.
TEST(SnapshotHandover, TheTakesNonceReachesTheHandlerAsSent) {
  for (const std::string nonce : {std::string(kNonce), std::string("\"},\"nonce\":\"x"), std::string("ひら\\\n"), std::string()}) {
    platform::CommandArgs args(platform::kSnapshotTakeCommand, platform::snapshot_take_args(nonce));
    auto read = args.required_string("nonce");
    ASSERT_TRUE(read) << nonce;
    EXPECT_EQ(*read, nonce);
  }
}

// The role is "pre" plus the text, so nonce and role differ in every case and cannot be mixed up
// unnoticed.
TEST(SnapshotHandover, ThePutsArgumentsReachTheHandlerAsSent) {
  for (const std::string text : {std::string(kNonce), std::string("\"},\"role\":\"x"), std::string("ひら\\\n"), std::string()}) {
    platform::CommandArgs args(platform::kSnapshotPutCommand, platform::snapshot_put_args(text, "pre" + text));
    auto nonce = args.required_string("nonce");
    auto role = args.required_string("role");
    ASSERT_TRUE(nonce && role) << text;
    EXPECT_EQ(*nonce, text);
    EXPECT_EQ(*role, "pre" + text);
    // The put carries only nonce and role as arguments; reading "body" must fail.
    EXPECT_FALSE(args.required_string("body")) << "the text goes beside the arguments";
  }
}

// snapshot_put_refusal takes the memory's seals and byte size, each -1 when they could not be
// read. All four seals must be present, and the size must equal the announced one exactly.
TEST(SnapshotHandover, APutsMemoryIsReadOnlySealedAndAsAnnounced) {
  // Dropping any one of these, such as F_SEAL_WRITE or F_SEAL_SHRINK, is refused as unsealed.
  constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  const std::string kUnsealed = "command snapshot_put: the text's memory is not sealed";
  const std::string kOtherSize = "command snapshot_put: the text's memory is not what was announced";
  struct Case {
    const char* what;
    std::string role;
    uint64_t announced;
    int seals;
    int64_t size;
    std::optional<std::string> refusal;
  };
  // The cap is inclusive: an announced size equal to it passes, while one byte more is refused
  // with its own message even though the seals and size are right.
  const uint64_t cap = platform::kMaxCommandBodyHint;
  const Case cases[] = {
      {"sealed, as announced", "target", 1234, kSealed, 1234, std::nullopt},
      {"empty", "pre", 0, kSealed, 0, std::nullopt},
      {"at the channel's cap", "target", cap, kSealed, static_cast<int64_t>(cap), std::nullopt},
      {"past the channel's cap", "target", cap + 1, kSealed, static_cast<int64_t>(cap + 1),
       "command snapshot_put: the text is larger than the channel takes"},
      {"not sealed at all", "target", 10, 0, 10, kUnsealed},
      {"still writable", "target", 10, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, 10, kUnsealed},
      {"still able to shrink", "target", 10, F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL, 10, kUnsealed},
      {"seals unreadable", "target", 10, -1, 10, kUnsealed},
      {"smaller than announced", "target", 10, kSealed, 9, kOtherSize},
      {"larger than announced", "target", 10, kSealed, 11, kOtherSize},
      {"size unreadable", "target", 10, kSealed, -1, kOtherSize},
      {"a role past the limit", std::string(platform::kMaxSnapshotRole + 1, 'r'), 10, kSealed, 10,
       "command snapshot_put: the role is too long"},
  };
  for (const auto& c : cases) {
    // The caller part is fixed and valid, so only the role, announced size, seals and size vary
    // between cases.
    platform::SnapshotPutRequest request{{kNonce, "https://localhost:8443/", true}, c.role, c.announced};
    EXPECT_EQ(platform::snapshot_put_refusal(request, c.seals, c.size), c.refusal) << c.what;
  }
}

}  // namespace
}  // namespace tvk
