#include "holding_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace test_support {
namespace {

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// Blocks until the other end of `fd` is closed (or something is written to it).
void wait_for_close(int fd) {
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// The release ends of the children still held. A child closes the copies it inherited, so that each one
// sees the end of its own pipe as soon as the test lets it go.
std::mutex g_release_fds_mutex;
std::set<int> g_release_fds;

}  // namespace

HoldingChild::HoldingChild(const Hold& hold) {
  int report[2] = {-1, -1};
  int release[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  std::fflush(nullptr);
  std::unique_lock lock(g_release_fds_mutex);
  m_pid = ::fork();
  if (m_pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (m_pid == 0) {
    ::close(report[0]);
    ::close(release[1]);
    for (int fd : g_release_fds) ::close(fd);
    int status = 1;
    try {
      hold([&](const std::string& path) {
        if (!write_all(report[1], path + "\n")) return;
        wait_for_close(release[0]);
        status = 0;
      });
    } catch (...) {
    }
    // No destructors or exit handlers of the test program run in the child.
    ::_exit(status);
  }
  ::close(report[1]);
  ::close(release[0]);
  m_release_fd = release[1];
  g_release_fds.insert(m_release_fd);
  lock.unlock();
  std::string text;
  char chunk[256];
  for (;;) {
    const ssize_t got = ::read(report[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.ends_with('\n')) break;
  }
  ::close(report[0]);
  if (text.ends_with('\n')) m_held = text.substr(0, text.size() - 1);
}

HoldingChild::~HoldingChild() { kill(); }

void HoldingChild::release() {
  close_release();
  wait();
}

void HoldingChild::kill() {
  if (m_pid > 0) ::kill(m_pid, SIGKILL);
  close_release();
  wait();
}

void HoldingChild::close_release() {
  if (m_release_fd < 0) return;
  std::lock_guard lock(g_release_fds_mutex);
  g_release_fds.erase(m_release_fd);
  ::close(m_release_fd);
  m_release_fd = -1;
}

void HoldingChild::wait() {
  if (m_pid <= 0) return;
  while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

}  // namespace test_support
