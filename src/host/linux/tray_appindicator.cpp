// The tray icon as a StatusNotifierItem through libayatana-appindicator: the item registers with
// the session's org.kde.StatusNotifierWatcher (and again whenever a watcher appears) and exports
// its GtkMenu over com.canonical.dbusmenu. The item offers no Activate method, so a tray host
// opens the menu on a left click. With no tray host on the bus the icon simply stays unseen.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "host/linux/tray_appindicator.h"

#include <gtk/gtk.h>

#include "host/guarded.h"
#include "host/linux/gobject.h"

namespace host::linux_backend {
namespace {

constexpr const char* kIconName = "vornell-tray";

// The icon as a PNG in the user's runtime directory, the form a tray host reads an icon in.
Result<std::string> write_icon(const Image& icon) {
  if (!icon.rgba || icon.width == 0 || icon.height == 0) return fail("the tray icon has no image");
  g_autofree gchar* dir = g_build_filename(g_get_user_runtime_dir(), "vornell", nullptr);
  if (g_mkdir_with_parents(dir, 0700) != 0)
    return fail(std::string("cannot create the tray icon's folder ") + dir + ": " +
                g_strerror(errno));
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  g_autofree gchar* png = nullptr;
  gsize size = 0;
  g_autoptr(GError) error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr))
    return fail(std::string("cannot encode the tray icon: ") + error->message);
  g_autofree gchar* file = g_strconcat(dir, "/", kIconName, ".png", nullptr);
  // Written by renaming a complete file, so a host never reads half an icon.
  if (!g_file_set_contents(file, png, static_cast<gssize>(size), &error))
    return fail(std::string("cannot write the tray icon: ") + error->message);
  return std::string(dir);
}

class IndicatorTray final : public TrayIcon {
 public:
  explicit IndicatorTray(TrayActivate activate) : activate_(std::move(activate)) {}

  Outcome build(const TrayConfig& config) {
    auto dir = write_icon(config.icon);
    if (!dir) return std::unexpected(dir.error());

    menu_.reset(GTK_MENU(g_object_ref_sink(gtk_menu_new())));
    for (const MenuItem& entry : config.menu) {
      GtkWidget* widget = gtk_menu_item_new_with_label(entry.text.c_str());
      if (!widget) return fail("cannot make the menu item `" + entry.id + "`");
      gtk_widget_set_sensitive(widget, entry.enabled);
      items_.push_back(std::make_unique<Item>(this, entry.id));
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), items_.back().get());
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
    }

    // The item's id is the host's own, one per process; nothing reads it back.
    const std::string id = "vornell-" + std::to_string(getpid());
    indicator_.reset(app_indicator_new_with_path(id.c_str(), kIconName,
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 dir->c_str()));
    if (!indicator_) return fail("cannot make the tray icon");
    // No title and no tooltip: the icon and its menu say all there is.
    app_indicator_set_menu(indicator_.get(), menu_.get());
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
  struct Item {
    IndicatorTray* tray;
    std::string id;
  };

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<Item*>(data);
    guarded("a tray menu item", [item] { item->tray->activate_(item->id); });
  }

  // A menu keeps a window of its own, which only destroying lets go.
  struct DestroyMenu {
    void operator()(GtkMenu* menu) const {
      gtk_widget_destroy(GTK_WIDGET(menu));
      g_object_unref(menu);
    }
  };

  TrayActivate activate_;
  // Destroyed in reverse: the item leaves the bus first, then the menu, then the items' ids.
  std::vector<std::unique_ptr<Item>> items_;
  std::unique_ptr<GtkMenu, DestroyMenu> menu_;
  GObjectPtr<AppIndicator> indicator_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> make_tray_icon(const TrayConfig& config, TrayActivate activate) {
  auto tray = std::make_unique<IndicatorTray>(std::move(activate));
  if (Outcome built = tray->build(config); !built) return std::unexpected(built.error());
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace host::linux_backend
