#pragma once

// `di`: the one process-wide service registry, keyed by type.
//
//   di.registerSingleton<Settings>(std::make_shared<Settings>());
//   di.registerLazySingleton<AuthSessionService>([] { return
//   std::make_shared<AuthSessionService>(); }); if (!di.isRegistered<Tray>()) … AuthSessionService&
//   auth = di.get<AuthSessionService>();
//
// The registry is created on first use and never destroyed: every service lives until the process
// ends. A lazy singleton's factory runs at the first get<T>() and its result is kept. Programming
// errors throw std::logic_error with a message that names the type: get<T>() of a type that was
// never registered, registering a type twice, a null instance or factory, and a lazy factory that
// (directly or not) looks up its own type. A factory that throws leaves the type unbuilt; the next
// get<T>() runs it again. Single-threaded, like the rest of the app.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace orvanta {

class ServiceRegistry {
 public:
  template <class T>
  bool isRegistered() const {
    return contains(typeid(T));
  }

  template <class T>
  void registerSingleton(std::shared_ptr<T> instance) const {
    if (!instance)
      throw std::logic_error("di: null instance registered for " + typeName(typeid(T)));
    add(typeid(T), std::shared_ptr<void>(std::move(instance)), nullptr);
  }

  // `factory` returns a std::shared_ptr<T> (or anything that converts to one).
  template <class T, class Factory>
  void registerLazySingleton(Factory factory) const {
    add(typeid(T), nullptr, [factory = std::move(factory)]() mutable {
      return std::shared_ptr<void>(std::shared_ptr<T>(factory()));
    });
  }

  template <class T>
  T& get() const {
    return *static_cast<T*>(lookup(typeid(T)).get());
  }

  // Drops every registration and the services it holds, once the requests and child programs
  // still in flight have ended (at most 10 s), so that none resumes a service that is gone.
  // Tests only.
  void resetForTests() const;

 private:
  using Factory = std::function<std::shared_ptr<void>()>;

  static std::string typeName(const std::type_info& type);
  bool contains(std::type_index type) const;
  void add(const std::type_info& type, std::shared_ptr<void> instance, Factory factory) const;
  const std::shared_ptr<void>& lookup(const std::type_info& type) const;
};

inline constexpr ServiceRegistry di{};

}  // namespace orvanta
