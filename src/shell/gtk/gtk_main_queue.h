// Hands tasks to the GLib main loop of the main thread. Unlike g_main_context_invoke, a task posted from a
// worker never runs on that worker, even while no loop runs; and once the queue is closed every task still
// waiting is destroyed unrun, so whoever waits on its result learns that it will not come.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace shell::gtk {

class MainQueue {
 public:
  // `context` is the main context the tasks run in (null: the global default one); the calling thread
  // becomes the main thread.
  explicit MainQueue(GMainContext* context = nullptr);
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue();

  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }
  // Queues the task; false when the queue is closed.
  bool post(std::function<void()> task);
  // Runs the task at once on the main thread, else queues it.
  bool run_or_post(std::function<void()> task);
  // Refuses new tasks and destroys the waiting ones.
  void close();
  // The number of tasks queued and not yet run.
  [[nodiscard]] std::size_t waiting() const;

 private:
  static gboolean dispatch(gpointer self) noexcept;
  void run_pending() noexcept;

  GMainContext* m_context;
  std::thread::id m_main_thread;
  mutable std::mutex m_mutex;
  std::deque<std::function<void()>> m_tasks;
  bool m_closed = false;
  bool m_scheduled = false;
  guint m_source = 0;
};

}  // namespace shell::gtk
