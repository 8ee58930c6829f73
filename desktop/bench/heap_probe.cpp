/// A web process extension for looking into the page's script heap while a benchmark runs; it
/// is never installed with the app. Copy the built module beside the app's own extension
/// (<build>/lib/quelmar-ide/web-extensions/) and the main frame of our origin gets
/// window.__QUELMAR_HEAP_PROBE__(), which collects synchronously and answers, as JSON text, the
/// heap's size and capacity, the memory its cells hold outside it, the object count and the 30
/// most common cell types with their counts. With memory.sh:
///   QUELMAR_MEMORY_PROBE='window.__QUELMAR_HEAP_PROBE__()' memory.sh ...
/// Remove the module afterwards: the probe's collections change what the bench measures.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/page_function.hpp"

// Exported by JavaScriptCore for its own tools, declared in none of its installed headers.
extern "C" JSObjectRef JSGetMemoryUsageStatistics(JSContextRef);
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef);

namespace {

constexpr const char* function_name = "__QUELMAR_HEAP_PROBE__";

// The statistics, with only the most common cell types, as JSON text.
constexpr const char* summary_script = R"((s) => JSON.stringify({
  heap: s.heapSize, capacity: s.heapCapacity, extra: s.extraMemorySize, objects: s.objectCount,
  types: Object.entries(s.objectTypeCounts).sort((a, b) => b[1] - a[1]).slice(0, 30)
}))";

char* probe(gpointer global_context) {
  auto* context = static_cast<JSGlobalContextRef>(global_context);
  JSSynchronousGarbageCollectForDebugging(context);
  JSValueRef stats = JSGetMemoryUsageStatistics(context);
  JSStringRef script = JSStringCreateWithUTF8CString(summary_script);
  JSValueRef summarise = JSEvaluateScript(context, script, nullptr, nullptr, 0, nullptr);
  JSStringRelease(script);
  JSValueRef text = nullptr;
  if (summarise != nullptr && JSValueIsObject(context, summarise)) {
    text = JSObjectCallAsFunction(context, JSValueToObject(context, summarise, nullptr), nullptr, 1, &stats, nullptr);
  }
  if (text == nullptr) return g_strdup("null");
  JSStringRef string = JSValueToStringCopy(context, text, nullptr);
  const std::size_t size = JSStringGetMaximumUTF8CStringSize(string);
  auto* out = static_cast<char*>(g_malloc(size));
  JSStringGetUTF8CString(string, out, size);
  JSStringRelease(string);
  return out;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  quelmar::shell::install_app_page_function(world, frame, function_name, G_CALLBACK(probe), G_TYPE_STRING);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
