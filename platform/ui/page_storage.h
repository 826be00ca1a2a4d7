#pragma once

#include <optional>
#include <string>
#include <unordered_map>

namespace platform::ui {

// Values that views keep across rebuilds under a key, such as a scroll offset. Each route has one
// (Route::pageStorage()); views outside any route share the process-wide one.
class PageStorage {
 public:
  void write(const std::string& key, double value) { values_[key] = value; }
  std::optional<double> read(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void clear() { values_.clear(); }

  static PageStorage& global() {
    static PageStorage storage;
    return storage;
  }

 private:
  std::unordered_map<std::string, double> values_;
};

}  // namespace platform::ui
