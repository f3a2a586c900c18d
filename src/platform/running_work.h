// Work on other threads that the run's end waits for: each piece holds a
// token while it runs; close_and_wait() lets no new piece start and waits
// for those still running. A token keeps what it counts on alive, so it
// may outlive its owner.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tvk::platform {

class RunningWork {
 public:
  // The token, or nothing once closed.
  std::shared_ptr<void> hold() {
    std::lock_guard lock(count_->mutex);
    if (count_->closed) return nullptr;
    ++count_->running;
    // Points at the count (so that it tests true); letting go only counts down.
    return std::shared_ptr<void>(count_.get(), [count = count_](void*) {
      std::lock_guard released(count->mutex);
      if (--count->running == 0) count->done.notify_all();
    });
  }
  void close_and_wait() {
    std::unique_lock lock(count_->mutex);
    count_->closed = true;
    count_->done.wait(lock, [this] { return count_->running == 0; });
  }
  bool closed() const {
    std::lock_guard lock(count_->mutex);
    return count_->closed;
  }

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    bool closed = false;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace tvk::platform
