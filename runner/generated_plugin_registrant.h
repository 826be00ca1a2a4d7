#pragma once

#include "platform/embedding/embedder_plugin_registry.h"

// Registers the launcher's plug-ins with `registry`.
void register_plugins(EmbedderPluginRegistry* registry);
