/*
 * Tests for the login-callback queue's file form and its upkeep. auth_queue_json_text writes a
 * compact object; parse_auth_queue reads that form and an array form and refuses anything
 * malformed; is_consistent_stored_callback decides which stored entries survive a load;
 * prune_auth_queue drops entries by age. load_auth_queue reads without touching the file, and
 * startup_auth_queue_upkeep then prunes and writes. write_auth_queue goes through a temporary
 * auth-callbacks.tmp beside the file, so the file is replaced rather than edited in place. The
 * command tests drive get_auth_callbacks and ack_auth_callback through invoke_handler and the
 * window guard.
 */
#include "lib/auth_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/auth_intake.h"
#include "lib/commands.h"
#include "lib/time_and_tokens.h"
#include "login_fixture.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TraceLine;
using testing::write_file;

// A code URL for "abc". Paired with another code's id, it makes an entry that does not agree with
// intake.
const std::string kCodeUrl = "com.talvenkoquiz.desktop://auth-callback?code=abc";
// The exact bytes of an empty queue: compact, with pending before acknowledged. Files are compared
// with it byte for byte.
const std::string kEmptyFile = R"({"pending":[],"acknowledged":[]})";

// Builds an entry the way intake does for a code: the id is the lowercase SHA-256 hex of the code,
// and the url is the callback prefix plus ?code=.
AuthCallback code_entry(const std::string& code, uint64_t at) {
  return {sha256_lower_hex(code), "com.talvenkoquiz.desktop://auth-callback?code=" + code, at};
}

TEST(AuthQueueFile, CompactObjectInFieldOrder) {
  // The url holds a quote, a backslash and a newline so that their escapes are checked.
  // Acknowledged pairs are written as two-element arrays.
  AuthQueue q{{{std::string(64, 'a'), "u\"\\\n", 5}}, {{"b", 7}}};
  EXPECT_EQ(auth_queue_json_text(q),
            "{\"pending\":[{\"id\":\"" + std::string(64, 'a') +
                "\",\"url\":\"u\\\"\\\\\\n\",\"created_at\":5}],\"acknowledged\":[[\"b\",7]]}");
  // The written text must parse back to an equal queue.
  EXPECT_EQ(parse_auth_queue(auth_queue_json_text(q)), q);
}

