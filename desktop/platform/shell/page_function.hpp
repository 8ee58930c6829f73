/// For the app's web process extensions: gives our page's window one function of the
/// extension's. Header only, like page_messages.hpp: an extension links nothing of the app.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/page_messages.hpp"

namespace quelmar::shell {

/// Sets window[name] to a function that calls `callback` with no arguments and answers
/// `return_type`, in the main frame of our own origin only (any other frame gets nothing).
/// The callback's data is the frame's global context of the C API, which JavaScriptCore's
/// collection and heap calls take; the function lives in that context, so it never outlives it.
inline void install_app_page_function(WebKitScriptWorld* world, WebKitFrame* frame, const char* name,
                                      GCallback callback, GType return_type) {
  if (!webkit_frame_is_main_frame(frame) || !shows_app_origin(webkit_frame_get_uri(frame))) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The frame hands the C API's context out only through the older call.
  JSGlobalContextRef global = webkit_frame_get_javascript_global_context(frame);
#pragma GCC diagnostic pop
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(context, name, callback, global, nullptr, return_type, 0);
  jsc_context_set_value(context, name, function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace quelmar::shell
