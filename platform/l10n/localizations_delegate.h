#pragma once

// How a localization scope obtains the localized resources of type T for a locale.

#include <memory>
#include <string_view>

namespace platform::l10n {

template <typename T>
class LocalizationsDelegate {
 public:
  virtual ~LocalizationsDelegate() = default;

  // Whether load() can serve `locale` (a locale name such as "de_CH" or "pt-BR").
  virtual bool isSupported(std::string_view locale) const = 0;
  // The resources for a supported locale.
  virtual std::shared_ptr<const T> load(std::string_view locale) const = 0;
  // Whether resources loaded through `old` must be loaded again when this delegate replaces it.
  virtual bool shouldReload(const LocalizationsDelegate& old) const = 0;
};

}  // namespace platform::l10n
