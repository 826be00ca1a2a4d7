#include "platform/store/libsecret_secret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/async/timer.h"

namespace platform::store {
namespace {

using std::chrono::milliseconds;

constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";

std::exception_ptr unavailable(const char* operation, const std::string& reason) {
  return std::make_exception_ptr(SecretStoreUnavailable(
      std::string("the secret store is not available (") + operation + "): " + reason));
}

// One reference on a GObject, given back when the last copy goes.
template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  static ObjectRef take(T* object) {
    ObjectRef ref;
    ref.object_ = object;
    return ref;
  }
  ObjectRef(const ObjectRef& other)
      : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ObjectRef() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }

 private:
  T* object_ = nullptr;
};

}  // namespace

struct LibsecretSecretStore::Connection {
  enum class Phase { unknown, opening, open, unavailable };

  Connection(std::string applicationId, milliseconds timeout, milliseconds promptTimeout)
      : applicationId(std::move(applicationId)),
        timeout(timeout),
        promptTimeout(promptTimeout),
        // A schema made by secret_schema_new is reference-counted; the connection holds one.
        schema(secret_schema_new(this->applicationId.c_str(), SECRET_SCHEMA_NONE, "key",
                                 SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}
  ~Connection() { secret_schema_unref(schema); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The first verdict stands for the life of the connection.
  void markUnavailable(std::exception_ptr error) {
    if (phase == Phase::unavailable) return;
    phase = Phase::unavailable;
    verdict = std::move(error);
  }

  const std::string applicationId;
  const milliseconds timeout;
  const milliseconds promptTimeout;
  SecretSchema* const schema;

  Phase phase = Phase::unknown;
  Future<void> opened;         // while opening, and after
  std::exception_ptr verdict;  // why the store is unavailable
  ObjectRef<SecretService> service;
  std::string collectionPath;  // the default collection's D-Bus object path
};

namespace {

using Connection = LibsecretSecretStore::Connection;
using ConnectionHandle = std::shared_ptr<Connection>;

// --- One libsecret or D-Bus call in flight ----------------------------------------------------

// The completion callback owns the call (through the heap-allocated shared_ptr passed as user
// data); the time-out timer only looks at it, so a late completion after the time-out still finds
// it and only frees the late result. A call that runs out of time makes the store unavailable.
template <class T>
struct Call {
  Call(ConnectionHandle connection, const char* operation)
      : connection(std::move(connection)), operation(operation), cancellable(g_cancellable_new()) {
    timer = Timer(this->connection->timeout, [this] {
      std::exception_ptr error = unavailable(this->operation, "no answer in time");
      this->connection->markUnavailable(error);
      promise.reject(error);
      g_cancellable_cancel(cancellable);
    });
  }
  ~Call() { g_object_unref(cancellable); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  ConnectionHandle connection;
  const char* operation;
  Promise<T> promise;
  GCancellable* cancellable;
  Timer timer;
};

template <class T>
using CallHandle = std::shared_ptr<Call<T>>;

template <class T>
CallHandle<T> startCall(const ConnectionHandle& connection, const char* operation) {
  return std::make_shared<Call<T>>(connection, operation);
}

// The user data for a callback: a new owning handle on `call`.
template <class T>
gpointer userData(const CallHandle<T>& call) {
  return new CallHandle<T>(call);
}

// Takes back the owning handle in a callback and stops the call's time-out.
template <class T>
CallHandle<T> takeCall(gpointer data) {
  std::unique_ptr<CallHandle<T>> holder(static_cast<CallHandle<T>*>(data));
  CallHandle<T> call = std::move(*holder);
  call->timer.cancel();
  return call;
}

// Rejects the call with the error (and frees it); false when there was none.
template <class T>
bool rejectOnError(Call<T>& call, GError* error) {
  if (error == nullptr) return false;
  call.promise.reject(unavailable(call.operation, error->message));
  g_error_free(error);
  return true;
}

using Attributes = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;

Attributes attributesFor(const std::string& key) {
  Attributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free),
                        &g_hash_table_unref);
  g_hash_table_insert(attributes.get(), g_strdup("key"), g_strdup(key.c_str()));
  return attributes;
}

std::vector<std::string> objectPaths(GVariant* array) {
  std::vector<std::string> paths;
  if (array == nullptr || !g_variant_is_of_type(array, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
    return paths;
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

bool contains(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// --- Finding the default collection -----------------------------------------------------------

void onService(GObject*, GAsyncResult* result, gpointer data) {
  auto call = takeCall<ObjectRef<SecretService>>(data);
  GError* error = nullptr;
  SecretService* service = secret_service_get_finish(result, &error);
  if (rejectOnError(*call, error)) return;
  call->promise.resolve(ObjectRef<SecretService>::take(service));
}

Future<ObjectRef<SecretService>> connectService(const ConnectionHandle& connection) {
  auto call = startCall<ObjectRef<SecretService>>(connection, "connect");
  Future<ObjectRef<SecretService>> result = call->promise.future();
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, call->cancellable, &onService, userData(call));
  return result;
}

struct DefaultCollection {
  std::string path;
  bool locked = false;
};

void onCollection(GObject*, GAsyncResult* result, gpointer data) {
  auto call = takeCall<std::optional<DefaultCollection>>(data);
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_finish(result, &error);
  if (rejectOnError(*call, error)) return;
  // No collection and no error: the service has no default collection.
  if (collection == nullptr) {
    call->promise.resolve(std::nullopt);
    return;
  }
  DefaultCollection found;
  found.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
  found.locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  call->promise.resolve(std::move(found));
}

Future<std::optional<DefaultCollection>> findDefaultCollection(const ConnectionHandle& connection) {
  auto call = startCall<std::optional<DefaultCollection>>(connection, "connect");
  Future<std::optional<DefaultCollection>> result = call->promise.future();
  secret_collection_for_alias(connection->service.get(), SECRET_COLLECTION_DEFAULT,
                              SECRET_COLLECTION_NONE, call->cancellable, &onCollection,
                              userData(call));
  return result;
}

// --- Unlocking it: the service's Unlock, then its prompt ---------------------------------------

struct UnlockAnswer {
  std::vector<std::string> unlocked;
  std::string prompt;  // "/" when no prompt is needed
};

void onUnlock(GObject* source, GAsyncResult* result, gpointer data) {
  auto call = takeCall<UnlockAnswer>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
  if (rejectOnError(*call, error)) return;
  UnlockAnswer answer;
  answer.prompt = "/";
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(aoo)"))) {
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    answer.unlocked = objectPaths(unlocked);
    g_variant_unref(unlocked);
    const gchar* prompt = nullptr;
    g_variant_get_child(reply, 1, "&o", &prompt);
    answer.prompt = prompt;
  }
  g_variant_unref(reply);
  call->promise.resolve(std::move(answer));
}

Future<UnlockAnswer> requestUnlock(const ConnectionHandle& connection, const std::string& path) {
  auto call = startCall<UnlockAnswer>(connection, "unlock");
  Future<UnlockAnswer> result = call->promise.future();
  const gchar* paths[] = {path.c_str(), nullptr};
  g_dbus_proxy_call(G_DBUS_PROXY(connection->service.get()), "Unlock",
                    g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), G_DBUS_CALL_FLAGS_NONE,
                    -1, call->cancellable, &onUnlock, userData(call));
  return result;
}

// One prompt of the service, shown and waited for: it completes with the prompt's result (the
// objects it unlocked), or fails when it was dismissed, could not be shown, or stayed open past
// the prompt time-out. The service takes calls on a prompt only from the connection that asked
// for it, so this uses the service proxy's own connection.
class ServicePrompt {
 public:
  ServicePrompt(const ConnectionHandle& connection, std::string path)
      : bus_(G_DBUS_CONNECTION(
            g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(connection->service.get()))))),
        path_(std::move(path)),
        callTimeout_(connection->timeout),
        promptTimeout_(connection->promptTimeout) {
    GDBusProxy* proxy = G_DBUS_PROXY(connection->service.get());
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    name_ = owner ? owner : g_dbus_proxy_get_name(proxy);
    g_free(owner);
  }
  ~ServicePrompt() {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  ServicePrompt(const ServicePrompt&) = delete;
  ServicePrompt& operator=(const ServicePrompt&) = delete;

  static Future<std::vector<std::string>> show(std::shared_ptr<ServicePrompt> self) {
    Future<std::vector<std::string>> answered = self->answer_.future();
    subscribe(self);
    g_dbus_connection_call(self->bus_, self->name_.c_str(), self->path_.c_str(), kPromptInterface,
                           "Prompt", g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(self->callTimeout_.count()), nullptr, &onShown,
                           new std::weak_ptr<ServicePrompt>(self));
    std::weak_ptr<ServicePrompt> weak = self;
    self->timer_ = Timer(self->promptTimeout_, [weak] {
      if (auto prompt = weak.lock()) prompt->giveUp();
    });
    return answered;
  }

 private:
  using Weak = std::weak_ptr<ServicePrompt>;

  static void subscribe(const std::shared_ptr<ServicePrompt>& self) {
    self->subscription_ = g_dbus_connection_signal_subscribe(
        self->bus_, self->name_.c_str(), kPromptInterface, "Completed", self->path_.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &onCompleted, new Weak(self),
        [](gpointer data) { delete static_cast<Weak*>(data); });
  }

  static void onShown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    if (error == nullptr) return;
    if (auto self = weak->lock()) {
      self->answer_.reject(
          unavailable("unlock", std::string("the prompt could not be shown: ") + error->message));
    }
    g_error_free(error);
  }

  static void onCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = FALSE;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(bv)", &dismissed, &value);
    std::vector<std::string> result = objectPaths(value);
    g_variant_unref(value);
    self->timer_.cancel();
    if (dismissed) {
      self->answer_.reject(unavailable("unlock", "the unlock prompt was dismissed"));
    } else {
      self->answer_.resolve(std::move(result));
    }
  }

