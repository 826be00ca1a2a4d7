// Opens web pages and mail drafts with the desktop's default handler, on the channel
// "url_opener":
//   request {"method":"open","url":"https://…"}  (or a "mailto:" address)
//   reply   {"ok":true}, or {"ok":false,"error":"…"} when the URL is not valid or no handler
//           could open it.
#pragma once

#include "platform/embedding/embedder_plugin_registry.h"

G_BEGIN_DECLS

#define URL_OPENER_PLUGIN_CHANNEL "url_opener"

void url_opener_plugin_register_with_registrar(EmbedderPluginRegistrar* registrar);

G_END_DECLS
