// Named channels between plug-ins and the app, carrying JSON texts.
//
// Both directions deliver asynchronously from the main loop, in the order sent. Messages for the
// app wait until the app has set a handler for their channel; a message for a plug-in channel that
// nobody handles is answered with a NULL reply. Every reply callback is called exactly once: with
// the answer, or with NULL when the messenger shuts down first.
#pragma once

#include <glib-object.h>

#include "platform/embedding/embedder_app.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(EmbedderMessenger, embedder_messenger, EMBEDDER, MESSENGER, GObject)

EmbedderMessenger* embedder_messenger_new(void);

// Plug-in side: handles what the app sends on `channel` (NULL clears). `destroy` frees
// `user_data` when the handler is replaced or the messenger shuts down.
void embedder_messenger_set_plugin_handler(EmbedderMessenger* messenger, const char* channel,
                                           EmbedderMessageHandler handler, gpointer user_data,
                                           GDestroyNotify destroy);

// Plug-in side: sends `message` to the app on `channel`.
void embedder_messenger_send_to_app(EmbedderMessenger* messenger, const char* channel,
                                    const char* message, EmbedderReplyCallback reply,
                                    gpointer user_data);

// App side (behind EmbedderHost): sends `message` to the plug-in on `channel`.
void embedder_messenger_send_to_plugin(EmbedderMessenger* messenger, const char* channel,
                                       const char* message, EmbedderReplyCallback reply,
                                       gpointer user_data);

// App side (behind EmbedderHost): handles what plug-ins send on `channel` (NULL clears).
void embedder_messenger_set_app_handler(EmbedderMessenger* messenger, const char* channel,
                                        EmbedderMessageHandler handler, gpointer user_data);

// Answers a received message, from either side. A responder that was already answered is
// reported and ignored.
void embedder_responder_respond(EmbedderResponder* responder, const char* reply);

// Shuts the messenger down: pending and unanswered messages get NULL replies, handlers are
// released, later sends are answered with NULL. Also done when the messenger is disposed.
void embedder_messenger_shutdown(EmbedderMessenger* messenger);

G_END_DECLS
