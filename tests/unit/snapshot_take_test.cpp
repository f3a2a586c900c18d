// Who may take a restore's text through the web process: the view reads the
// frame the web process names, and decides by the command channel's own
// permission check on the origin that frame's document has.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/permissions.h"
#include "platform/command_args.h"
#include "platform/permissions.h"
#include "platform/snapshot_take.h"

namespace tvk {
namespace {

using platform::SnapshotTakeRequest;

// A 32-character nonce used wherever the nonce limit is not the point of a case.
constexpr char kNonce[] = "0123456789abcdef0123456789abcdef";
// The refusal every non-passing caller must get, with the take command already named.
const std::string kAcl = "Command snapshot_take not allowed by ACL";

// The authority is built once and shared across calls. A request with no derivable origin is
// checked as "null"; the window defaults to "main".
std::optional<std::string> decide(const SnapshotTakeRequest& r, const std::string& window = "main") {
  static const auto authority = config::build_permission_authority("https://localhost:8443");
  const auto origin = platform::snapshot_take_caller_origin(r).value_or("null");
  return platform::check_caller_origin(authority, platform::kSnapshotTakeCommand, window, origin, "tvk-app://localhost");
}

// Only the site's top document in "main" and a site blob pass. Other ports, schemes, srcdoc, data,
// empty URIs, subframes, other windows and over-long fields get the ACL refusal.
TEST(SnapshotTakeCaller, OnlyTheSiteTopDocumentOfTheMainWindowPasses) {
  struct Case {
    const char* what;
    SnapshotTakeRequest request;
    const char* window;
    std::optional<std::string> refusal;
  };
  // big alone is kMaxTakeFrameUri characters, so with the site prefix the URI is past the limit.
  const std::string big(platform::kMaxTakeFrameUri, 'a');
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
      {"a nonce past the limit", {std::string(platform::kMaxTakeNonce + 1, 'f'), "https://localhost:8443/", true}, "main",
       kAcl},
  };
  // A nullopt refusal means the case must be allowed; any text must match the refusal exactly.
  for (const auto& c : cases) EXPECT_EQ(decide(c.request, c.window), c.refusal) << c.what;
}

// Nonces shaped like JSON syntax, with escapes, non-ASCII or nothing at all must read back
// exactly, so none can add a second "nonce" key.
TEST(SnapshotTakeCaller, TheNonceReachesTheHandlerAsSent) {
  for (const std::string nonce : {std::string(kNonce), std::string("\"},\"nonce\":\"x"), std::string("ひら\\\n"), std::string()}) {
    platform::CommandArgs args(platform::kSnapshotTakeCommand, platform::snapshot_take_args(nonce));
    auto read = args.required_string("nonce");
    ASSERT_TRUE(read) << nonce;
    EXPECT_EQ(*read, nonce);
  }
}

}  // namespace
}  // namespace tvk
