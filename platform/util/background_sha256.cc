#include "platform/util/background_sha256.h"

#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/util/sha256.h"

namespace platform {

struct BackgroundSha256::Shared {
  explicit Shared(std::size_t maxBacklog) : maxBacklog(maxBacklog) {}

  // The worker's, from its start to its end.
  Sha256 digest;

  std::mutex mutex;
  // Wakes the worker when a piece or the end comes, and add() when the worker took a piece.
  std::condition_variable changed;
  std::deque<std::string> pieces;
  std::size_t backlog = 0;
  const std::size_t maxBacklog;
  bool ended = false;
  bool abandoned = false;
  std::string hex;

  // Main thread only.
  std::optional<Promise<std::string>> result;

  // On the worker: takes the pieces in order until the end (then the digest is in `hex`) or
  // until the owner goes.
  void run() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !pieces.empty() || ended || abandoned; });
        if (abandoned) return;
        if (pieces.empty()) break;
        piece = std::move(pieces.front());
        pieces.pop_front();
      }
      digest.update(piece);
      {
        std::lock_guard lock(mutex);
        backlog -= piece.size();
      }
      changed.notify_all();
    }
    std::string done = digest.finishHex();
    std::lock_guard lock(mutex);
    hex = std::move(done);
  }
};

BackgroundSha256::BackgroundSha256(std::size_t maxBacklog)
    : shared_(std::make_shared<Shared>(maxBacklog)) {
  // The task holds the shared part; its end comes back to this thread's main context.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        Shared& shared = **static_cast<std::shared_ptr<Shared>*>(
            g_task_get_task_data(G_TASK(result)));
        if (!shared.result) return;  // dropped before the end
        std::string hex;
        {
          std::lock_guard lock(shared.mutex);
          hex = std::move(shared.hex);
        }
        shared.result->resolve(std::move(hex));
      },
      nullptr);
  g_task_set_task_data(task, new std::shared_ptr<Shared>(shared_), [](gpointer data) {
    delete static_cast<std::shared_ptr<Shared>*>(data);
  });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    (*static_cast<std::shared_ptr<Shared>*>(data))->run();
    g_task_return_boolean(task, TRUE);
  });
  g_object_unref(task);
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(shared_->mutex);
    // Once finishHex() was asked, the digest still comes to whoever awaits it.
    if (shared_->ended) return;
    shared_->abandoned = true;
    shared_->pieces.clear();
  }
  shared_->changed.notify_all();
}

void BackgroundSha256::add(std::string_view piece) {
  if (finishing_) throw std::logic_error("BackgroundSha256::add after finishHex");
  if (piece.empty()) return;
  std::string copy(piece);
  {
    std::unique_lock lock(shared_->mutex);
    // A piece larger than the bound goes alone.
    shared_->changed.wait(lock, [this, &copy] {
      return shared_->backlog == 0 || shared_->backlog + copy.size() <= shared_->maxBacklog;
    });
    shared_->backlog += copy.size();
    shared_->pieces.push_back(std::move(copy));
  }
  shared_->changed.notify_all();
}

Future<std::string> BackgroundSha256::finishHex() {
  if (finishing_) throw std::logic_error("BackgroundSha256::finishHex called twice");
  finishing_ = true;
  shared_->result.emplace();
  Future<std::string> digest = shared_->result->future();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ended = true;
  }
  shared_->changed.notify_all();
  return digest;
}

}  // namespace platform
