#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// HTTP header fields in the order they were added, with repeats (two "Set-Cookie" lines stay two
// entries). Names keep the spelling they were given; lookups compare them without regard to ASCII
// case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries);

  // Appends one more value; earlier values of the same name stay.
  void add(std::string name, std::string value);
  // Replaces every value of `name` by this one, at the place of the first of them (at the end when
  // there was none).
  void set(std::string name, std::string value);
  // Removes every value of `name`.
  void remove(std::string_view name);
  // Makes room for `count` entries in all.
  void reserve(std::size_t count) { entries_.reserve(count); }
  // Takes the entries out, leaving none.
  std::vector<Entry> takeEntries() { return std::exchange(entries_, {}); }

  bool contains(std::string_view name) const;
  // The first value of `name`.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> getAll(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Entry> entries_;
};

// A header name is an HTTP token (letters, digits and !#$%&'*+-.^_`|~); a value holds no CR, LF or
// NUL, so neither can add a header line or end the head.
bool isValidHeaderName(std::string_view name);
bool isValidHeaderValue(std::string_view value);
// A Content-Length value that can be sent: one decimal number of 64 bits (1*DIGIT).
bool isContentLengthValue(std::string_view value);

// ASCII case-insensitive comparison, as header names and schemes are compared.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace platform::http
