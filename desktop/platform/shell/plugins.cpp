// The shell's own operations that a page may call ("plugin:<plugin>|<operation>"): app
// information, window control, paths, clipboard, message and open-file dialogs, file reading inside the
// granted scopes (checked on canonical paths), the opener, OS information and process exit.
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "log/timeline.hpp"
#include "shell/detail.hpp"

namespace quelmar::shell::detail {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Respond = std::function<void(bool, std::string_view)>;

// Carries a refusal out of any depth of an operation; handle_plugin_call catches it and sends the
// message to the page as it stands. It must be thrown before the operation has answered, or the
// page would get two answers to one call.
struct Failure {
  std::string message;
};

// Serialises compactly and replaces bytes that are not valid UTF-8. The default handler would
// throw on them instead, and file names and file contents can hold any bytes.
void ok(const Respond& respond, const Json& value) {
  respond(true, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}
// The message goes out as a JSON string, quoted and escaped. Replacing bad bytes matters here too:
// this runs inside the catch blocks of handle_plugin_call, where a new exception would not be
// caught by their siblings.
void err(const Respond& respond, const std::string& message) {
  respond(false, Json(message).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A missing key and a value of another type, null or a number for instance, fail alike with the
// same message. An empty string passes.
std::string string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) throw Failure{std::string("missing required key ") + key};
  return it->get<std::string>();
}

// The canonical form of a requested path: symbolic links and ".." resolved (as far as the
// path exists), so that a scope check cannot be escaped through either.
fs::path canonical_request(const std::string& raw) {
  // A relative path is refused because it would otherwise be resolved against the working
  // directory of the process, which the page does not know.
  const fs::path p(raw);
  if (!p.is_absolute()) throw Failure{"forbidden path: " + raw};
  std::error_code ec;
  // The weak form accepts a tail that does not exist yet, which mkdir and exists need: for
  // "/a/b/../new" with no "new" on disk, the result is still a full path ending in "new".
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) throw Failure{"forbidden path: " + raw};
  return c;
}

// Returns the canonical path that was checked, and callers must work on that one rather than on
// the raw argument, which could lead elsewhere. The error quotes the raw text, so the page sees
// the path it asked for.
fs::path scoped_path(AppImpl& app, const Json& args, const Scope& scope) {
  const std::string raw = string_arg(args, "path");
  const fs::path c = canonical_request(raw);
  if (!path_allowed(scope, c.string(), app.config().scope_variables)) throw Failure{"forbidden path: " + raw};
  return c;
}

// Finds the target window, then runs one operation on it. Each branch either returns with its own
// answer, throws a Failure, or falls out of the chain to the null answer at the end.
void window_op(AppImpl& app, Window& caller, std::string_view op, const Json& args, const Respond& respond) {
  // The calling window is the default target; a string "label" picks another one, and a label of
  // any other type is ignored.
  std::string label = caller.label;
  if (auto it = args.find("label"); it != args.end() && it->is_string()) label = it->get<std::string>();
  Window* w = app.find(label);
  if (w == nullptr) throw Failure{"window not found"};
  GtkWindow* gw = GTK_WINDOW(w->window);
  // This is null until the widget is realised, so the state then falls back to no flags and
  // is_minimized answers false.
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  const auto state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (op == "show") {
    log::timeline::mark("show requested");
    gtk_widget_show(w->window);
  } else if (op == "set_focus") {
    gtk_window_present(gw);
  } else if (op == "minimize") {
    gtk_window_iconify(gw);
  } else if (op == "maximize") {
    gtk_window_maximize(gw);
  } else if (op == "unmaximize") {
    gtk_window_unmaximize(gw);
  } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(gw)) {
      gtk_window_unmaximize(gw);
    } else {
      gtk_window_maximize(gw);
    }
  } else if (op == "close") {
    // Answer first: the close handler may end the application.
    ok(respond, nullptr);
    app.request_close(*w);
    return;
  } else if (op == "start_dragging" || op == "start_resize_dragging") {
    static const std::pair<const char*, GdkWindowEdge> edges[] = {{"North", GDK_WINDOW_EDGE_NORTH},
                                                                  {"South", GDK_WINDOW_EDGE_SOUTH},
                                                                  {"East", GDK_WINDOW_EDGE_EAST},
                                                                  {"West", GDK_WINDOW_EDGE_WEST},
                                                                  {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
                                                                  {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
                                                                  {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
                                                                  {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}};
    // Stays null for a plain move; a resize must find its direction in the table or fail. The
    // names are matched exactly, so "north" is refused.
    const GdkWindowEdge* edge = nullptr;
    if (op == "start_resize_dragging") {
      const std::string dir = string_arg(args, "value");
      for (const auto& [name, e] : edges) {
        if (dir == name) edge = &e;
      }
      if (edge == nullptr) throw Failure{"unknown resize direction " + dir};
    }
    // Each step of this chain may yield null, and all of those cases end in the one failure below.
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) throw Failure{"no pointer device"};
    int x = 0, y = 0;
    // Gives root window coordinates, which is what both begin_*_drag calls expect.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // A drag starts only while the primary button is held: a request that arrives after the
    // release would leave the window following the pointer with no button to end it.
    GdkModifierType mask{};
    // Without a GdkWindow the mask stays zero, so the request is answered as done and no drag
    // begins.
    if (gdk != nullptr) gdk_device_get_state(pointer, gdk, nullptr, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0) return ok(respond, nullptr);
    if (edge == nullptr) {
      gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
    } else {
      gtk_window_begin_resize_drag(gw, *edge, 1, x, y, GDK_CURRENT_TIME);
    }
  } else if (op == "is_maximized") {
    // GTK answers with gboolean, an int; the comparison makes it a real bool, so the page receives
    // true or false rather than 1 or 0. The queries below do the same.
    return ok(respond, gtk_window_is_maximized(gw) != FALSE);
  } else if (op == "is_minimized") {
    return ok(respond, (state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  } else if (op == "is_visible") {
    return ok(respond, gtk_widget_get_visible(w->window) != FALSE);
  } else if (op == "is_focused") {
    return ok(respond, gtk_window_is_active(gw) != FALSE);
  } else if (op == "is_decorated") {
    return ok(respond, gtk_window_get_decorated(gw) != FALSE);
  } else if (op == "is_resizable") {
    return ok(respond, gtk_window_get_resizable(gw) != FALSE);
  } else if (op == "title") {
    // A window that never got a title yields null, from which no string can be built, so it is
    // reported as empty.
    return ok(respond, gtk_window_get_title(gw) != nullptr ? gtk_window_get_title(gw) : "");
  } else if (op == "scale_factor") {
    return ok(respond, gtk_widget_get_scale_factor(w->window));
  } else if (op == "inner_size" || op == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    // GTK measures in logical units; multiplying by the scale factor gives device pixels. A window
    // of 800 by 600 at scale 2 is reported as 1600 by 1200. The position below is converted the
    // same way.
    const int scale = gtk_widget_get_scale_factor(w->window);
    return ok(respond, Json{{"width", width * scale}, {"height", height * scale}});
  } else if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    const int scale = gtk_widget_get_scale_factor(w->window);
    return ok(respond, Json{{"x", x * scale}, {"y", y * scale}});
  } else {
    throw Failure{"unknown window operation"};
  }
  // Reached by the operations that only change the window. Queries and "close" have already
  // answered and returned, which keeps it to one answer per call.
  ok(respond, nullptr);
}

// Reads raw bytes through stream buffer iterators, which skip no white space, and holds the whole
// file in memory. An empty file gives an empty string.
std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure{"failed to open file at path: " + p.string()};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The scope check comes before the operation is even looked at, so a new branch added below is
// covered by it as long as it uses p.
void fs_op(AppImpl& app, std::string_view op, const Json& args, const Scope& scope, const Respond& respond) {
  const fs::path p = scoped_path(app, args, scope);
  std::error_code ec;
  // With the error code form a failed lookup does not throw; it is answered as false.
  if (op == "exists") return ok(respond, fs::exists(p, ec));
  if (op == "read_text_file") {
    // Bytes that are not UTF-8 reach the page as replacement characters, because ok substitutes
    // them; read_file keeps the exact values.
    auto text = read_whole(p);
    return ok(respond, text);
  }
  if (op == "read_file") {
    const auto bytes = read_whole(p);
    Json arr = Json::array();
    // The unsigned type matters: byte 0xFF has to become 255 in the array, where a signed char
    // would give -1.
    for (unsigned char c : bytes) arr.push_back(c);
    return ok(respond, arr);
  }
  if (op == "stat" || op == "lstat") {
    struct stat st {};
    const int rc = op == "stat" ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) throw Failure{"failed to get metadata of path: " + p.string()};
    // The time is in whole milliseconds: 5 s and 250000000 ns become 5 * 1000 + 250 = 5250.
    return ok(respond, Json{{"isFile", S_ISREG(st.st_mode)},
                            {"isDirectory", S_ISDIR(st.st_mode)},
                            {"isSymlink", S_ISLNK(st.st_mode)},
                            {"size", st.st_size},
                            {"mtime", st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000}});
  }
  if (op == "read_dir") {
    Json out = Json::array();
    for (const auto& e : fs::directory_iterator(p, ec)) {
      out.push_back({{"name", e.path().filename().string()},
                     {"isDirectory", e.is_directory(ec)},
                     {"isFile", e.is_regular_file(ec)},
                     {"isSymlink", e.is_symlink(ec)}});
    }
    if (ec) throw Failure{"failed to read directory at path: " + p.string()};
    return ok(respond, out);
  }
  if (op == "mkdir") {
    // An absent key means false, while a value that is not a boolean throws a JSON exception,
    // which handle_plugin_call reports as invalid arguments.
    const bool recursive = args.value("recursive", false);
    if (recursive) {
      // Creates missing parents as well; the plain form below fails when the parent is absent. A
      // directory that already exists is an error in neither.
      fs::create_directories(p, ec);
    } else {
      fs::create_directory(p, ec);
    }
    if (ec) throw Failure{"failed to create directory at path: " + p.string() + " with error: " + ec.message()};
    return ok(respond, nullptr);
  }
  throw Failure{"unknown file system operation"};
}

// Opens `uri` with the desktop's default handler; nothing when it did, else why not.
std::optional<std::string> launch_uri(const std::string& uri) {
  GError* raw = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw) != FALSE;
  // Takes ownership of the error only after the call has filled it in, so it is freed on each
  // return.
  GErrorPtr e(raw);
  if (launched) return std::nullopt;
  return e && e->message ? std::string(e->message) : std::string("no application opens it");
}

