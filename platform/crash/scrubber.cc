#include "platform/crash/scrubber.h"

#include <array>
#include <cctype>
#include <utility>

namespace platform::crash {
namespace {

// HTTP's credentials and cookies, and the git host's token header. An application adds its own.
constexpr std::array<std::string_view, 5> kSecretHeaderNames = {
    "proxy-authorization", "authorization", "private-token", "set-cookie", "cookie"};
constexpr std::array<std::string_view, 5> kSecretQueryNames = {"access_token", "refresh_token",
                                                               "id_token", "token", "code"};

char lowerAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool startsWithIgnoringCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lowerAscii(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithIgnoringCase(a, 0, b);
}

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Ends an unquoted value: a line end, or a character that closes the surrounding text.
bool endsUnquotedValue(char c) {
  return isLineEnd(c) || c == ',' || c == ')' || c == '}' || c == ']' || c == '"' || c == '\'';
}

// Ends a query value.
bool endsQueryValue(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == '#' || c == ';' ||
         c == '"' || c == '\'' || c == '<' || c == '>' || c == ')' || c == ']' || c == '}';
}

// Ends the authority of a URL.
bool endsAuthority(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '?' || c == '#' ||
         c == '"' || c == '\'' || c == '<' || c == '>';
}

class Scrubber {
 public:
  Scrubber(std::string_view text, const SecretNames& extra) : text_(text), extra_(extra) {
    out_.reserve(text.size());
  }

  std::string run() {
    while (pos_ < text_.size()) {
      if (scrubUserInfo() || scrubHeader() || scrubBearer() || scrubQueryValue() ||
          scrubGitlabToken()) {
        continue;
      }
      out_ += text_[pos_++];
    }
    return std::move(out_);
  }

 private:
  bool atWordStart() const { return pos_ == 0 || !isNameChar(text_[pos_ - 1]); }

  // Copies text_[pos_, end) to the output.
  void copyTo(size_t end) {
    out_.append(text_.substr(pos_, end - pos_));
    pos_ = end;
  }

  void filterTo(size_t end) {
    if (end > pos_) out_ += kFiltered;
    pos_ = end;
  }

  // "scheme://user:secret@host" → "scheme://[Filtered]@host".
  bool scrubUserInfo() {
    if (text_.compare(pos_, 3, "://") != 0) return false;
    size_t start = pos_ + 3;
    size_t end = start;
    while (end < text_.size() && !endsAuthority(text_[end])) ++end;
    size_t at = text_.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos || at == 0) return false;
    copyTo(start);
    filterTo(start + at);
    return true;
  }

  // "Authorization: Bearer x", "\"PRIVATE-TOKEN\": \"x\"", "cookie=a=b; c=d".
  bool scrubHeader() {
    if (!atWordStart()) return false;
    for (std::string_view name : kSecretHeaderNames) {
      if (scrubHeaderNamed(name)) return true;
    }
    for (const std::string& name : extra_.names()) {
      if (scrubHeaderNamed(name)) return true;
    }
    return false;
  }

  // The value after `name` (lower-case) standing here as a whole word, ":" or "=" after it.
  bool scrubHeaderNamed(std::string_view name) {
    if (!startsWithIgnoringCase(text_, pos_, name)) return false;
    size_t i = pos_ + name.size();
    if (i < text_.size() && isNameChar(text_[i])) return false;
    if (i < text_.size() && (text_[i] == '"' || text_[i] == '\'')) ++i;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    if (i >= text_.size() || (text_[i] != ':' && text_[i] != '=')) return false;
    ++i;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    char quote = 0;
    if (i < text_.size() && (text_[i] == '"' || text_[i] == '\'')) quote = text_[i++];
    size_t end = i;
    if (quote != 0) {
      while (end < text_.size() && text_[end] != quote && !isLineEnd(text_[end])) ++end;
    } else {
      while (end < text_.size() && !endsUnquotedValue(text_[end])) ++end;
    }
    copyTo(i);
    filterTo(end);
    return true;
  }

