// One running instance per user: a Unix socket in the runtime folder. A
// second launch hands its arguments and working folder to the running
// instance and ends; the running instance accepts only peers of its own user.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace tvk::platform {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  // The desktop's proof that a user started this launch
  // (XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11): the running
  // instance needs it to bring its window forward. Empty when none was given.
  std::string activation_token;
};

struct InstanceDeadlines {
  // A client of the running instance has this long for its whole message.
  std::chrono::milliseconds message{5000};
  // A second launch waits this long in all for the running instance to
  // take its message.
  std::chrono::milliseconds launch{10000};
};

// acquire's error when the running instance did not take a second launch
// within its deadline.
inline constexpr std::string_view SECOND_LAUNCH_UNANSWERED = "起動中のアプリが応答しないため、終了します";
// The launching process's activation token, from its environment.
std::string activation_token_from_env();

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };
  using Handler = std::function<void(SecondLaunch)>;  // on the listener thread

  // Becomes the primary (listening, `on_second` called per later launch) or,
  // when one runs, forwards {args, cwd} to it and returns a Secondary.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& runtime_dir,
                                                         const std::string& identifier,
                                                         const SecondLaunch& self, Handler on_second,
                                                         InstanceDeadlines deadlines = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void listen_loop();
  // Answers and hands a complete message to `on_second_`; closes `fd`.
  void hand_over(int fd, const std::string& message);

  Role role_ = Role::Secondary;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  Handler on_second_;
  InstanceDeadlines deadlines_;
  std::thread listener_;
};

// Wire format of one hand-over (a JSON object), exposed for tests. The token
// is an extra member, left out when empty: an instance of an older version
// reads {args, cwd} and ignores it.
std::string encode_second_launch(const SecondLaunch& launch);
Result<SecondLaunch> decode_second_launch(const std::string& text);

}  // namespace tvk::platform
