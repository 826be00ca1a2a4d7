#pragma once

// The message catalogue as read from its sources: one ARB file (a JSON object) per language.
//
//   "@@locale": "<code>"                          first entry, the file's language
//   "key": "Text with {name}"                     a message; {name} is a placeholder
//   "key": "{count, plural, one{…} other{…}}"     a plural message (forms one, few, many, other)
//   "@key": {"placeholders": {"name": {"type": "String"}}}
//                                                 the template language only: parameters in order
//                                                 with their types String, int or Object
//
// Other "@@" entries are notes and are ignored. Braces serve placeholders and plurals only.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace l10n_gen {

enum class ParameterType { text, integer, value };

struct Parameter {
  std::string name;
  ParameterType type;
};

// A run of literal text, or a placeholder when `placeholder` is set.
struct Segment {
  std::string text;
  bool placeholder = false;
};

struct PluralForm {
  std::string category;  // one, few, many, other
  std::vector<Segment> segments;
};

struct Message {
  std::string key;
  bool plural = false;
  std::vector<Segment> segments;  // when not plural
  std::string pluralVariable;     // when plural
  std::vector<PluralForm> forms;  // when plural, in source order
};

struct LanguageFile {
  std::string code;
  std::string path;
  std::vector<Message> messages;                   // in file order
  std::vector<std::vector<Parameter>> parameters;  // template language: per message
};

struct Catalogue {
  std::vector<LanguageFile> languages;  // in the order given
  std::size_t templateIndex = 0;
};

// Collects the faults of the sources, each naming the file and the key.
class Diagnostics {
 public:
  void error(const std::string& path, const std::string& key, const std::string& message);
  bool empty() const { return messages_.empty(); }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::vector<std::string> messages_;
};

// Parses one message text; faults go to `diagnostics`.
Message parseMessage(const std::string& path, const std::string& key, const std::string& text,
                     Diagnostics& diagnostics);

// Reads one language's source. The template language also reads the parameter metadata.
LanguageFile readLanguageFile(const std::string& code, const std::string& path,
                              const nlohmann::ordered_json& json, bool isTemplate,
                              Diagnostics& diagnostics);

// Checks every language against the template: the same keys in the same order, the same kind of
// message, the same placeholders; and the template's placeholders against its metadata.
void checkCatalogue(const Catalogue& catalogue, Diagnostics& diagnostics);

// The placeholders a message uses, each once, in order of first use (all forms of a plural).
std::vector<std::string> placeholdersOf(const Message& message);

}  // namespace l10n_gen