// Builds the tail of an error message, such as ": no application opens it", or nothing when there
// is no reason.
std::string because(const std::optional<std::string>& reason) {
  return reason ? ": " + *reason : std::string();
}

void opener_op(AppImpl& app, std::string_view op, const Json& args, const Scope& scope, const Respond& respond) {
  if (op == "open_url") {
    const std::string url = string_arg(args, "url");
    if (!url_allowed(scope, url)) throw Failure{"Not allowed to open url " + url};
    if (auto failed = launch_uri(url)) throw Failure{"Failed to open url " + url + because(failed)};
    return ok(respond, nullptr);
  }
  const std::string raw = string_arg(args, "path");
  const fs::path c = canonical_request(raw);
  if (op == "open_path") {
    if (!path_allowed(scope, c.string(), app.config().scope_variables))
      throw Failure{"Not allowed to open path " + raw};
    GCharPtr uri(g_filename_to_uri(c.c_str(), nullptr, nullptr));
    if (!uri) throw Failure{"Failed to open path " + raw + ": it is not a valid file name"};
    if (auto failed = launch_uri(uri.get())) throw Failure{"Failed to open path " + raw + because(failed)};
    return ok(respond, nullptr);
  }
  if (op == "reveal_item_in_dir") {
    GCharPtr uri(g_filename_to_uri(c.parent_path().c_str(), nullptr, nullptr));
    if (!uri) throw Failure{"Failed to reveal " + raw + ": it is not a valid file name"};
    if (auto failed = launch_uri(uri.get())) throw Failure{"Failed to reveal " + raw + because(failed)};
    return ok(respond, nullptr);
  }
  throw Failure{"unknown opener operation"};
}

