#include "platform/crash/scrubber.h"

#include <array>
#include <cctype>

namespace platform::crash {
namespace {

// Also the tunnel's handshake headers and the JSON members that carry agent and bootstrap tokens.
constexpr std::array<std::string_view, 9> kSecretHeaderNames = {
    "proxy-authorization", "authorization", "private-token", "set-cookie", "cookie",
    "x-computer-agent-token", "x-workspace-agent-token", "agenttoken", "bootstraptoken"};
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
  explicit Scrubber(std::string_view text) : text_(text) { out_.reserve(text.size()); }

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
      if (!startsWithIgnoringCase(text_, pos_, name)) continue;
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
    return false;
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
  size_t pos_ = 0;
  std::string out_;
};

void scrubJson(nlohmann::json& value) {
  if (value.is_string()) {
    value = scrubText(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      if (isSensitiveKey(key)) {
        item = std::string(kFiltered);
      } else {
        scrubJson(item);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) scrubJson(item);
  }
}

void scrubMap(std::map<std::string, std::string>& map) {
  for (auto& [key, value] : map) {
    value = isSensitiveKey(key) ? std::string(kFiltered) : scrubText(value);
  }
}

}  // namespace

std::string scrubText(std::string_view text) { return Scrubber(text).run(); }

bool isSensitiveKey(std::string_view key) {
  for (std::string_view name : kSecretHeaderNames) {
    if (equalsIgnoringCase(key, name)) return true;
  }
  for (std::string_view name : kSecretQueryNames) {
    if (equalsIgnoringCase(key, name)) return true;
  }
  return false;
}

void scrubEvent(Event& event) {
  event.message = scrubText(event.message);
  if (event.exception) event.exception->value = scrubText(event.exception->value);
  scrubMap(event.tags);
  scrubJson(event.extra);
  for (Breadcrumb& crumb : event.breadcrumbs) {
    crumb.message = scrubText(crumb.message);
    scrubMap(crumb.data);
  }
}

}  // namespace platform::crash
