/// Loaded by WebKit into the web process from the app's own resource folder. Gives our page
/// one function, window.__QUELMAR_COLLECT_GARBAGE__(), that gives back what a closed panel
/// used. The page calls it after a panel closes: a large object graph has just been let go,
/// and an idle page allocates too little to start a collection of its own, so the memory would
/// otherwise stay taken.
///
/// A collection alone leaves most of it taken: the freed pages stay with WebKit's allocator,
/// and the caches the panel filled (decoded resources, fonts and glyphs, compiled code) stay
/// full. WebKit gives all of that back when the system runs short of memory; the public API
/// has no call for it, so its relief routine is looked up in the loaded library at run time.
/// Where this WebKit does not have it, the call falls back to asking for a collection.
///
/// And it hands the page the back end's batches that the UI process sends as messages: the
/// entries' JSON text and their bytes go to the bridge's deliver function as a string and a
/// Uint8Array, with no script to parse and no Base64 to decode.
///
/// Only the main frame of our own origin gets either. Runs on the web process's main thread.
#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>
#include <string_view>

#include "shell/page_function.hpp"
#include "shell/page_messages.hpp"

namespace {

using namespace quelmar::shell;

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

void forget_decoding();

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (webkit_frame_is_main_frame(frame)) forget_decoding();
  install_app_page_function(world, frame, function_name, G_CALLBACK(collect), G_TYPE_NONE);
}

/// A Uint8Array of the engine's own memory holding a copy of `size` bytes: it refuses outside
/// memory under an ArrayBuffer in the web process. Null when it could not be made.
JSCValue* copied_bytes(JSCContext* context, const void* data, gsize size) {
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  gsize length = 0;
  void* into = array != nullptr ? jsc_value_typed_array_get_data(array, &length) : nullptr;
  if (array == nullptr || length != size || (size != 0 && into == nullptr)) {
    if (array != nullptr) g_object_unref(array);
    return nullptr;
  }
  if (size != 0) std::memcpy(into, data, size);
  return array;
}

/// What the batches' text is decoded with in the page now showing: the page's own UTF-8 decoder
/// and a buffer to copy the text into, kept from batch to batch so that each batch does not
/// take fresh pages for it. Let go when the page's window object is replaced.
struct TextDecoding {
  JSCContext* context = nullptr;  // compared only: whose values these are
  JSCValue* decoder = nullptr;
  JSCValue* buffer = nullptr;
  gsize capacity = 0;
};
TextDecoding decoding;
/// Batches larger than this get a buffer of their own that is not kept.
constexpr gsize kept_buffer_bytes = gsize{1} << 20;

void forget_decoding() {
  if (decoding.buffer != nullptr) g_object_unref(decoding.buffer);
  if (decoding.decoder != nullptr) g_object_unref(decoding.decoder);
  decoding = {};
}

/// The page's TextDecoder, made once per page; null when the page has none.
JSCValue* page_decoder(JSCContext* context) {
  if (decoding.context != context) {
    forget_decoding();
    decoding.context = context;
    JSCValue* decoder_class = jsc_context_get_value(context, "TextDecoder");
    if (jsc_value_is_constructor(decoder_class)) {
      JSCValue* decoder = jsc_value_constructor_call(decoder_class, G_TYPE_NONE);
      if (decoder != nullptr && jsc_value_is_object(decoder))
        decoding.decoder = decoder;
      else if (decoder != nullptr)
        g_object_unref(decoder);
    }
    g_object_unref(decoder_class);
  }
  return decoding.decoder;
}

/// The text's bytes in an array of the page: the kept buffer (a view of its first `size`
/// bytes), or one of its own for a large batch.
JSCValue* text_bytes(JSCContext* context, const char* text, gsize size) {
  if (size > kept_buffer_bytes) return copied_bytes(context, text, size);
  if (decoding.capacity < size || decoding.buffer == nullptr) {
    gsize capacity = 64 * 1024;
    while (capacity < size) capacity *= 2;
    JSCValue* buffer = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, capacity);
    gsize length = 0;
    if (buffer == nullptr || jsc_value_typed_array_get_data(buffer, &length) == nullptr || length != capacity) {
      if (buffer != nullptr) g_object_unref(buffer);
      return copied_bytes(context, text, size);
    }
    if (decoding.buffer != nullptr) g_object_unref(decoding.buffer);
    decoding.buffer = buffer;
    decoding.capacity = capacity;
  }
  gsize length = 0;
  void* into = jsc_value_typed_array_get_data(decoding.buffer, &length);
  if (size != 0) std::memcpy(into, text, size);
  return jsc_value_object_invoke_method(decoding.buffer, "subarray", G_TYPE_UINT, 0U, G_TYPE_UINT,
                                        static_cast<guint>(size), G_TYPE_NONE);
}

