// The worker runtime: a small pool of threads for the program's asynchronous commands.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell::gtk {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Lets the running tasks finish, drops those that have not started, and joins the threads.
  ~WorkerPool();

  // Queues a task; returns false once the pool is shutting down. A task that throws is dropped there,
  // so one failed task cannot end the process or the worker.
  bool spawn(std::function<void()> task);
  void shutdown();

 private:
  void run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace shell::gtk
