#pragma once

namespace platform::ui {

class Navigator;
class Messenger;

// A process-wide handle on one state object (a navigator, a messenger) that code outside any view
// uses to reach it. The object attaches itself while it lives; currentState() is null otherwise.
// Define keys as globals: `inline platform::ui::NavigatorKey rootNavigator;`.
template <class T>
class GlobalKey {
 public:
  constexpr GlobalKey() = default;
  GlobalKey(const GlobalKey&) = delete;
  GlobalKey& operator=(const GlobalKey&) = delete;

  T* currentState() const { return current_; }

  // Called by T itself.
  void attach(T* state) { current_ = state; }
  void detach(T* state) {
    if (current_ == state) current_ = nullptr;
  }

 private:
  T* current_ = nullptr;
};

using NavigatorKey = GlobalKey<Navigator>;
using MessengerKey = GlobalKey<Messenger>;

}  // namespace platform::ui
