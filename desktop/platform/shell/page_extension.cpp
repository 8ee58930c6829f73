/// Loaded by WebKit into the web process from the app's own resource folder. Gives our page
/// one function, window.__QUELMAR_COLLECT_GARBAGE__(), that gives back what a closed panel
/// used. The page calls it after a panel closes: a large object graph has just been let go,
/// and an idle page allocates too little to start a collection of its own, so the memory would
/// otherwise stay taken. Only the main frame of our own origin gets it. Runs on the web
/// process's main thread.
///
/// A collection alone leaves most of it taken: the freed pages stay with WebKit's allocator,
/// and the caches the panel filled (decoded resources, fonts and glyphs, compiled code) stay
/// full. WebKit gives all of that back when the system runs short of memory; the public API
/// has no call for it, so its relief routine is looked up in the loaded library at run time.
/// Where this WebKit does not have it, the call falls back to asking for a collection.
#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <string_view>

namespace {

constexpr std::string_view app_origin = "quelmar://localhost/";
constexpr const char* function_name = "__QUELMAR_COLLECT_GARBAGE__";

/// WTF::MemoryPressureHandler::singleton() and its releaseMemory(Critical::Yes,
/// Synchronous::Yes): both enums are bools, so the member is called as (this, bool, bool).
struct PressureRelief {
  void* (*singleton)() = nullptr;
  void (*release)(void* handler, bool critical, bool synchronous) = nullptr;
};

PressureRelief find_pressure_relief() {
  PressureRelief relief;
  relief.singleton = reinterpret_cast<void* (*)()>(dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler9singletonEv"));
  relief.release = reinterpret_cast<void (*)(void*, bool, bool)>(
      dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE"));
  if (relief.singleton == nullptr || relief.release == nullptr) relief = {};
  return relief;
}

const PressureRelief& pressure_relief() {
  static const PressureRelief relief = find_pressure_relief();
  return relief;
}

bool relief_pending = false;

// From the main loop, with no script running: the relief collects synchronously and drops
// compiled code, which it must not do under a script's frame. It holds the page once, about
// 210 ms on a loaded machine. Left to the engine's schedule (not synchronous) it holds the page
// only about 60 ms, but then the collection it needs often does not run, because one ran
// recently, and the memory stays taken.
gboolean relieve(gpointer) {
  relief_pending = false;
  const PressureRelief& relief = pressure_relief();
  relief.release(relief.singleton(), true, true);
  return G_SOURCE_REMOVE;
}

void collect(gpointer global_context) {
  if (pressure_relief().release != nullptr) {
    if (!relief_pending) {
      relief_pending = true;
      g_idle_add(relieve, nullptr);
    }
    return;
  }
  // Marks the heap's graph as abandoned: JavaScriptCore starts a full collection shortly.
  JSGarbageCollect(static_cast<JSGlobalContextRef>(global_context));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (uri == nullptr || !std::string_view(uri).starts_with(app_origin)) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // JSGarbageCollect takes the C API's context; the frame hands it out only through the older
  // call. The function lives in that context, so it never outlives it.
  JSGlobalContextRef global = webkit_frame_get_javascript_global_context(frame);
#pragma GCC diagnostic pop
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function =
      jsc_value_new_function(context, function_name, G_CALLBACK(collect), global, nullptr, G_TYPE_NONE, 0);
  jsc_context_set_value(context, function_name, function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
