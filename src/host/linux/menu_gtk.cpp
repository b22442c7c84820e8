#include "host/linux/menu_gtk.h"

#include <initializer_list>

#include "host/guarded.h"
#include "host/linux/gobject.h"

namespace host::linux_backend {
namespace {

using Action = std::function<void()>;

void on_action(GSimpleAction*, GVariant*, gpointer data) { guarded("a menu action", boxed<Action>(data)); }

void add_action(GtkApplication* app, const char* name, Action run) {
  g_autoptr(GSimpleAction) action = g_simple_action_new(name, nullptr);
  g_signal_connect_data(action, "activate", G_CALLBACK(on_action),
                        box(std::move(run)), free_boxed_closure<Action>, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
}

struct Item {
  const char* label;
  const char* action;
};

GMenu* section(std::initializer_list<Item> items) {
  GMenu* menu = g_menu_new();
  for (const Item& item : items) g_menu_append(menu, item.label, item.action);
  return menu;
}

// Appends a submenu of the sections, which it takes.
void submenu(GMenu* bar, const char* title, std::initializer_list<GMenu*> sections) {
  g_autoptr(GMenu) menu = g_menu_new();
  for (GMenu* s : sections) {
    g_autoptr(GMenu) taken = s;
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(taken));
  }
  g_menu_append_submenu(bar, title, G_MENU_MODEL(menu));
}

}  // namespace

void install_default_menu(GtkApplication* app, const std::string& product,
                          std::function<void()> quit, std::function<void()> hide) {
  add_action(app, "quit", std::move(quit));
  add_action(app, "hide", std::move(hide));

  const std::string about = "About " + product, hide_text = "Hide " + product,
                    quit_text = "Quit " + product;
  g_autoptr(GMenu) bar = g_menu_new();
  submenu(bar, product.c_str(),
          {section({{about.c_str(), nullptr}}),
           section({{hide_text.c_str(), "app.hide"}, {"Hide Others", nullptr}, {"Show All", nullptr}}),
           section({{quit_text.c_str(), "app.quit"}})});
  submenu(bar, "File", {section({{"Close Window", nullptr}})});
  submenu(bar, "Edit",
          {section({{"Undo", nullptr}, {"Redo", nullptr}}),
           section({{"Cut", nullptr}, {"Copy", nullptr}, {"Paste", nullptr},
                    {"Select All", nullptr}})});
  submenu(bar, "View", {section({{"Enter Full Screen", nullptr}})});
  submenu(bar, "Window", {section({{"Minimize", nullptr}, {"Zoom", nullptr}})});
  submenu(bar, "Help", {});
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
}

}  // namespace host::linux_backend
