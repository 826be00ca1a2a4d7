// The one C interface between the host (the launcher's embedding view) and the app library.
//
// The host loads the app library and calls its exported entry once, on the GTK main thread, after
// the view has been realized. The app puts its root widget into `host->container` and talks to
// the host's plug-ins over named channels; every message and every reply is a JSON text.
#pragma once

#include <gtk/gtk.h>
#include <stddef.h>

G_BEGIN_DECLS

// The name of the entry the host looks up in the app library.
#define EMBEDDER_APP_ENTRY_SYMBOL "embedder_app_main"

// Marks the entry as the library's exported symbol (the build hides everything else).
#define EMBEDDER_APP_EXPORT __attribute__((visibility("default")))

typedef struct _EmbedderHost EmbedderHost;

// One received message waiting for its answer. The receiver answers it exactly once; the
// responder is invalid afterwards.
typedef struct _EmbedderResponder EmbedderResponder;

// Called once with the receiver's reply. `reply` is NULL when nobody handles the channel, when
// the receiver answered without a reply, or when the messenger shut down before an answer came.
typedef void (*EmbedderReplyCallback)(const char* reply, gpointer user_data);

// Handles one message received on `channel`; answer it with the matching respond function.
typedef void (*EmbedderMessageHandler)(const char* channel, const char* message,
                                       EmbedderResponder* responder, gpointer user_data);

struct _EmbedderHost {
  // sizeof(EmbedderHost) of the host that filled it in; fields are only ever appended.
  size_t struct_size;
  // Where the app adds its root widget (the host's view; it holds one child).
  GtkContainer* container;
  // The app's asset directory (absolute path).
  const char* assets_path;
  // Sends `message` to the plug-in that handles `channel`; `reply` (may be NULL) is called once,
  // later, from the main loop. Delivery is asynchronous and in order.
  void (*send)(const EmbedderHost* host, const char* channel, const char* message,
               EmbedderReplyCallback reply, gpointer user_data);
  // Sets (or, with NULL, clears) the app's handler for messages that plug-ins send on `channel`.
  // Messages sent before a handler is set are kept and delivered in order once it is.
  void (*set_handler)(const EmbedderHost* host, const char* channel, EmbedderMessageHandler handler,
                      gpointer user_data);
  // Answers a message the app's handler received; `reply` may be NULL.
  void (*respond)(const EmbedderHost* host, EmbedderResponder* responder, const char* reply);
};

// The app's entry: `argv` holds the entry arguments (argv[argc] is NULL). The host, its container
// and the strings stay valid while the view lives. A non-zero result is logged by the host.
typedef int (*EmbedderAppMain)(const EmbedderHost* host, int argc, const char* const* argv);

EMBEDDER_APP_EXPORT int embedder_app_main(const EmbedderHost* host, int argc,
                                          const char* const* argv);

G_END_DECLS
