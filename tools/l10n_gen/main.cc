// orvanta_l10n_gen --source-dir DIR --output-dir DIR --languages de,en,… --template en
//
// Reads DIR/app_<code>.arb for every language, checks them against the template language and
// writes the catalogue's C++ sources into the output directory. Files whose content is unchanged
// are not touched. Any fault in the sources is reported and nothing is written.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/bounded_json.h"
#include "tools/l10n_gen/arb_catalogue.h"
#include "tools/l10n_gen/cpp_writer.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path sourceDir;
  fs::path outputDir;
  std::vector<std::string> languages;
  std::string templateLanguage;
};

int usage(const std::string& problem) {
  std::cerr << "orvanta_l10n_gen: " << problem << "\n"
            << "usage: orvanta_l10n_gen --source-dir DIR --output-dir DIR --languages de,en,... "
               "--template en\n";
  return 2;
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream stream(list);
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

bool readText(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

// Writes `content` to `path` unless the file already holds it, through a temporary file and a
// rename so a reader never sees half a file.
bool writeIfChanged(const fs::path& path, const std::string& content) {
  std::string existing;
  if (readText(path, existing) && existing == content) return true;
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return false;
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return usage("missing value for " + flag);
    std::string value = argv[++i];
    if (flag == "--source-dir") {
      options.sourceDir = value;
    } else if (flag == "--output-dir") {
      options.outputDir = value;
    } else if (flag == "--languages") {
      options.languages = splitList(value);
    } else if (flag == "--template") {
      options.templateLanguage = value;
    } else {
      return usage("unknown option " + flag);
    }
  }
  if (options.sourceDir.empty() || options.outputDir.empty() || options.languages.empty() ||
      options.templateLanguage.empty()) {
    return usage("all four options are required");
  }

  l10n_gen::Diagnostics diagnostics;
  l10n_gen::Catalogue catalogue;
  bool templateFound = false;
  for (const std::string& code : options.languages) {
    fs::path path = options.sourceDir / ("app_" + code + ".arb");
    bool isTemplate = code == options.templateLanguage;
    if (isTemplate) {
      catalogue.templateIndex = catalogue.languages.size();
      templateFound = true;
    }
    std::string text;
    if (!readText(path, text)) {
      diagnostics.error(path.string(), "", "cannot be read (every language needs its source)");
      catalogue.languages.push_back({code, path.string(), {}, {}});
      continue;
    }
    nlohmann::ordered_json json;
    try {
      json = platform::readJson<nlohmann::ordered_json>(text);
    } catch (const nlohmann::json::parse_error& error) {
      diagnostics.error(path.string(), "", std::string("is not valid JSON: ") + error.what());
      catalogue.languages.push_back({code, path.string(), {}, {}});
      continue;
    }
    catalogue.languages.push_back(
        l10n_gen::readLanguageFile(code, path.string(), json, isTemplate, diagnostics));
  }
  if (!templateFound) return usage("the template language is not among --languages");
  if (diagnostics.empty()) l10n_gen::checkCatalogue(catalogue, diagnostics);

  if (!diagnostics.empty()) {
    for (const std::string& message : diagnostics.messages()) {
      std::cerr << "orvanta_l10n_gen: error: " << message << "\n";
    }
    std::cerr << "orvanta_l10n_gen: " << diagnostics.messages().size()
              << " error(s); the message catalogue was not generated.\n";
    return 1;
  }

  std::error_code error;
  fs::create_directories(options.outputDir, error);
  for (const auto& [name, content] : l10n_gen::writeCatalogue(catalogue)) {
    if (!writeIfChanged(options.outputDir / name, content)) {
      std::cerr << "orvanta_l10n_gen: error: cannot write " << (options.outputDir / name) << "\n";
      return 1;
    }
  }
  return 0;
}
