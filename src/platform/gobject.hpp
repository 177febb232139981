#pragma once

// Owning pointers for GLib and GObject values. Every reference the shell
// takes is released by one of these, never by a bare unref call.

#include <glib-object.h>

#include <memory>
#include <string>

namespace varnel::platform {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Holds one reference to a GObject.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller owns (a "transfer full" result).
template <class T>
GPtr<T> adopt(T* object) {
  return GPtr<T>(object);
}

// Adds a reference of our own; sinks a floating one.
template <class T>
GPtr<T> retain(T* object) {
  return GPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
// A string GLib allocated for us (not GLib's own GString type).
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// The message of an error the caller owns, which this releases.
inline std::string take_message(GError* error) {
  GErrorPtr owned(error);
  return owned ? std::string(owned->message) : std::string("unknown error");
}

struct GBytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

struct GUriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using GUriPtr = std::unique_ptr<GUri, GUriDeleter>;

struct GSourceDeleter {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
// A source attached to a loop: dropping it detaches it too, so its callback
// never runs after its owner is gone.
using GSourcePtr = std::unique_ptr<GSource, GSourceDeleter>;

}  // namespace varnel::platform