  // The prompt is left open for the person, who may still answer it for the next start; this
  // store stops waiting. (Dismissing an unlock prompt while it is shown ends gnome-keyring-daemon
  // 42 on an assertion, so the store never does.)
  void giveUp() {
    answer_.reject(unavailable("unlock", "the unlock prompt was not answered in time"));
  }

  GDBusConnection* bus_;
  std::string name_;
  std::string path_;
  milliseconds callTimeout_;
  milliseconds promptTimeout_;
  guint subscription_ = 0;
  Promise<std::vector<std::string>> answer_;
  Timer timer_;
};

Future<void> unlockCollection(ConnectionHandle connection, std::string path) {
  Future<UnlockAnswer> asked = requestUnlock(connection, path);
  UnlockAnswer answer = co_await asked;
  bool unlocked = contains(answer.unlocked, path);
  if (!unlocked && answer.prompt != "/") {
    auto prompt = std::make_shared<ServicePrompt>(connection, answer.prompt);
    Future<std::vector<std::string>> answered = ServicePrompt::show(prompt);
    std::vector<std::string> result = co_await answered;
    unlocked = contains(result, path);
  }
  if (!unlocked) std::rethrow_exception(unavailable("unlock", "the default keyring stays locked"));
}

// Finds the default collection once and unlocks it when it is locked.
Future<void> open(ConnectionHandle connection) {
  std::exception_ptr failure;
  try {
    Future<ObjectRef<SecretService>> connected = connectService(connection);
    connection->service = co_await connected;
    Future<std::optional<DefaultCollection>> found = findDefaultCollection(connection);
    std::optional<DefaultCollection> collection = co_await found;
    if (!collection) {
      std::rethrow_exception(unavailable("connect", "the Secret Service has no default keyring"));
    }
    if (collection->locked) {
      Future<void> unlocked = unlockCollection(connection, collection->path);
      co_await unlocked;
    }
    connection->collectionPath = collection->path;
    connection->phase = Connection::Phase::open;
  } catch (const SecretStoreUnavailable&) {
    failure = std::current_exception();
  }
  if (failure) {
    connection->markUnavailable(failure);
    std::rethrow_exception(failure);
  }
}