// Works on the text of paths alone: lexically_normal does not look at the disk, so "/a/b/../c"
// becomes "/a/c" even if "b" is a symbolic link. The results carry no permission; fs_op does its
// own check when a path is used.
void path_op(AppImpl& app, std::string_view op, const Json& args, const Respond& respond) {
  auto dir_of = [&](const std::string& name) {
    auto it = app.config().directories.find(name);
    if (it == app.config().directories.end()) throw Failure{"unknown path: " + name};
    return it->second;
  };
  auto dir_name = [&]() {
    auto it = args.find("directory");
    if (it == args.end()) throw Failure{"missing required key directory"};
    // A directory given as a number is looked up by its JSON text, so 6 finds the entry named "6".
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  if (op == "resolve_directory") {
    fs::path p = dir_of(dir_name());
    // Appending an absolute path replaces the base instead of extending it: "/data" with "/etc"
    // gives "/etc". The same holds for "resolve" and "join".
    if (auto it = args.find("path"); it != args.end() && it->is_string()) p /= it->get<std::string>();
    return ok(respond, p.lexically_normal().string());
  }
  if (op == "resolve") {
    fs::path p = dir_of(dir_name()) / string_arg(args, "path");
    return ok(respond, p.lexically_normal().string());
  }
  if (op == "join") {
    fs::path p;
    for (const auto& part : args.value("paths", Json::array())) {
      // Parts that are not strings are skipped, and with no parts at all the answer is an empty
      // string.
      if (part.is_string()) p /= part.get<std::string>();
    }
    return ok(respond, p.lexically_normal().string());
  }
  const fs::path p(string_arg(args, "path"));
  if (op == "normalize") return ok(respond, p.lexically_normal().string());
  if (op == "dirname") return ok(respond, p.parent_path().string());
  if (op == "basename") return ok(respond, p.filename().string());
  if (op == "extname") {
    const auto ext = p.extension().string();
    // Drops the leading dot: "x.tar.gz" has the extension ".gz" and answers "gz". A name such as
    // ".profile" counts as having none.
    return ok(respond, ext.empty() ? "" : ext.substr(1));
  }
  if (op == "is_absolute") return ok(respond, p.is_absolute());
  throw Failure{"unknown path operation"};
}

}  // namespace

