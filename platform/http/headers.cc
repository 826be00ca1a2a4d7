#include "platform/http/headers.h"

#include <algorithm>
#include <cstring>

namespace platform::http {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

bool isValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isValidHeaderValue(std::string_view value) {
  // Three passes of memchr: find_first_of looks every character up in the set, which cost 20,000
  // instructions for a bearer token of 700 characters, on every request.
  if (value.empty()) return true;
  for (char forbidden : {'\r', '\n', '\0'}) {
    if (std::memchr(value.data(), forbidden, value.size()) != nullptr) return false;
  }
  return true;
}

Headers::Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return equalsIgnoringCase(e.first, name); });
  if (first == entries_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  *first = Entry(std::move(name), std::move(value));
  const std::string& kept = first->first;
  entries_.erase(std::remove_if(first + 1, entries_.end(),
                                [&](const Entry& e) { return equalsIgnoringCase(e.first, kept); }),
                 entries_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equalsIgnoringCase(e.first, name); });
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::getAll(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : entries_) {
    if (equalsIgnoringCase(n, name)) values.push_back(v);
  }
  return values;
}

}  // namespace platform::http
