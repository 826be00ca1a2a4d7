#include "platform/embedding/embedder_plugin_registry.h"

struct _EmbedderPluginRegistrar {
  GObject parent_instance;
  gchar* plugin_name;
  EmbedderMessenger* messenger;
  GWeakRef view;
};

G_DEFINE_TYPE(EmbedderPluginRegistrar, embedder_plugin_registrar, G_TYPE_OBJECT)

static void embedder_plugin_registrar_finalize(GObject* object) {
  EmbedderPluginRegistrar* self = EMBEDDER_PLUGIN_REGISTRAR(object);
  g_free(self->plugin_name);
  g_clear_object(&self->messenger);
  g_weak_ref_clear(&self->view);
  G_OBJECT_CLASS(embedder_plugin_registrar_parent_class)->finalize(object);
}

static void embedder_plugin_registrar_class_init(EmbedderPluginRegistrarClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = embedder_plugin_registrar_finalize;
}

static void embedder_plugin_registrar_init(EmbedderPluginRegistrar* self) {
  g_weak_ref_init(&self->view, nullptr);
}

const gchar* embedder_plugin_registrar_get_plugin_name(EmbedderPluginRegistrar* registrar) {
  g_return_val_if_fail(EMBEDDER_IS_PLUGIN_REGISTRAR(registrar), nullptr);
  return registrar->plugin_name;
}

EmbedderMessenger* embedder_plugin_registrar_get_messenger(EmbedderPluginRegistrar* registrar) {
  g_return_val_if_fail(EMBEDDER_IS_PLUGIN_REGISTRAR(registrar), nullptr);
  return registrar->messenger;
}

GtkWidget* embedder_plugin_registrar_get_view(EmbedderPluginRegistrar* registrar) {
  g_return_val_if_fail(EMBEDDER_IS_PLUGIN_REGISTRAR(registrar), nullptr);
  GObject* view = static_cast<GObject*>(g_weak_ref_get(&registrar->view));
  if (view == nullptr) return nullptr;
  // The view is owned by its window; hand out a borrowed pointer.
  g_object_unref(view);
  return GTK_WIDGET(view);
}

struct _EmbedderPluginRegistry {
  GObject parent_instance;
  EmbedderMessenger* messenger;
  GWeakRef view;
};

G_DEFINE_TYPE(EmbedderPluginRegistry, embedder_plugin_registry, G_TYPE_OBJECT)

static void embedder_plugin_registry_finalize(GObject* object) {
  EmbedderPluginRegistry* self = EMBEDDER_PLUGIN_REGISTRY(object);
  g_clear_object(&self->messenger);
  g_weak_ref_clear(&self->view);
  G_OBJECT_CLASS(embedder_plugin_registry_parent_class)->finalize(object);
}

static void embedder_plugin_registry_class_init(EmbedderPluginRegistryClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = embedder_plugin_registry_finalize;
}

static void embedder_plugin_registry_init(EmbedderPluginRegistry* self) {
  g_weak_ref_init(&self->view, nullptr);
}

EmbedderPluginRegistry* embedder_plugin_registry_new(GtkWidget* view,
                                                     EmbedderMessenger* messenger) {
  g_return_val_if_fail(EMBEDDER_IS_MESSENGER(messenger), nullptr);
  auto* self = EMBEDDER_PLUGIN_REGISTRY(g_object_new(embedder_plugin_registry_get_type(), nullptr));
  self->messenger = EMBEDDER_MESSENGER(g_object_ref(messenger));
  g_weak_ref_set(&self->view, view);
  return self;
}

EmbedderPluginRegistrar* embedder_plugin_registry_get_registrar_for_plugin(
    EmbedderPluginRegistry* registry, const gchar* name) {
  g_return_val_if_fail(EMBEDDER_IS_PLUGIN_REGISTRY(registry) && name != nullptr, nullptr);
  auto* registrar =
      EMBEDDER_PLUGIN_REGISTRAR(g_object_new(embedder_plugin_registrar_get_type(), nullptr));
  registrar->plugin_name = g_strdup(name);
  registrar->messenger = EMBEDDER_MESSENGER(g_object_ref(registry->messenger));
  GObject* view = static_cast<GObject*>(g_weak_ref_get(&registry->view));
  g_weak_ref_set(&registrar->view, view);
  if (view != nullptr) g_object_unref(view);
  return registrar;
}