/// The page's own UTF-8 decoder on the batch's text, or null when the page has none or it fails.
/// It keeps text of Latin-1 characters one byte a character, where the engine's conversion
/// from a C string always goes through two bytes a character; either way a stray byte becomes
/// U+FFFD and the rest still parses.
JSCValue* decoded_by_page(JSCContext* context, const char* text, gsize size) {
  JSCValue* decoder = page_decoder(context);
  if (decoder == nullptr) return nullptr;
  JSCValue* decoded = nullptr;
  if (JSCValue* bytes = text_bytes(context, text, size)) {
    decoded = jsc_value_object_invoke_method(decoder, "decode", JSC_TYPE_VALUE, bytes, G_TYPE_NONE);
    g_object_unref(bytes);
  }
  // A throw on the way (making the view, decoding) may still have left a string, an empty one:
  // the fallback decodes the batch instead, so no text is lost.
  const bool threw = jsc_context_get_exception(context) != nullptr;
  if (threw) jsc_context_clear_exception(context);
  if (decoded != nullptr && (threw || !jsc_value_is_string(decoded))) {
    g_object_unref(decoded);
    decoded = nullptr;
  }
  return decoded;
}

/// The batch's entries as the page's string. Our JSON is UTF-8.
JSCValue* batch_text(JSCContext* context, const char* text, gsize size) {
  if (JSCValue* decoded = decoded_by_page(context, text, size)) return decoded;
  gchar* valid = g_utf8_make_valid(text, static_cast<gssize>(size));
  JSCValue* value = jsc_value_new_string(context, valid);
  g_free(valid);
  return value;
}

/// Calls the bridge's deliver function with the batch. Dropped when the page is not ours or has
/// no bridge (a script would find no bridge there either); false only when the batch could not
/// be handed over.
bool deliver(WebKitWebPage* page, GVariant* parameters) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Our page is one frame in one process; the call is deprecated only for pages split across
  // processes.
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  if (frame == nullptr || !shows_app_origin(webkit_frame_get_uri(frame))) return true;
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(batch_message_type))) return false;
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* function = jsc_context_get_value(context, std::string(deliver_name).c_str());
  bool delivered = true;
  if (jsc_value_is_function(function)) {
    GVariant* text_part = g_variant_get_child_value(parameters, 0);
    GVariant* bytes_part = g_variant_get_child_value(parameters, 1);
    gsize text_size = 0, bytes_size = 0;
    const auto* text = static_cast<const char*>(g_variant_get_fixed_array(text_part, &text_size, 1));
    const void* bytes = g_variant_get_fixed_array(bytes_part, &bytes_size, 1);
    JSCValue* text_value = batch_text(context, text, text_size);
    g_variant_unref(text_part);
    JSCValue* array = copied_bytes(context, bytes, bytes_size);
    delivered = array != nullptr;
    if (delivered) {
      JSCValue* result =
          jsc_value_function_call(function, JSC_TYPE_VALUE, text_value, JSC_TYPE_VALUE, array, G_TYPE_NONE);
      if (JSCException* exception = jsc_context_get_exception(context)) {
        g_warning("the page's bridge refused a batch: %s", jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
      }
      if (result != nullptr) g_object_unref(result);
      g_object_unref(array);
    }
    g_variant_unref(bytes_part);
    g_object_unref(text_value);
  }
  g_object_unref(function);
  g_object_unref(context);
  return delivered;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != batch_message_name) return FALSE;
  const bool delivered = deliver(page, webkit_user_message_get_parameters(message));
  // Answered either way: the UI process sends the next batch once this one is done, and a
  // batch not handed over goes again as a script.
  const std::string_view answer = delivered ? batch_message_name : batch_refused_name;
  webkit_user_message_send_reply(message, webkit_user_message_new(std::string(answer).c_str(), nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(std::string(ready_message_name).c_str(), nullptr),
                                       nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
