#include "tools/l10n_gen/arb_catalogue.h"

#include <algorithm>
#include <map>
#include <set>

namespace l10n_gen {
namespace {

const std::set<std::string, std::less<>>& reservedNames() {
  // C++ keywords and the catalogue's own member, which a generated name must not shadow.
  static const std::set<std::string, std::less<>> names = {
      "alignas",       "alignof",     "and",
      "and_eq",        "asm",         "auto",
      "bitand",        "bitor",       "bool",
      "break",         "case",        "catch",
      "char",          "char8_t",     "char16_t",
      "char32_t",      "class",       "compl",
      "concept",       "const",       "consteval",
      "constexpr",     "constinit",   "const_cast",
      "continue",      "co_await",    "co_return",
      "co_yield",      "decltype",    "default",
      "delete",        "do",          "double",
      "dynamic_cast",  "else",        "enum",
      "explicit",      "export",      "extern",
      "false",         "float",       "for",
      "friend",        "goto",        "if",
      "inline",        "int",         "long",
      "mutable",       "namespace",   "new",
      "noexcept",      "not",         "not_eq",
      "nullptr",       "operator",    "or",
      "or_eq",         "private",     "protected",
      "public",        "register",    "reinterpret_cast",
      "requires",      "return",      "short",
      "signed",        "sizeof",      "static",
      "static_assert", "static_cast", "struct",
      "switch",        "template",    "this",
      "thread_local",  "throw",       "true",
      "try",           "typedef",     "typeid",
      "typename",      "union",       "unsigned",
      "using",         "virtual",     "void",
      "volatile",      "wchar_t",     "while",
      "xor",           "xor_eq",      "localeName"};
  return names;
}

bool isIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentifierChar(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

bool isKeyName(const std::string& key) {
  if (key.empty() || !(key[0] >= 'a' && key[0] <= 'z')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool isParameterName(const std::string& name) {
  return !name.empty() && isIdentifierStart(name[0]) && name[0] != '_' &&
         std::all_of(name.begin(), name.end(), isIdentifierChar);
}

const std::set<std::string, std::less<>> kPluralCategories = {"one", "few", "many", "other"};

// Reads a message text: literal runs, {name} placeholders, or one whole-text plural.
class TextParser {
 public:
  TextParser(const std::string& path, const std::string& key, const std::string& text,
             Diagnostics& diagnostics)
      : path_(path), key_(key), text_(text), diagnostics_(diagnostics) {}

  Message parse() {
    Message message;
    message.key = key_;
    if (startsPlural()) {
      message.plural = true;
      parsePlural(message);
    } else {
      message.segments = parseSegments(false);
    }
    return message;
  }

 private:
  void fail(const std::string& what) {
    if (!failed_) diagnostics_.error(path_, key_, what + " at offset " + std::to_string(pos_));
    failed_ = true;
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  void skipBlanks() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n')) ++pos_;
  }
  std::string identifier() {
    std::size_t start = pos_;
    if (!atEnd() && isIdentifierStart(peek())) {
      while (!atEnd() && isIdentifierChar(peek())) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  bool expect(char c, const std::string& what) {
    if (peek() == c) {
      ++pos_;
      return true;
    }
    fail("expected " + what);
    return false;
  }

  // "{name," at the very start: an ICU-style argument with a format, of which plural is the one
  // kind the catalogue knows.
  bool startsPlural() {
    if (text_.empty() || text_[0] != '{') return false;
    std::size_t i = 1;
    while (i < text_.size() && text_[i] == ' ') ++i;
    while (i < text_.size() && isIdentifierChar(text_[i])) ++i;
    while (i < text_.size() && text_[i] == ' ') ++i;
    return i < text_.size() && text_[i] == ',';
  }

  void parsePlural(Message& message) {
    pos_ = 1;
    skipBlanks();
    message.pluralVariable = identifier();
    if (message.pluralVariable.empty()) return fail("expected the plural's count name");
    skipBlanks();
    if (!expect(',', "',' after the count name")) return;
    skipBlanks();
    std::string kind = identifier();
    if (kind != "plural") return fail("unknown argument format '" + kind + "' (only plural)");
    skipBlanks();
    if (!expect(',', "',' after 'plural'")) return;
    std::set<std::string> seen;
    while (true) {
      skipBlanks();
      if (atEnd()) return fail("unterminated plural, expected '}'");
      if (peek() == '}') {
        ++pos_;
        break;
      }
      std::size_t categoryStart = pos_;
      std::string category = identifier();
      if (category.empty()) {
        while (!atEnd() && peek() != '{' && peek() != ' ' && peek() != '}') ++pos_;
        category = text_.substr(categoryStart, pos_ - categoryStart);
      }
      if (!kPluralCategories.contains(category)) {
        pos_ = categoryStart;
        return fail("unknown plural form '" + category + "' (one, few, many, other)");
      }
      if (!seen.insert(category).second) {
        pos_ = categoryStart;
        return fail("plural form '" + category + "' given twice");
      }
      skipBlanks();
      if (!expect('{', "'{' opening the plural form '" + category + "'")) return;
      PluralForm form{category, parseSegments(true)};
      if (failed_) return;
      message.forms.push_back(std::move(form));
    }
    if (!atEnd()) return fail("text after the plural's closing '}'");
    if (!seen.contains("other")) fail("the plural has no 'other' form");
  }

  // Literal text and placeholders up to the end of the text or, inside a plural form, up to the
  // form's closing brace (consumed).
  std::vector<Segment> parseSegments(bool inForm) {
    std::vector<Segment> segments;
    std::string literal;
    auto flush = [&] {
      if (!literal.empty()) segments.push_back({std::move(literal), false});
      literal.clear();
    };
    while (!atEnd()) {
      char c = peek();
      if (c == '{') {
        ++pos_;
        std::string name = identifier();
        if (name.empty() || peek() != '}') {
          --pos_;
          fail("'{' that starts no placeholder {name} (literal braces are not allowed)");
          return segments;
        }
        ++pos_;
        flush();
        segments.push_back({std::move(name), true});
      } else if (c == '}') {
        if (!inForm) {
          fail("'}' without a matching '{' (literal braces are not allowed)");
          return segments;
        }
        ++pos_;
        flush();
        return segments;
      } else {
        literal += c;
        ++pos_;
      }
    }
    if (inForm) fail("unterminated plural form, expected '}'");
    flush();
    return segments;
  }

  const std::string& path_;
  const std::string& key_;
  const std::string& text_;
  Diagnostics& diagnostics_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

std::vector<Parameter> readPlaceholders(const std::string& path, const std::string& key,
                                        const nlohmann::ordered_json& metadata,
                                        Diagnostics& diagnostics) {
  std::vector<Parameter> parameters;
  if (!metadata.is_object()) {
    diagnostics.error(path, key, "metadata \"@" + key + "\" must be an object");
    return parameters;
  }
  auto placeholders = metadata.find("placeholders");
  if (placeholders == metadata.end()) return parameters;
  if (!placeholders->is_object()) {
    diagnostics.error(path, key, "\"placeholders\" must be an object");
    return parameters;
  }
  for (const auto& [name, description] : placeholders->items()) {
    if (!isParameterName(name) || reservedNames().contains(name)) {
      diagnostics.error(path, key, "placeholder name '" + name + "' is no usable C++ name");
      continue;
    }
    std::string type;
    if (description.is_object() && description.contains("type") &&
        description["type"].is_string()) {
      type = description["type"].get<std::string>();
    }
    if (type == "String") {
      parameters.push_back({name, ParameterType::text});
    } else if (type == "int") {
      parameters.push_back({name, ParameterType::integer});
    } else if (type == "Object") {
      parameters.push_back({name, ParameterType::value});
    } else {
      diagnostics.error(
          path, key,
          "placeholder {" + name + "} needs \"type\": \"String\", \"int\" or \"Object\"");
    }
  }
  return parameters;
}

std::string joinBraced(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "{" : ", {") + name + "}";
  return out;
}

// Names in `a` that are not in `b`.
std::vector<std::string> missingFrom(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const std::string& name : a) {
    if (std::find(b.begin(), b.end(), name) == b.end()) out.push_back(name);
  }
  return out;
}

void checkTemplate(const LanguageFile& file, Diagnostics& diagnostics) {
  for (std::size_t i = 0; i < file.messages.size(); ++i) {
    const Message& message = file.messages[i];
    std::vector<std::string> declared;
    for (const Parameter& parameter : file.parameters[i]) declared.push_back(parameter.name);
    std::vector<std::string> used = placeholdersOf(message);
    if (message.plural) {
      const auto& parameters = file.parameters[i];
      if (parameters.size() != 1 || parameters[0].name != message.pluralVariable ||
          parameters[0].type != ParameterType::integer) {
        diagnostics.error(file.path, message.key,
                          "a plural message needs exactly one placeholder, {" +
                              message.pluralVariable + "} of type int, in \"@" + message.key +
                              "\"");
      }
      if (auto extra = missingFrom(used, {message.pluralVariable}); !extra.empty()) {
        diagnostics.error(
            file.path, message.key,
            "plural forms may use only {" + message.pluralVariable + "}, not " + joinBraced(extra));
      }
      continue;
    }
    if (auto undeclared = missingFrom(used, declared); !undeclared.empty()) {
      diagnostics.error(
          file.path, message.key,
          "placeholder " + joinBraced(undeclared) + " has no type in \"@" + message.key + "\"");
    }
    if (auto unused = missingFrom(declared, used); !unused.empty()) {
      diagnostics.error(file.path, message.key,
                        "placeholder " + joinBraced(unused) + " is declared but not used");
    }
  }
}

void checkTranslation(const LanguageFile& base, const LanguageFile& file,
                      Diagnostics& diagnostics) {
  std::map<std::string, std::size_t, std::less<>> baseIndex;
  for (std::size_t i = 0; i < base.messages.size(); ++i) baseIndex[base.messages[i].key] = i;

  std::set<std::string, std::less<>> present;
  std::size_t lastIndex = 0;
  bool orderReported = false;
  for (const Message& message : file.messages) {
    auto found = baseIndex.find(message.key);
    if (found == baseIndex.end()) {
      diagnostics.error(file.path, message.key, "key is not in " + base.path);
      continue;
    }
    present.insert(message.key);
    std::size_t index = found->second;
    if (index < lastIndex && !orderReported) {
      diagnostics.error(
          file.path, message.key,
          "key is out of order: " + base.path + " has it before " + base.messages[lastIndex].key);
      orderReported = true;
    }
    lastIndex = std::max(lastIndex, index);

    const Message& original = base.messages[index];
    if (message.plural != original.plural) {
      diagnostics.error(file.path, message.key,
                        original.plural
                            ? "must be a plural message as in " + base.path
                            : "must not be a plural message (it is none in " + base.path + ")");
      continue;
    }
    std::vector<std::string> used = placeholdersOf(message);
    if (message.plural) {
      if (message.pluralVariable != original.pluralVariable) {
        diagnostics.error(file.path, message.key,
                          "the plural counts {" + message.pluralVariable + "}, " + base.path +
                              " counts {" + original.pluralVariable + "}");
      } else if (auto extra = missingFrom(used, {original.pluralVariable}); !extra.empty()) {
        diagnostics.error(file.path, message.key,
                          "plural forms may use only {" + original.pluralVariable + "}, not " +
                              joinBraced(extra));
      }
      continue;
    }
    std::vector<std::string> expected = placeholdersOf(original);
    if (auto extra = missingFrom(used, expected); !extra.empty()) {
      diagnostics.error(file.path, message.key,
                        "placeholder " + joinBraced(extra) + " is not in " + base.path);
    }
    if (auto missing = missingFrom(expected, used); !missing.empty()) {
      diagnostics.error(file.path, message.key,
                        "placeholder " + joinBraced(missing) + " is missing");
    }
  }
  for (const Message& message : base.messages) {
    if (!present.contains(message.key)) {
      diagnostics.error(file.path, message.key, "key is missing (it is in " + base.path + ")");
    }
  }
}

}  // namespace

void Diagnostics::error(const std::string& path, const std::string& key,
                        const std::string& message) {
  messages_.push_back(path + (key.empty() ? "" : ": " + key) + ": " + message);
}

Message parseMessage(const std::string& path, const std::string& key, const std::string& text,
                     Diagnostics& diagnostics) {
  return TextParser(path, key, text, diagnostics).parse();
}

LanguageFile readLanguageFile(const std::string& code, const std::string& path,
                              const nlohmann::ordered_json& json, bool isTemplate,
                              Diagnostics& diagnostics) {
  LanguageFile file{code, path, {}, {}};
  if (!json.is_object()) {
    diagnostics.error(path, "", "the file must hold one JSON object");
    return file;
  }
  if (json.empty() || json.begin().key() != "@@locale") {
    diagnostics.error(path, "", "the first entry must be \"@@locale\": \"" + code + "\"");
  } else if (!json.begin().value().is_string() || json.begin().value() != code) {
    diagnostics.error(path, "", "\"@@locale\" must be \"" + code + "\"");
  }

  std::map<std::string, std::vector<Parameter>, std::less<>> metadata;
  std::vector<std::string> metadataKeys;
  for (const auto& [key, value] : json.items()) {
    if (key.starts_with("@@")) continue;
    if (key.starts_with("@")) {
      if (!isTemplate) continue;  // only the template language describes parameters
      std::string target = key.substr(1);
      metadata[target] = readPlaceholders(path, target, value, diagnostics);
      metadataKeys.push_back(target);
      continue;
    }
    if (!isKeyName(key) || reservedNames().contains(key)) {
      diagnostics.error(path, key, "a key is lower-case words joined by '_' and no C++ keyword");
      continue;
    }
    if (!value.is_string()) {
      diagnostics.error(path, key, "the text must be a JSON string");
      continue;
    }
    file.messages.push_back(parseMessage(path, key, value.get<std::string>(), diagnostics));
  }
  if (isTemplate) {
    for (const Message& message : file.messages) {
      auto it = metadata.find(message.key);
      file.parameters.push_back(it == metadata.end() ? std::vector<Parameter>{} : it->second);
    }
    for (const std::string& key : metadataKeys) {
      bool known = std::any_of(file.messages.begin(), file.messages.end(),
                               [&](const Message& message) { return message.key == key; });
      if (!known)
        diagnostics.error(path, key, "metadata \"@" + key + "\" for a key that does not exist");
    }
  }
  return file;
}

void checkCatalogue(const Catalogue& catalogue, Diagnostics& diagnostics) {
  const LanguageFile& base = catalogue.languages[catalogue.templateIndex];
  checkTemplate(base, diagnostics);
  for (std::size_t i = 0; i < catalogue.languages.size(); ++i) {
    if (i != catalogue.templateIndex) checkTranslation(base, catalogue.languages[i], diagnostics);
  }
}

std::vector<std::string> placeholdersOf(const Message& message) {
  std::vector<std::string> names;
  auto collect = [&](const std::vector<Segment>& segments) {
    for (const Segment& segment : segments) {
      if (segment.placeholder &&
          std::find(names.begin(), names.end(), segment.text) == names.end()) {
        names.push_back(segment.text);
      }
    }
  };
  if (message.plural) {
    for (const PluralForm& form : message.forms) collect(form.segments);
  } else {
    collect(message.segments);
  }
  return names;
}

}  // namespace l10n_gen
