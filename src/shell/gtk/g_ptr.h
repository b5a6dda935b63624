// Owning holders for GObjects and GLib allocations, so every reference taken is released on every path.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <utility>

namespace shell::gtk {

// Holds one reference to a GObject (or anything unreffed with g_object_unref).
template <class T>
class g_ptr {
 public:
  g_ptr() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  static g_ptr adopt(T* object) {
    g_ptr holder;
    holder.m_object = object;
    return holder;
  }
  // Takes a new reference to an object the caller does not own.
  static g_ptr ref(T* object) {
    if (object != nullptr) g_object_ref(object);
    return adopt(object);
  }
  g_ptr(const g_ptr& other) : m_object(other.m_object) {
    if (m_object != nullptr) g_object_ref(m_object);
  }
  g_ptr(g_ptr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  g_ptr& operator=(g_ptr other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~g_ptr() { reset(); }

  void reset() noexcept {
    if (auto* object = std::exchange(m_object, nullptr)) g_object_unref(object);
  }
  [[nodiscard]] T* get() const noexcept { return m_object; }
  [[nodiscard]] T* release() noexcept { return std::exchange(m_object, nullptr); }
  explicit operator bool() const noexcept { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

// Holds a g_malloc'ed string (g_autofree for C++ scopes).
class g_text {
 public:
  explicit g_text(gchar* text = nullptr) : m_text(text) {}
  g_text(const g_text&) = delete;
  g_text& operator=(const g_text&) = delete;
  g_text(g_text&& other) noexcept : m_text(std::exchange(other.m_text, nullptr)) {}
  ~g_text() { g_free(m_text); }
  [[nodiscard]] const gchar* get() const noexcept { return m_text; }
  [[nodiscard]] const gchar* c_str_or(const gchar* fallback) const noexcept { return m_text ? m_text : fallback; }
  explicit operator bool() const noexcept { return m_text != nullptr; }

 private:
  gchar* m_text;
};

// Holds a GError and turns it into the shell's text (the library's own message).
class g_failure {
 public:
  g_failure() = default;
  g_failure(const g_failure&) = delete;
  g_failure& operator=(const g_failure&) = delete;
  ~g_failure() {
    if (m_error != nullptr) g_error_free(m_error);
  }
  GError** out() noexcept { return &m_error; }
  [[nodiscard]] GError* get() const noexcept { return m_error; }
  explicit operator bool() const noexcept { return m_error != nullptr; }
  [[nodiscard]] const char* message() const noexcept {
    return (m_error != nullptr && m_error->message != nullptr) ? m_error->message : "unknown error";
  }

 private:
  GError* m_error = nullptr;
};

}  // namespace shell::gtk
