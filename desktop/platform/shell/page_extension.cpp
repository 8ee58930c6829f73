/// Loaded by WebKit into the web process from the app's own resource folder. Gives our page
/// one function, window.__QUELMAR_COLLECT_GARBAGE__(), that asks JavaScriptCore for a full
/// collection soon. The page calls it after a panel closes: a large object graph has just
/// been let go, and an idle page allocates too little to start a collection of its own, so
/// the memory would otherwise stay taken. Only the main frame of our own origin gets it.
/// Runs on the web process's main thread.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <string_view>

namespace {

constexpr std::string_view app_origin = "quelmar://localhost/";
constexpr const char* function_name = "__QUELMAR_COLLECT_GARBAGE__";

void collect(gpointer global_context) {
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
