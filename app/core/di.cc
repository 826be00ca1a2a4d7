#include "app/core/di.h"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include "platform/async/run_loop.h"

namespace orvanta {
namespace {

struct Registration {
  std::shared_ptr<void> instance;
  std::function<std::shared_ptr<void>()> factory;
  bool building = false;
};

using Registrations = std::unordered_map<std::type_index, Registration>;

// Never destroyed, so that no service is torn down during the process's exit.
Registrations& registrations() {
  static Registrations* all = new Registrations();
  return *all;
}

}  // namespace

std::string ServiceRegistry::typeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

bool ServiceRegistry::contains(std::type_index type) const {
  return registrations().contains(type);
}

void ServiceRegistry::add(const std::type_info& type, std::shared_ptr<void> instance,
                          Factory factory) const {
  if (!instance && !factory) {
    throw std::logic_error("di: null factory registered for " + typeName(type));
  }
  auto [entry, added] = registrations().try_emplace(type);
  if (!added) throw std::logic_error("di: " + typeName(type) + " is already registered");
  entry->second.instance = std::move(instance);
  entry->second.factory = std::move(factory);
}

const std::shared_ptr<void>& ServiceRegistry::lookup(const std::type_info& type) const {
  auto found = registrations().find(type);
  if (found == registrations().end()) {
    throw std::logic_error("di: no service registered for " + typeName(type));
  }
  // Elements of an unordered_map keep their address when a factory registers more types.
  Registration& entry = found->second;
  if (!entry.instance) {
    if (entry.building) {
      throw std::logic_error("di: the factory of " + typeName(type) + " looks up its own type");
    }
    entry.building = true;
    try {
      std::shared_ptr<void> built = entry.factory();
      entry.building = false;
      if (!built) throw std::logic_error("di: the factory of " + typeName(type) + " returned null");
      entry.instance = std::move(built);
      entry.factory = nullptr;
    } catch (...) {
      entry.building = false;
      throw;
    }
  }
  return entry.instance;
}

void ServiceRegistry::resetForTests() const {
  platform::settlePendingWork(std::chrono::seconds(10));
  // Moved out first: a service's destructor may still look at the registry.
  Registrations dropped = std::move(registrations());
  registrations().clear();
}

}  // namespace orvanta
