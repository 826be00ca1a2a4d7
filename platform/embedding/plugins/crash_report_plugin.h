// The crash-reporting plug-in. The app drives the native crash-reporting library itself, so the
// plug-in has nothing to register.
#pragma once

#include "platform/embedding/embedder_plugin_registry.h"

G_BEGIN_DECLS

void crash_report_plugin_register(EmbedderPluginRegistrar* registrar);

G_END_DECLS
