/* The web process half of the bare window's own pseudo-terminal transport (bare_webview
 * --pty-extension): the least a page in another process can be handed a terminal's output
 * with. Each "pty-bytes" message (a byte array) is copied into a Uint8Array of the page and
 * passed to window.__barePty(bytes), and answered once that call returns, so that the window
 * sends what it read meanwhile as the next message; "pty-end" calls window.__barePtyEnd(). No
 * JSON, no event names, no listeners: what is left is what WebKit's messages and the copy into
 * the page's memory cost. Never installed with the app. */
#include <JavaScriptCore/JavaScript.h>
#include <string.h>
#include <webkit2/webkit-web-extension.h>

static void call_page(WebKitWebPage* page, const char* name, const void* data, gsize size, gboolean with_bytes) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  if (frame == NULL) return;
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* function = jsc_context_get_value(context, name);
  if (jsc_value_is_function(function)) {
    JSCValue* result = NULL;
    if (with_bytes) {
      /* Bytes that cannot be copied whole are not handed over: the page's count would be wrong. */
      JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
      gsize length = 0;
      void* into = array != NULL ? jsc_value_typed_array_get_data(array, &length) : NULL;
      if (array != NULL && length == size && (size == 0 || into != NULL)) {
        if (size != 0) memcpy(into, data, size);
        result = jsc_value_function_call(function, JSC_TYPE_VALUE, array, G_TYPE_NONE);
      } else {
        g_warning("bare_pty_extension: could not copy %" G_GSIZE_FORMAT " bytes into the page", size);
      }
      if (array != NULL) g_object_unref(array);
    } else {
      result = jsc_value_function_call(function, G_TYPE_NONE);
    }
    if (jsc_context_get_exception(context) != NULL) jsc_context_clear_exception(context);
    if (result != NULL) g_object_unref(result);
  }
  g_object_unref(function);
  g_object_unref(context);
}

static gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer data) {
  (void)data;
  const char* name = webkit_user_message_get_name(message);
  if (strcmp(name, "pty-bytes") == 0) {
    GVariant* bytes = webkit_user_message_get_parameters(message);
    gsize size = 0;
    const gboolean valid = bytes != NULL && g_variant_is_of_type(bytes, G_VARIANT_TYPE_BYTESTRING);
    const void* at = valid ? g_variant_get_fixed_array(bytes, &size, 1) : NULL;
    call_page(page, "__barePty", at, size, TRUE);
  } else if (strcmp(name, "pty-end") == 0) {
    call_page(page, "__barePtyEnd", NULL, 0, FALSE);
  } else {
    return FALSE;
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(name, NULL));
  return TRUE;
}

static void on_page_created(WebKitWebExtension* extension, WebKitWebPage* page, gpointer data) {
  (void)extension;
  (void)data;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
}
