#include "shell/gtk/gtk_main_queue.h"

namespace shell::gtk {

MainQueue::MainQueue(GMainContext* context)
    : m_context(context != nullptr ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      m_main_thread(std::this_thread::get_id()) {}

MainQueue::~MainQueue() {
  close();
  if (!m_refused.empty()) {
    // The last owner of the queue is a worker: the refused tasks cannot be destroyed on the main thread any
    // more, and destroying them here could end the process, so they are left to it.
    (void)new std::deque<std::function<void()>>(std::move(m_refused));
  }
  g_main_context_unref(m_context);
}

bool MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(m_mutex);
  if (m_closed) {
    if (!on_main_thread()) m_refused.push_back(std::move(task));
    return false;
  }
  m_tasks.push_back(std::move(task));
  if (!m_scheduled) {
    // One idle source drains the whole queue, so a burst of tasks costs one wake-up of the loop.
    m_scheduled = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &MainQueue::dispatch, this, nullptr);
    m_source = g_source_attach(source, m_context);
    g_source_unref(source);
  }
  return true;
}

bool MainQueue::run_or_post(std::function<void()> task) {
  if (on_main_thread()) {
    {
      std::lock_guard lock(m_mutex);
      if (m_closed) return false;
    }
    try {
      task();
    } catch (...) {
      // A task's failure stays with the task; the loop goes on.
    }
    return true;
  }
  return post(std::move(task));
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::deque<std::function<void()>> refused;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_tasks);
    if (on_main_thread()) refused.swap(m_refused);
    if (m_scheduled && m_source != 0) {
      if (GSource* source = g_main_context_find_source_by_id(m_context, m_source)) g_source_destroy(source);
    }
    m_scheduled = false;
    m_source = 0;
  }
  // Destroyed outside the lock: a dropped task's promise breaks here and its waiter may post again.
  dropped.clear();
  refused.clear();
}

std::size_t MainQueue::waiting() const {
  std::lock_guard lock(m_mutex);
  return m_tasks.size();
}

gboolean MainQueue::dispatch(gpointer self) noexcept {
  static_cast<MainQueue*>(self)->run_pending();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() noexcept {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(m_mutex);
    batch.swap(m_tasks);
    m_scheduled = false;
    m_source = 0;
  }
  for (auto& task : batch) {
    try {
      task();
    } catch (...) {
      // As in run_or_post.
    }
  }
}

}  // namespace shell::gtk
