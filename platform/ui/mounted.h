#pragma once

// Liveness of a view across awaits. A coroutine started by a screen captures a Mounted handle and
// checks it after every co_await before it touches the screen:
//
//   Future<void> loadInto(Mounted mounted, MyScreen* screen) {
//     auto data = co_await service.load();
//     if (!mounted) co_return;
//     screen->show(data);
//   }

#include <gtkmm/widget.h>

#include <memory>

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

}  // namespace platform::ui
