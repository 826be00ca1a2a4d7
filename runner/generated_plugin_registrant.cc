#include "runner/generated_plugin_registrant.h"

#include "platform/embedding/plugins/crash_report_plugin.h"
#include "platform/embedding/plugins/gtk_application_plugin.h"
#include "platform/embedding/plugins/url_opener_plugin.h"

void register_plugins(EmbedderPluginRegistry* registry) {
  g_autoptr(EmbedderPluginRegistrar) gtk_application_registrar =
      embedder_plugin_registry_get_registrar_for_plugin(registry, "GtkApplicationPlugin");
  gtk_application_plugin_register_with_registrar(gtk_application_registrar);
  g_autoptr(EmbedderPluginRegistrar) crash_report_registrar =
      embedder_plugin_registry_get_registrar_for_plugin(registry, "CrashReportPlugin");
  crash_report_plugin_register(crash_report_registrar);
  g_autoptr(EmbedderPluginRegistrar) url_opener_registrar =
      embedder_plugin_registry_get_registrar_for_plugin(registry, "UrlOpenerPlugin");
  url_opener_plugin_register_with_registrar(url_opener_registrar);
}