  // "Bearer <token>" wherever it stands (as spelt in headers: the word "bearer" stays).
  bool scrubBearer() {
    constexpr std::string_view kBearer = "Bearer";
    if (!atWordStart() || text_.compare(pos_, kBearer.size(), kBearer) != 0) return false;
    size_t i = pos_ + kBearer.size();
    if (i >= text_.size() || (text_[i] != ' ' && text_[i] != '\t')) return false;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    size_t end = i;
    while (end < text_.size() && !endsQueryValue(text_[end]) && !endsUnquotedValue(text_[end])) {
      ++end;
    }
    if (end == i) return false;
    copyTo(i);
    filterTo(end);
    return true;
  }

  // "?code=x", "&access_token=x", "&amp;token=x".
  bool scrubQueryValue() {
    char c = text_[pos_];
    if (c != '?' && c != '&' && c != ';') return false;
    for (std::string_view name : kSecretQueryNames) {
      size_t i = pos_ + 1;
      if (!startsWithIgnoringCase(text_, i, name)) continue;
      i += name.size();
      if (i >= text_.size() || text_[i] != '=') continue;
      ++i;
      size_t end = i;
      while (end < text_.size() && !endsQueryValue(text_[end])) ++end;
      copyTo(i);
      filterTo(end);
      return true;
    }
    return false;
  }

  // "glpat-<token>" wherever it stands: a GitLab personal, project or group access token, whole.
  // A full stop that ends a sentence after it is kept.
  bool scrubGitlabToken() {
    constexpr std::string_view kPrefix = "glpat-";
    if (!atWordStart() || text_.compare(pos_, kPrefix.size(), kPrefix) != 0) return false;
    size_t end = pos_ + kPrefix.size();
    while (end < text_.size() && (isNameChar(text_[end]) || text_[end] == '.')) ++end;
    while (end > pos_ + kPrefix.size() && text_[end - 1] == '.') --end;
    if (end == pos_ + kPrefix.size()) return false;
    filterTo(end);
    return true;
  }

  std::string_view text_;
  const SecretNames& extra_;
  size_t pos_ = 0;
  std::string out_;
};

void scrubJson(nlohmann::json& value, const SecretNames& extra) {
  if (value.is_string()) {
    value = scrubText(value.get_ref<const std::string&>(), extra);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      if (isSensitiveKey(key, extra)) {
        item = std::string(kFiltered);
      } else {
        scrubJson(item, extra);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) scrubJson(item, extra);
  }
}

void scrubMap(std::map<std::string, std::string>& map, const SecretNames& extra) {
  for (auto& [key, value] : map) {
    value = isSensitiveKey(key, extra) ? std::string(kFiltered) : scrubText(value, extra);
  }
}

}  // namespace

SecretNames::SecretNames(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string lower;
    for (char c : name) lower += lowerAscii(c);
    names_.push_back(std::move(lower));
  }
}

std::string scrubText(std::string_view text, const SecretNames& extra) {
  return Scrubber(text, extra).run();
}

bool isSensitiveKey(std::string_view key, const SecretNames& extra) {
  for (std::string_view name : kSecretHeaderNames) {
    if (equalsIgnoringCase(key, name)) return true;
  }
  for (const std::string& name : extra.names()) {
    if (equalsIgnoringCase(key, name)) return true;
  }
  for (std::string_view name : kSecretQueryNames) {
    if (equalsIgnoringCase(key, name)) return true;
  }
  return false;
}

void scrubEvent(Event& event, const SecretNames& extra) {
  event.message = scrubText(event.message, extra);
  if (event.exception) event.exception->value = scrubText(event.exception->value, extra);
  scrubMap(event.tags, extra);
  scrubJson(event.extra, extra);
  for (Breadcrumb& crumb : event.breadcrumbs) {
    crumb.message = scrubText(crumb.message, extra);
    scrubMap(crumb.data, extra);
  }
}

}  // namespace platform::crash