// Completes when the store may be used; fails with the verdict once it is unavailable.
Future<void> whenOpen(const ConnectionHandle& connection) {
  switch (connection->phase) {
    case Connection::Phase::open:
      return Future<void>::ready();
    case Connection::Phase::unavailable:
      return Future<void>::failed(connection->verdict);
    case Connection::Phase::opening:
      return connection->opened;
    case Connection::Phase::unknown:
      break;
  }
  connection->phase = Connection::Phase::opening;
  connection->opened = open(connection);
  return connection->opened;
}

// --- Items ----------------------------------------------------------------------------------

struct FoundItem {
  ObjectRef<SecretItem> item;
  bool locked = false;
  std::optional<std::string> secret;  // loaded for unlocked items when asked for
};

void onSearch(GObject* source, GAsyncResult* result, gpointer data) {
  auto call = takeCall<std::vector<FoundItem>>(data);
  GError* error = nullptr;
  GList* items = secret_service_search_finish(SECRET_SERVICE(source), result, &error);
  if (rejectOnError(*call, error)) return;
  std::vector<FoundItem> found;
  for (GList* entry = items; entry != nullptr; entry = entry->next) {
    auto* item = static_cast<SecretItem*>(entry->data);
    FoundItem each;
    each.item = ObjectRef<SecretItem>::take(item);
    each.locked = secret_item_get_locked(item);
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      each.secret = std::string(bytes, length);
      secret_value_unref(value);
    }
    found.push_back(std::move(each));
  }
  g_list_free(items);
  call->promise.resolve(std::move(found));
}