TEST(AuthQueueFile, AcceptedAndRefusedForms) {
  // Every accepted form must parse to this one queue.
  const AuthQueue one{{{"i", "u", 1}}, {{"a", 2}}};
  // The accepted rows show that member order, unknown members and surrounding whitespace do not
  // matter. The refused rows cover missing or repeated members, wrong array lengths, a time that
  // is negative, fractional or above 2^64-1, a non-string id, trailing text, truncation, a
  // byte-order mark and bad or over-long UTF-8.
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<AuthQueue> expected;
  } cases[] = {
      {"object", R"({"pending":[{"id":"i","url":"u","created_at":1}],"acknowledged":[["a",2]]})", one},
      {"arrays", R"([[["i","u",1]],[["a",2]]])", one},
      {"whitespace and extra members",
       " {\"x\":[1,{}],\"acknowledged\":[[\"a\",2]],\"pending\":[{\"url\":\"u\",\"more\":null,\"id\":\"i\",\"created_at\":1}]}\n\t",
       one},
      {"missing pending", R"({"acknowledged":[]})", std::nullopt},
      {"duplicate pending", R"({"pending":[],"pending":[],"acknowledged":[]})", std::nullopt},
      {"duplicate member of an entry", R"({"pending":[{"id":"i","id":"i","url":"u","created_at":1}],"acknowledged":[]})",
       std::nullopt},
      {"missing created_at", R"({"pending":[{"id":"i","url":"u"}],"acknowledged":[]})", std::nullopt},
      {"entry of four", R"({"pending":[["i","u",1,2]],"acknowledged":[]})", std::nullopt},
      {"pair of three", R"({"pending":[],"acknowledged":[["a",2,3]]})", std::nullopt},
      {"three lists", R"([[],[],[]])", std::nullopt},
      {"negative time", R"({"pending":[],"acknowledged":[["a",-2]]})", std::nullopt},
      {"fractional time", R"({"pending":[{"id":"i","url":"u","created_at":1.5}],"acknowledged":[]})", std::nullopt},
      {"time past 64 bits", R"({"pending":[],"acknowledged":[["a",18446744073709551616]]})", std::nullopt},
      {"id as number", R"({"pending":[],"acknowledged":[[1,2]]})", std::nullopt},
      {"second object after it", R"({"pending":[],"acknowledged":[]}{})", std::nullopt},
      {"truncated", R"({"pending":[],"acknow)", std::nullopt},
      {"byte-order mark", "\xef\xbb\xbf" + kEmptyFile, std::nullopt},
      {"not UTF-8", "{\"pending\":[],\"acknowledged\":[[\"\xff\",2]]}", std::nullopt},
      {"over-long UTF-8", "{\"pending\":[],\"acknowledged\":[[\"\xc0\xaf\",2]]}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // A refused input gives nullopt, never a partial queue.
  for (const auto& c : cases) EXPECT_EQ(parse_auth_queue(c.bytes), c.expected) << c.name;
}

// An entry is kept only if intake could have made it. A code url needs the code's own hash as its
// id. An error url must be in the stored form with a lower-case value; it then takes any 64 hex
// digits, upper-case included. Anything else is dropped: 63 digits, a non-hex 'g', a trailing
// slash, a code with state, or text that does not parse.
TEST(AuthQueueFile, StoredEntriesMustAgreeWithIntake) {
  const std::string upper_id(64, 'A');
  struct Case {
    AuthCallback entry;
    bool kept;
  } cases[] = {
      {code_entry("abc", 1), true},
      {{sha256_lower_hex("abd"), kCodeUrl, 1}, false},                                // id of another code
      {{std::string(64, 'f'), "com.talvenkoquiz.desktop://auth-callback?error=access_denied", 1}, true},
      {{upper_id, "com.talvenkoquiz.desktop://auth-callback?error=access_denied", 1}, true},
      {{std::string(63, 'f'), "com.talvenkoquiz.desktop://auth-callback?error=access_denied", 1}, false},
      {{std::string(63, 'f') + "g", "com.talvenkoquiz.desktop://auth-callback?error=x", 1}, false},
      // An error callback not in the exact stored form.
      {{std::string(64, 'f'), "com.talvenkoquiz.desktop://auth-callback?error=Access_Denied", 1}, false},
      {{std::string(64, 'f'), "com.talvenkoquiz.desktop://auth-callback/?error=x", 1}, false},
      {{std::string(64, 'f'), "com.talvenkoquiz.desktop://auth-callback?code=a&state=b", 1}, false},
      {{std::string(64, 'f'), "not a url", 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_consistent_stored_callback(c.entry), c.kept) << c.entry.url;
}

TEST(AuthQueuePruning, AgeLimitAndFutureStamps) {
  const uint64_t now = 10'000'000;
  // The age limit is 600000 ms. An entry exactly that old ("a") stays and one a millisecond older
  // ("b") goes. A stamp after now ("c") also goes, and one at now ("d") stays. The same rules
  // apply to both lists, and order is kept.
  AuthQueue q{{code_entry("a", now - 600000), code_entry("b", now - 600001), code_entry("c", now + 1),
               code_entry("d", now)},
              {{"x", now - 600000}, {"y", now - 600001}, {"z", now + 1}}};
  prune_auth_queue(q, now);
  ASSERT_EQ(q.pending.size(), 2u);
  EXPECT_EQ(q.pending[0].url, code_entry("a", 0).url);
  EXPECT_EQ(q.pending[1].url, code_entry("d", 0).url);
  EXPECT_EQ(q.acknowledged, (std::vector<AcknowledgedId>{{"x", now - 600000}}));
}

class AuthQueueLoad : public testing::LoginTest {};

TEST_F(AuthQueueLoad, RefusedFilesBecomeAnEmptyQueueAndAreRewritten) {
  const uint64_t now = now_ms();
  for (const std::string& bytes : {std::string("{\"pending\":[]"), "\xef\xbb\xbf" + kEmptyFile,
                                  std::string("{\"pending\":[],\"acknowledged\":[]} x")}) {
    write_file(queue_file(), bytes);
    AuthQueue q = load_auth_queue(queue_file());
    // A refused file loads as an empty queue. Upkeep then overwrites it with the empty text, and
    // this counts as a normal write, so nothing is printed.
    EXPECT_EQ(q, AuthQueue{});
    EXPECT_EQ(read_file(queue_file()), bytes);  // reading leaves the file
    testing::StderrCapture err;
    startup_auth_queue_upkeep(queue_file(), q, now);
    EXPECT_EQ(read_file(queue_file()), kEmptyFile);
    EXPECT_EQ(err.text(), "");
  }
}

TEST_F(AuthQueueLoad, FiltersPrunesAndKeepsMoreThanSixteen) {
  const uint64_t now = now_ms();
  AuthQueue stored;
  // Twenty entries exceed intake's limit of sixteen. Loading keeps them all, because the limit
  // applies only to new callbacks.
  for (int i = 0; i < 20; ++i) stored.pending.push_back(code_entry("c" + std::to_string(i), now - 1000));
  // The id is another code's hash, so loading drops this entry. That takes the count from 22 to
  // 21.
  stored.pending.push_back({sha256_lower_hex("other"), kCodeUrl, now});  // inconsistent
  stored.pending.push_back(code_entry("old", now - 700000));
  // "gone" is older than 600000 ms, so upkeep removes it; "kept" stays.
  stored.acknowledged = {{"gone", now - 700000}, {"kept", now - 10}};
  write_file(queue_file(), auth_queue_json_text(stored));
  AuthQueue q = load_auth_queue(queue_file());
  EXPECT_EQ(q.pending.size(), 21u);  // the old one goes at the upkeep, not at the read
  startup_auth_queue_upkeep(queue_file(), q, now);
  EXPECT_EQ(q.pending.size(), 20u);
  EXPECT_EQ(q.acknowledged, (std::vector<AcknowledgedId>{{"kept", now - 10}}));
  EXPECT_EQ(parse_auth_queue(read_file(queue_file())), q);
}

TEST_F(AuthQueueLoad, WriteFailuresLeaveTheOldFileAndNoTemporary) {
  write_file(queue_file(), "old");
  fs::create_directories(dir.path / "config" / "auth-callbacks.tmp" / "x");  // the temporary cannot be made
  // The write reports failure, and the old bytes are still in place.
  EXPECT_FALSE(write_auth_queue(queue_file(), {}));
  EXPECT_EQ(read_file(queue_file()), "old");
  fs::remove_all(dir.path / "config" / "auth-callbacks.tmp");

  // With no path the write fails with the same message. Upkeep prints it once with the [tvk]
  // prefix.
  auto absent = write_auth_queue(std::nullopt, {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.message(), "ログインの戻りを保存できませんでした");
  AuthQueue q;
  testing::StderrCapture err;
  startup_auth_queue_upkeep(std::nullopt, q, 1);
  EXPECT_EQ(err.text(), "[tvk] ログインの戻りを保存できませんでした\n");
}

TEST_F(AuthQueueLoad, TemporaryFileGetsMode0600) {
  // A leftover temporary with mode 0644 does not carry its mode over: the queue file ends with
  // mode 0600.
  write_file(dir.path / "config" / "auth-callbacks.tmp", "left over");
  fs::permissions(dir.path / "config" / "auth-callbacks.tmp", fs::perms(0644));
  ASSERT_TRUE(write_auth_queue(queue_file(), {}));
  EXPECT_EQ(fs::status(queue_file()).permissions() & fs::perms::all, fs::perms(0600));
}

// The two page commands through the dispatcher, with the guard.
class AuthQueueCommands : public testing::LoginTest {
 protected:
  // Sends a command from a window, main by default. It expects the handler to take the call and
  // reply exactly once. Otherwise it returns an empty failed answer, so later checks fail instead
  // of indexing an empty list.
  testing::FakeResponder::Answer call(const std::string& command, const std::string& args,
                                      std::shared_ptr<platform::Window> window = nullptr) {
    auto c = testing::make_call(command, args, window ? window : main);
    EXPECT_TRUE(invoke_handler(app, c.call));
    auto answers = c.responder->answers();
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? testing::FakeResponder::Answer{false, "", nullptr} : answers[0];
  }
  // Makes the queue's folder unusable: its place is taken by a file.
  void break_folder() {
    fs::remove_all(dir.path / "config");
    // A plain file named config blocks every path below it, including the temporary.
    write_file(dir.path / "config", "");
  }
  void mend_folder() { fs::remove(dir.path / "config"); }
};

TEST_F(AuthQueueCommands, GuardComesFirst) {
  auto preview = app.add_window("preview-1", testing::site("/"));
  // All three commands get the guard's reply from a preview window. No queue file appears, so the
  // guard runs before get_auth_callbacks can write.
  for (auto [cmd, args] : {std::pair{"get_auth_callbacks", "{}"}, std::pair{"ack_auth_callback", "{\"id\":\"a\"}"},
                           std::pair{"open_auth", "{\"url\":\"x\"}"}})
    EXPECT_EQ(call(cmd, args, preview).json, "\"この画面では殻の機能を使えません\"") << cmd;
  EXPECT_FALSE(fs::exists(queue_file()));
}

TEST_F(AuthQueueCommands, GetRepliesThePendingListAndWrites) {
  auto empty = call("get_auth_callbacks", "{}");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, "[]");
  // Even an empty queue is written on get.
  EXPECT_EQ(read_file(queue_file()), kEmptyFile);

  const uint64_t now = now_ms();
  *state->auth_queue.lock() = {{code_entry("a", now - 700000), code_entry("b", now - 5)}, {}};
  auto listed = call("get_auth_callbacks", "{}");
  EXPECT_EQ(listed.json, "[" + to_json_text_of(code_entry("b", now - 5)) + "]");

  // A failed write replies the error; the pruning stays.
  *state->auth_queue.lock() = {{code_entry("a", now - 700000), code_entry("b", now - 5)}, {}};
  break_folder();
  auto failed = call("get_auth_callbacks", "{}");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, "\"ログインの戻りを保存できませんでした\"");
  // The reply reports the failed write, but the pruning already done in memory is not undone.
  EXPECT_EQ(state->auth_queue.copy().pending, (std::vector<AuthCallback>{code_entry("b", now - 5)}));
}

TEST_F(AuthQueueCommands, AckMovesTheIdAndTracesTheOutcomeWord) {
  const uint64_t now = now_ms();
  *state->auth_queue.lock() = {{code_entry("a", now - 5), code_entry("b", now - 4)}, {}};
  const std::string id = sha256_lower_hex("a");

  break_folder();
  // The write fails before anything moves. The queue keeps both entries, and no trace file
  // appears.
  auto failed = call("ack_auth_callback", R"({"id":")" + id + R"(","outcome":"ok"})");
  EXPECT_EQ(failed.json, "\"ログインの戻りを保存できませんでした\"");
  EXPECT_EQ(state->auth_queue.copy().pending.size(), 2u);  // nothing moved
  mend_folder();
  EXPECT_FALSE(fs::exists(trace_file()));

  struct Case {
    std::string args;
    std::string detail;
  } cases[] = {
      {R"({"id":")" + id + R"(","outcome":"ok"})", "ok"},
      {R"({"id":"not-pending","outcome":"failed"})", "failed"},
      {R"({"id":"x","outcome":"OK"})", "unknown"},
      {R"({"id":"x","outcome":null})", "unknown"},
      {R"({"id":"x"})", "unknown"},
  };
  for (const auto& c : cases) {
    auto a = call("ack_auth_callback", c.args);
    EXPECT_TRUE(a.ok) << c.args;
    EXPECT_EQ(a.json, "null");
    ASSERT_FALSE(trace().empty());
    EXPECT_EQ(trace().back(), (TraceLine{"page_exchange", "page", c.detail})) << c.args;
  }
  AuthQueue q = state->auth_queue.copy();
  ASSERT_EQ(q.pending, (std::vector<AuthCallback>{code_entry("b", now - 4)}));
  ASSERT_EQ(q.acknowledged.size(), 1u);
  EXPECT_EQ(q.acknowledged[0].first, id);
  // The acknowledged stamp is the time of the ack, not the entry's created_at.
  EXPECT_GE(q.acknowledged[0].second, now);
  EXPECT_EQ(parse_auth_queue(read_file(queue_file())), q);
}

// The file is rewritten only when the pruned queue's text is not what it
// holds; a failed write is tried again at the next pass.
TEST_F(AuthQueueCommands, UpkeepWritesOnlyWhatChanged) {
  const uint64_t now = now_ms();
  // Each write replaces the file by a new one: a new inode.
  auto file_id = [&] {
    // st_ino is compared across calls: a new number means the file was replaced.
    struct stat st {};
    EXPECT_EQ(::stat(queue_file().c_str(), &st), 0);
    return st.st_ino;
  };
  const std::string acked = R"({"pending":[],"acknowledged":[["x",)" + std::to_string(now - 1) + "]]}";
  *state->auth_queue.lock() = {{code_entry("a", now - 700000)}, {{"x", now - 1}}};
  // Entry "a" is older than the limit, so pruning changes the queue and the file is written.
  auth_queue_upkeep(app);  // prunes: writes
  EXPECT_EQ(read_file(queue_file()), acked);
  const auto first = file_id();

  testing::StderrCapture quiet;
  auth_queue_upkeep(app);  // nothing changed: the file stays the one written
  EXPECT_EQ(file_id(), first);
  EXPECT_EQ(quiet.text(), "");

  // The file no longer holds the queue (another writer, a hand edit): written again.
  write_file(queue_file(), kEmptyFile);
  auth_queue_upkeep(app);
  EXPECT_EQ(read_file(queue_file()), acked);

  *state->auth_queue.lock() = {{code_entry("a", now - 700000)}, {}};
  break_folder();
  testing::StderrCapture err;
  // The folder is broken, so the write fails and prints once.
  auth_queue_upkeep(app);
  EXPECT_EQ(err.text(), "[tvk] ログインの戻りを保存できませんでした\n");
  mend_folder();
  auth_queue_upkeep(app);  // the pruned queue did not change, but the file never got it
  // The retry leaves the empty-queue text. It holds the same bytes as before, but it was written
  // by this pass.
  EXPECT_EQ(read_file(queue_file()), kEmptyFile);
}

}  // namespace
}  // namespace tvk
