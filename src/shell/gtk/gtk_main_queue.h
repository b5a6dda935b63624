// Hands tasks to the GLib main loop of the main thread. Unlike g_main_context_invoke, a task posted from a
// worker never runs on that worker, even while no loop runs; and once the queue is closed every task still
// waiting is destroyed unrun, so whoever waits on its result learns that it will not come.
//
// A task is destroyed on the main thread in every case, run or not: tasks carry the main thread's objects
// (WebKit's above all, whose last reference must not be dropped elsewhere). One refused from a worker after
// the close is therefore kept, unrun, until the main thread closes the queue again.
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
  // Queues the task; false when the queue is closed (the task is then destroyed unrun, on the main thread).
  bool post(std::function<void()> task);
  // Runs the task at once on the main thread, else queues it.
  bool run_or_post(std::function<void()> task);
  // Refuses new tasks and destroys the waiting ones. On the main thread it also destroys the tasks refused
  // since the last close, so it is called again once no worker is left to post.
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
  std::deque<std::function<void()>> m_refused;  // from workers after the close, for the main thread to destroy
  bool m_closed = false;
  bool m_scheduled = false;
  guint m_source = 0;
};

}  // namespace shell::gtk