// Splits the key, hands the call to its plugin and turns exceptions into error answers. Dialogs
// and clipboard reads answer later, from the main loop, so they keep their own copy of respond
// instead of the reference.
void handle_plugin_call(AppImpl& app, Window& window, std::string_view key, const Json& args, const Scope& scope,
                        const Respond& respond) {
  const auto bar = key.find('|');
  // Skips the seven characters of "plugin:", which the caller must have matched. In
  // "plugin:fs|exists" the bar is at 9, so two characters are taken, "fs", and the operation is
  // "exists". Without a bar the rest of the key is the plugin and the operation is empty.
  const auto plugin = key.substr(7, bar - 7);
  const auto op = bar == std::string_view::npos ? std::string_view() : key.substr(bar + 1);
  try {
    if (plugin == "app") {
      if (op == "version") return ok(respond, app.config().version);
      if (op == "name") return ok(respond, app.config().product_name);
      if (op == "identifier") return ok(respond, app.config().identifier);
    } else if (plugin == "window") {
      return window_op(app, window, op, args, respond);
    } else if (plugin == "fs") {
      return fs_op(app, op, args, scope, respond);
    } else if (plugin == "opener") {
      return opener_op(app, op, args, scope, respond);
    } else if (plugin == "path") {
      return path_op(app, op, args, respond);
    } else if (plugin == "clipboard") {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (op == "write_text") {
        const std::string text = string_arg(args, "text");
        // The length is in bytes, not characters, which is what GTK expects for UTF-8 text.
        gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
        return ok(respond, nullptr);
      }
      if (op == "read_text") {
        // Asked without a nested main loop, so that other calls keep their order meanwhile.
        auto* pending = new Respond(respond);
        gtk_clipboard_request_text(
            cb,
            [](GtkClipboard*, const gchar* text, gpointer data) {
              std::unique_ptr<Respond> answer(static_cast<Respond*>(data));
              if (text == nullptr) return err(*answer, "the clipboard holds no text");
              ok(*answer, std::string(text));
            },
            pending);
        return;
      }
    } else if (plugin == "dialog" && op == "message") {
      MessageDialog d;
      d.parent_label = window.label;
      const std::string kind = args.value("kind", std::string("info"));
      // Any kind other than "warning" or "error" is shown as information rather than refused.
      d.kind = kind == "warning" ? DialogKind::warning : kind == "error" ? DialogKind::error : DialogKind::info;
      d.title = args.value("title", std::string());
      d.message = string_arg(args, "message");
      d.ok_label = args.value("okLabel", std::string("OK"));
      auto answer = respond;
      d.on_answer = [answer](bool confirmed) { ok(answer, confirmed); };
      app.show_message_dialog(std::move(d));
      return;
    } else if (plugin == "dialog" && op == "open") {
      // One existing file; the page asks for nothing else.
      const Json options = args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
      if (options.value("directory", false) || options.value("multiple", false)) {
        return err(respond, "only a single file can be chosen");
      }
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          options.value("title", std::string("Select file")).c_str(), GTK_WINDOW(window.window),
          GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      if (auto it = options.find("defaultPath");
          it != options.end() && it->is_string() && !it->get<std::string>().empty()) {
        const fs::path start(it->get<std::string>());
        std::error_code ec;
        // An existing directory is opened, an existing file is preselected, and for a file that
        // does not exist its parent is opened if there is one. Otherwise the dialog keeps its own
        // starting place.
        if (fs::is_directory(start, ec)) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
        } else if (fs::exists(start, ec)) {
          gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), start.c_str());
        } else if (start.has_parent_path() && fs::is_directory(start.parent_path(), ec)) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.parent_path().c_str());
        }
      }
      // The handler runs after this function has returned, so it gets a heap copy of respond. The
      // closure's notifier deletes that copy when the handler is removed, so the handler must not
      // delete it.
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
            auto* answer = static_cast<Respond*>(data);
            // Stays null for any response but acceptance, so cancelling is a successful answer
            // without a file, not an error.
            Json chosen = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
              if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
                chosen = std::string(name);
                g_free(name);
              }
            }
            gtk_widget_destroy(GTK_WIDGET(dlg));
            ok(*answer, std::move(chosen));
          }),
          new Respond(respond), +[](gpointer data, GClosure*) { delete static_cast<Respond*>(data); },
          static_cast<GConnectFlags>(0));
      gtk_widget_show_all(dialog);
      return;
    } else if (plugin == "os" && op == "locale") {
      const char* const* langs = g_get_language_names();
      std::string locale = langs != nullptr && langs[0] != nullptr ? langs[0] : "C";
      // Cuts off the encoding and turns underscores into hyphens: "de_DE.UTF-8" becomes "de-DE". A
      // name without a dot is kept whole. "C" and "POSIX" name no language and are answered as
      // null.
      locale = locale.substr(0, locale.find('.'));
      for (auto& c : locale) {
        if (c == '_') c = '-';
      }
      return ok(respond, locale == "C" || locale == "POSIX" ? Json(nullptr) : Json(locale));
    } else if (plugin == "process") {
      if (op == "exit") {
        const int code = args.value("code", 0);
        // The answer goes out before the exit is requested, since nothing may be left to send it
        // afterwards; restart keeps the same order.
        ok(respond, nullptr);
        app.exit(code);
        return;
      }
      if (op == "restart") {
        ok(respond, nullptr);
        app.restart();
        return;
      }
    }
    // Reached for an unknown plugin and for unknown operations of the plugins handled inline here.
    // The helper functions throw their own message for an unknown operation.
    err(respond, "Command " + std::string(key) + " not found");
  } catch (const Failure& f) {
    // Expected refusals keep their own wording, while a JSON exception, typically an argument of
    // the wrong type, is reported with the full command key.
    err(respond, f.message);
  } catch (const Json::exception& e) {
    err(respond, std::string("invalid args for command `") + std::string(key) + "`: " + e.what());
  } catch (const fs::filesystem_error& e) {
    err(respond, e.what());
  }
}

}  // namespace quelmar::shell::detail
