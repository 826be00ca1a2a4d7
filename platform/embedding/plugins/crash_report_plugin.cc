/*
 * Registers nothing; the function exists so callers can treat it like other plug-ins.
 */
#include "platform/embedding/plugins/crash_report_plugin.h"

void crash_report_plugin_register(EmbedderPluginRegistrar*) {}