// Every item under `key`, in all collections. Locked items are listed but never unlocked (that
// could prompt); `loadSecrets` loads the values of the unlocked ones.
Future<std::vector<FoundItem>> search(const ConnectionHandle& connection, const char* operation,
                                      const std::string& key, bool loadSecrets) {
  auto call = startCall<std::vector<FoundItem>>(connection, operation);
  Future<std::vector<FoundItem>> result = call->promise.future();
  const auto flags = static_cast<SecretSearchFlags>(
      SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
  secret_service_search(connection->service.get(), connection->schema, attributesFor(key).get(),
                        flags, call->cancellable, &onSearch, userData(call));
  return result;
}

void onStore(GObject* source, GAsyncResult* result, gpointer data) {
  auto call = takeCall<void>(data);
  GError* error = nullptr;
  secret_service_store_finish(SECRET_SERVICE(source), result, &error);
  if (!rejectOnError(*call, error)) call->promise.resolve();
}

void onDelete(GObject* source, GAsyncResult* result, gpointer data) {
  auto call = takeCall<void>(data);
  GError* error = nullptr;
  secret_item_delete_finish(SECRET_ITEM(source), result, &error);
  if (!rejectOnError(*call, error)) call->promise.resolve();
}

Future<void> deleteItem(const ConnectionHandle& connection, const ObjectRef<SecretItem>& item) {
  auto call = startCall<void>(connection, "remove");
  Future<void> result = call->promise.future();
  secret_item_delete(item.get(), call->cancellable, &onDelete, userData(call));
  return result;
}

Future<std::optional<std::string>> readItem(ConnectionHandle connection, std::string key) {
  Future<void> opened = whenOpen(connection);
  co_await opened;
  Future<std::vector<FoundItem>> searched = search(connection, "read", key, true);
  std::vector<FoundItem> items = co_await searched;
  bool unreadable = false;
  for (const FoundItem& item : items) {
    if (!item.locked && item.secret) co_return item.secret;
    unreadable = true;
  }
  if (unreadable) std::rethrow_exception(unavailable("read", "the item is locked"));
  co_return std::nullopt;
}

Future<void> writeItem(ConnectionHandle connection, std::string key, std::string value) {
  Future<void> opened = whenOpen(connection);
  co_await opened;
  auto call = startCall<void>(connection, "write");
  Future<void> stored = call->promise.future();
  std::unique_ptr<SecretValue, decltype(&secret_value_unref)> secret(
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"),
      &secret_value_unref);
  const std::string label = connection->applicationId + ": " + key;
  // Into the collection found at the start, by its path: a collection alias could make the
  // service create a keyring.
  secret_service_store(connection->service.get(), connection->schema, attributesFor(key).get(),
                       connection->collectionPath.c_str(), label.c_str(), secret.get(),
                       call->cancellable, &onStore, userData(call));
  co_await stored;
}

Future<void> removeItem(ConnectionHandle connection, std::string key) {
  Future<void> opened = whenOpen(connection);
  co_await opened;
  Future<std::vector<FoundItem>> searched = search(connection, "remove", key, false);
  std::vector<FoundItem> items = co_await searched;
  bool lockedLeft = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].locked) {
      lockedLeft = true;
      continue;
    }
    ObjectRef<SecretItem> item = items[i].item;
    Future<void> deleted = deleteItem(connection, item);
    co_await deleted;
  }
  if (lockedLeft) std::rethrow_exception(unavailable("remove", "the item is locked"));
}

}  // namespace

LibsecretSecretStore::LibsecretSecretStore(std::string applicationId, milliseconds timeout,
                                           milliseconds promptTimeout)
    : connection_(std::make_shared<Connection>(std::move(applicationId), timeout, promptTimeout)) {}

LibsecretSecretStore::~LibsecretSecretStore() = default;

Future<std::optional<std::string>> LibsecretSecretStore::read(std::string key) {
  return readItem(connection_, std::move(key));
}

Future<void> LibsecretSecretStore::write(std::string key, std::string value) {
  return writeItem(connection_, std::move(key), std::move(value));
}

Future<void> LibsecretSecretStore::remove(std::string key) {
  return removeItem(connection_, std::move(key));
}

}  // namespace platform::store
