#include "platform/store/libsecret_secret_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "platform/async/timer.h"

namespace platform::store {
namespace {

std::exception_ptr unavailable(const char* operation, const std::string& reason) {
  return std::make_exception_ptr(SecretStoreUnavailable(
      std::string("the secret store is not available (") + operation + "): " + reason));
}

// One libsecret call in flight. The completion callback owns it (through the heap-allocated
// shared_ptr passed as user data); the time-out timer only looks at it, so a late completion
// after the time-out still finds it and only frees libsecret's result.
template <class T>
struct Call {
  Call(const char* operation, std::chrono::milliseconds timeout)
      : operation(operation), cancellable(g_cancellable_new()) {
    timer = Timer(timeout, [this] {
      promise.reject(unavailable(this->operation, "no answer in time"));
      g_cancellable_cancel(cancellable);
    });
  }
  ~Call() { g_object_unref(cancellable); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const char* operation;
  Promise<T> promise;
  GCancellable* cancellable;
  Timer timer;
};

template <class T>
using CallHandle = std::shared_ptr<Call<T>>;

// The user data for a libsecret callback: a new owning handle on `call`.
template <class T>
gpointer userData(const CallHandle<T>& call) {
  return new CallHandle<T>(call);
}

// Takes back the owning handle in a libsecret callback and stops the call's time-out.
template <class T>
CallHandle<T> takeCall(gpointer data) {
  std::unique_ptr<CallHandle<T>> holder(static_cast<CallHandle<T>*>(data));
  CallHandle<T> call = std::move(*holder);
  call->timer.cancel();
  return call;
}

// Rejects the call with the libsecret error (and frees it); false when there was none.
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

void onLookup(GObject*, GAsyncResult* result, gpointer data) {
  auto call = takeCall<std::optional<std::string>>(data);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_finish(result, &error);
  if (rejectOnError(*call, error)) return;
  if (value == nullptr) {
    call->promise.resolve(std::nullopt);
    return;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes, length);
  secret_value_unref(value);
  call->promise.resolve(std::move(secret));
}

void onStore(GObject*, GAsyncResult* result, gpointer data) {
  auto call = takeCall<void>(data);
  GError* error = nullptr;
  secret_password_store_finish(result, &error);
  if (!rejectOnError(*call, error)) call->promise.resolve();
}

void onClear(GObject*, GAsyncResult* result, gpointer data) {
  auto call = takeCall<void>(data);
  GError* error = nullptr;
  // FALSE without an error: there was nothing to remove, which is success.
  secret_password_clear_finish(result, &error);
  if (!rejectOnError(*call, error)) call->promise.resolve();
}

SecretSchema* schemaOf(void* schema) { return static_cast<SecretSchema*>(schema); }

}  // namespace

LibsecretSecretStore::LibsecretSecretStore(std::string applicationId,
                                           std::chrono::milliseconds timeout)
    : applicationId_(std::move(applicationId)),
      timeout_(timeout),
      // A schema made by secret_schema_new is reference-counted, so calls still in flight keep it
      // alive after this store is gone.
      schema_(secret_schema_new(applicationId_.c_str(), SECRET_SCHEMA_NONE, "key",
                                SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}

LibsecretSecretStore::~LibsecretSecretStore() { secret_schema_unref(schemaOf(schema_)); }

Future<std::optional<std::string>> LibsecretSecretStore::read(std::string key) {
  auto call = std::make_shared<Call<std::optional<std::string>>>("read", timeout_);
  Future<std::optional<std::string>> result = call->promise.future();
  secret_password_lookupv(schemaOf(schema_), attributesFor(key).get(), call->cancellable, &onLookup,
                          userData(call));
  return result;
}

Future<void> LibsecretSecretStore::write(std::string key, std::string value) {
  auto call = std::make_shared<Call<void>>("write", timeout_);
  Future<void> result = call->promise.future();
  std::unique_ptr<SecretValue, decltype(&secret_value_unref)> secret(
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"),
      &secret_value_unref);
  std::string label = applicationId_ + ": " + key;
  secret_password_storev_binary(schemaOf(schema_), attributesFor(key).get(),
                                SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(),
                                call->cancellable, &onStore, userData(call));
  return result;
}

Future<void> LibsecretSecretStore::remove(std::string key) {
  auto call = std::make_shared<Call<void>>("remove", timeout_);
  Future<void> result = call->promise.future();
  secret_password_clearv(schemaOf(schema_), attributesFor(key).get(), call->cancellable, &onClear,
                         userData(call));
  return result;
}

}  // namespace platform::store
