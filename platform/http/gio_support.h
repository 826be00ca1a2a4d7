#pragma once

// GLib and GIO glue shared by the sources of platform/http; not part of its interface.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/async/future.h"
#include "platform/http/error.h"
#include "platform/http/headers.h"

typedef struct _SoupMessageHeaders SoupMessageHeaders;

namespace platform::http::detail {

// An owning reference on a GObject (g_object_ref on copy, g_object_unref on destruction).
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (the result of a *_new or a transfer-full getter).
  static GRef adopt(T* object) { return GRef(object); }
  // Adds a reference of its own.
  static GRef retain(T* object) {
    if (object) g_object_ref(object);
    return GRef(object);
  }

  GRef(const GRef& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_) g_object_unref(object_);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit GRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Owns a GUri.
struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

// Owns a GError.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  const GError* get() const { return error_; }
  std::string message() const { return error_ ? error_->message : "unknown error"; }

 private:
  GError* error_ = nullptr;
};

// Starts a GIO asynchronous operation through `start`, which receives the callback and its data
// to pass on, and completes with the operation's GAsyncResult (hand it to the *_finish function).
using AsyncStart = std::function<void(GAsyncReadyCallback, gpointer)>;
Future<GRef<GAsyncResult>> awaitAsync(const AsyncStart& start);

// The HttpErrorKind that fits a GIO, TLS, resolver or libsoup error.
HttpErrorKind kindOf(const GError* error);

// Runs `fn` on a later iteration of the default main context. Used to complete promises from
// libsoup's signal handlers without resuming coroutines inside libsoup's own code.
void deferToMainLoop(std::function<void()> fn);

// The headers of a libsoup request or answer, in their order.
Headers collectHeaders(SoupMessageHeaders* source);

}  // namespace platform::http::detail
