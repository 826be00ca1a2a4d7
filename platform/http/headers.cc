/*
 * Stores header fields as a flat list of name and value pairs and checks whether names and values
 * can go on the wire. Lookups scan the list from the front through equalsIgnoringCase, which keeps
 * order and repeats intact. The validity checks stand apart: add and set do not call them.
 */
#include "platform/http/headers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace platform::http {

namespace {

// Maps only A to Z, whatever the locale; other bytes stay as they are.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many characters from `b` as `a`
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

bool isValidHeaderName(std::string_view name) {
  // tchar: letters, digits and !#$%&'*+-.^_`|~ (checked on every header of every request).
  static constexpr auto kToken = [] {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  // all_of is true for an empty range, so the empty name needs its own refusal.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return kToken[static_cast<unsigned char>(c)]; });
}

bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool isContentLengthValue(std::string_view value) {
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // from_chars stops at the first character that is no digit, so "12a" fails on `end`, while
  // 18446744073709551616 (2^64) fails on `error`.
  return !value.empty() && value.front() != '-' && error == std::errc() &&
         end == value.data() + value.size();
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
  // `name` has been moved from by now, so the comparison uses the stored copy. The erasing starts
  // after `first`, which keeps this reference valid: setting "A" to 9 in a:1, B:2, A:3 leaves A:9,
  // B:2.
  const std::string& kept = first->first;
  entries_.erase(std::remove_if(first + 1, entries_.end(),
                                [&](const Entry& e) { return equalsIgnoringCase(e.first, kept); }),
                 entries_.end());
}

void Headers::remove(std::string_view name) {
  // Entries shift down while the comparison still runs, so `name` must not view text held in this
  // list.
  std::erase_if(entries_, [&](const Entry& e) { return equalsIgnoringCase(e.first, name); });
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return equalsIgnoringCase(e.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    // A field present with an empty value gives an empty string, which differs from the nullopt of
    // an absent one.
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
