// Another copy of the program, as far as its files go: a forked child process that makes something with
// the program's own code (a temporary file of the store, a download's staging folder) and holds it, as a
// copy started from another login of the same user would while it works, until the test lets it go.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace test_support {

class HoldingChild {
 public:
  // What the child runs: it makes and holds its object, then calls `held` with the object's path; `held`
  // returns when the test releases the child, and the object is then dropped as the program drops it.
  using Hold = std::function<void(const std::function<void(const std::string& path)>& held)>;

  // Forks the child and waits until it reports what it holds (or ends without doing so).
  explicit HoldingChild(const Hold& hold);
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;
  ~HoldingChild();

  // The path the child holds; empty when it could not make its object.
  [[nodiscard]] const std::string& held() const { return m_held; }

  // Lets the child finish as the program would, and waits for it.
  void release();
  // Ends the child at once, as a crash or a power cut would end a copy, and waits for it.
  void kill();

 private:
  void close_release();
  void wait();

  pid_t m_pid = -1;
  int m_release_fd = -1;
  std::string m_held;
};

}  // namespace test_support
