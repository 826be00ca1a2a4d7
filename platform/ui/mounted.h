#pragma once

// Liveness of a view across awaits. A coroutine started by a screen captures a Mounted handle and
// checks it after every co_await before it touches the screen:
//
//   Future<void> loadInto(Mounted mounted, MyScreen* screen) {
//     auto data = co_await service.load();
//     if (!mounted) co_return;
//     screen->show(data);
//   }
//
// A callback that can be called after its owner has gone (a dialog's action, a chooser's answer,
// a notification's action, a timer, a hook a service or another view keeps) is made with
// whileMounted, which does nothing once the owner's handle is gone:
//
//   options.onChanged = whileMounted(Mounted::of(*this), [self = this] { self->reload(); });

#include <gtkmm/widget.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/async/future.h"

namespace platform::ui {

class Mounted {
 public:
  // A handle that is never mounted.
  Mounted() = default;

  // The liveness of `widget`: true until the widget is destroyed (gtk_widget_destroy, or its
  // container went away). All handles of one widget share one flag.
  static Mounted of(Gtk::Widget& widget);

  bool isMounted() const { return flag_ && *flag_; }
  explicit operator bool() const { return isMounted(); }

 private:
  friend class MountedScope;
  explicit Mounted(std::shared_ptr<const bool> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<const bool> flag_;
};

// A liveness flag owned by a non-widget object: mounted while the scope lives, or until unmount().
class MountedScope {
 public:
  MountedScope() : flag_(std::make_shared<bool>(true)) {}
  ~MountedScope() { *flag_ = false; }
  MountedScope(const MountedScope&) = delete;
  MountedScope& operator=(const MountedScope&) = delete;

  Mounted handle() const { return Mounted(flag_); }
  void unmount() { *flag_ = false; }

 private:
  std::shared_ptr<bool> flag_;
};

namespace detail {

template <class T>
struct IsFuture : std::false_type {};
template <class T>
struct IsFuture<Future<T>> : std::true_type {};

// What a callback gives when its owner has gone: nothing, a future that is already complete (with
// an empty value), or the empty value.
template <class Result>
Result resultWithoutOwner() {
  if constexpr (std::is_void_v<Result>) {
    return;
  } else if constexpr (std::is_same_v<Result, Future<void>>) {
    return Future<void>::ready();
  } else if constexpr (IsFuture<Result>::value) {
    return Result::ready({});
  } else {
    return Result{};
  }
}

}  // namespace detail

// `action` as a callback that runs only while `mounted` holds; once the owner has gone a call does
// nothing (and gives resultWithoutOwner: no value, a completed future, an empty value).
template <class Action>
auto whileMounted(Mounted mounted, Action action) {
  return [mounted = std::move(mounted), action = std::move(action)](auto&&... arguments) {
    using Result = std::invoke_result_t<const Action&, decltype(arguments)...>;
    if (!mounted) return detail::resultWithoutOwner<Result>();
    return action(std::forward<decltype(arguments)>(arguments)...);
  };
}

}  // namespace platform::ui
