// The tray icon through libayatana-appindicator (or libappindicator), loaded at run time so
// that the program starts on desktops without it, and a GTK menu for it.
#include <dlfcn.h>

#include <fstream>

#include "log/log.hpp"
#include "shell/detail.hpp"

namespace quelmar::shell::detail {

namespace {

constexpr std::string_view log_target = "shell::window";

// The few entry points used, with their C signatures.
struct IndicatorApi {
  // Stays open once loaded, because the function pointers below point into the library.
  void* handle = nullptr;
  GObject* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(GObject*, int status) = nullptr;
  void (*set_menu)(GObject*, GtkMenu*) = nullptr;
  void (*set_title)(GObject*, const char*) = nullptr;
  void (*set_icon_theme_path)(GObject*, const char*) = nullptr;
  void (*set_secondary_activate_target)(GObject*, GtkWidget*) = nullptr;
};

constexpr int category_application_status = 0;
constexpr int status_active = 1;

// Loads the library on the first call and keeps the outcome in statics: each later call gets the
// same table or the same error without another attempt.
tl::expected<IndicatorApi*, std::string> load_api() {
  static IndicatorApi api;
  static std::string error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      // RTLD_NOW resolves the library's own symbols here, so a broken one fails at this point and
      // not in the middle of a later call.
      api.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (api.handle != nullptr) break;
    }
    if (api.handle == nullptr) {
      error = std::string("no tray icon library (libayatana-appindicator3): ") + dlerror();
    } else {
      // Notes the first missing function only. One missing name refuses the whole library, so
      // callers need not test the pointers one by one.
      auto sym = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(api.handle, name));
        if (fn == nullptr && error.empty()) error = std::string("tray icon library lacks ") + name;
      };
      sym(api.indicator_new, "app_indicator_new");
      sym(api.set_status, "app_indicator_set_status");
      sym(api.set_menu, "app_indicator_set_menu");
      sym(api.set_title, "app_indicator_set_title");
      sym(api.set_icon_theme_path, "app_indicator_set_icon_theme_path");
      sym(api.set_secondary_activate_target, "app_indicator_set_secondary_activate_target");
    }
  }
  if (!error.empty()) return tl::unexpected(error);
  return &api;
}

}  // namespace

// The state behind one icon. The handlers of its menu items hold its address, so it must neither
// move nor go away while one of them can still fire.
struct Tray {
  IndicatorApi* api = nullptr;
  GObjectPtr<GObject> indicator;
  GtkWidget* menu = nullptr;  // owned through the ref sink below
  std::string tooltip;
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayEvent&)> on_icon;
};

namespace {

// Returns a menu that carries one reference for the caller, who gives it up with g_object_unref.
GtkWidget* build_menu(Tray& tray, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(w, item.enabled ? TRUE : FALSE);
    if (!item.separator) {
      // The item gets its own copy of the id, freed together with the widget, so the handler does
      // not depend on `items` after this call.
      g_object_set_data_full(G_OBJECT(w), "quelmar-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* t = static_cast<Tray*>(data);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quelmar-id"));
                         if (t->on_menu && id != nullptr) t->on_menu(id);
                       }),
                       &tray);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  // A new widget starts with a floating reference. Sinking it turns it into one that the Tray
  // holds, apart from any the indicator takes.
  g_object_ref_sink(menu);
  return menu;
}

}  // namespace

// The caller owns the returned pointer and ends it with destroy_tray().
tl::expected<Tray*, std::string> make_tray(const TraySpec& spec, const std::string& icon_dir) {
  auto api = load_api();
  if (!api) return tl::unexpected(api.error());
  if (spec.icon_png.empty()) return tl::unexpected(std::string("no icon for the tray"));

  // The indicator takes icons by name from a theme folder: put ours there.
  std::error_code ec;
  // The error code is not looked at, because a folder that could not be made shows up as a failed
  // write below.
  std::filesystem::create_directories(icon_dir, ec);
  // The name leaves out the folder and the extension: for the id main it is quelmar-tray-main, and
  // the file is quelmar-tray-main.png in icon_dir.
  const std::string icon_name = "quelmar-tray-" + spec.id;
  {
    std::ofstream out(icon_dir + "/" + icon_name + ".png", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(spec.icon_png.data()), static_cast<std::streamsize>(spec.icon_png.size()));
    if (!out) return tl::unexpected("cannot write the tray icon into " + icon_dir);
  }

  auto tray = std::make_unique<Tray>();
  tray->api = *api;
  tray->tooltip = spec.tooltip;
  tray->on_menu = spec.on_menu;
  tray->on_icon = spec.on_icon;
  const std::string id = "io.quelmar.ide." + spec.id;
  tray->indicator.reset((*api)->indicator_new(id.c_str(), icon_name.c_str(), category_application_status));
  if (!tray->indicator) return tl::unexpected(std::string("the tray icon could not be created"));
  (*api)->set_icon_theme_path(tray->indicator.get(), icon_dir.c_str());
  (*api)->set_title(tray->indicator.get(), spec.tooltip.c_str());
  // Built from the heap object, whose address stays the same when release() hands it to the
  // caller.
  tray->menu = build_menu(*tray, spec.menu);
  (*api)->set_menu(tray->indicator.get(), GTK_MENU(tray->menu));
  (*api)->set_status(tray->indicator.get(), status_active);
  log::debug(log_target, "Tray icon {} created", spec.id);
  return tray.release();
}

// Swaps in a whole new menu. The indicator is given the new one before the old reference is
// dropped, so it is not left pointing at a menu that may be gone.
Status tray_set_menu(Tray& tray, const std::vector<MenuItem>& menu) {
  GtkWidget* old = tray.menu;
  tray.menu = build_menu(tray, menu);
  tray.api->set_menu(tray.indicator.get(), GTK_MENU(tray.menu));
  if (old != nullptr) g_object_unref(old);
  return {};
}

Status tray_set_tooltip(Tray& tray, const std::string& tooltip) {
  // Status-notifier hosts show the title where others show a tooltip.
  tray.tooltip = tooltip;
  tray.api->set_title(tray.indicator.get(), tooltip.c_str());
  return {};
}

std::string tray_tooltip(const Tray& tray) {
  return tray.tooltip;
}

// Accepts null. The indicator goes first, then the menu it showed, and last the Tray that the
// menu's handlers point to.
void destroy_tray(Tray* tray) {
  if (tray == nullptr) return;
  tray->indicator.reset();
  if (tray->menu != nullptr) g_object_unref(tray->menu);
  delete tray;
}

}  // namespace quelmar::shell::detail
