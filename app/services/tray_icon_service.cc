#include "app/services/tray_icon_service.h"

#include <utility>

#include "platform/embedding_client/host_channels.h"

namespace orvanta {

namespace {

GtkWidget* hostContainer() {
  auto* channels = platform::embedding::currentHostChannels();
  if (channels == nullptr || channels->host()->container == nullptr) return nullptr;
  return GTK_WIDGET(channels->host()->container);
}

}  // namespace

void TrayNavigationNotifier::setValue(std::optional<TrayNavigationTarget> value) {
  if (value == value_) return;
  value_ = value;
  notifyListeners();
}

TrayIconService::TrayIconService(RootWidget rootWidget)
    : rootWidget_(rootWidget ? std::move(rootWidget) : RootWidget(hostContainer)) {}

platform::Future<void> TrayIconService::initialize() { return platform::Future<void>::ready(); }

void TrayIconService::showMainWindow() {
  GtkWidget* root = rootWidget_();
  if (root == nullptr) return;
  GtkWidget* toplevel = gtk_widget_get_toplevel(root);
  if (toplevel == nullptr || !gtk_widget_is_toplevel(toplevel) || !GTK_IS_WINDOW(toplevel)) return;
  gtk_window_present(GTK_WINDOW(toplevel));
}

}  // namespace orvanta
