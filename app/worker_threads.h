// The worker threads of one window: started for a request, each kept until the window ends and
// joined then, so that no worker still uses the window object once it is deleted.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads();  // joins what is left
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Starts fn on a new thread; false when the thread cannot be created.
  bool Start(std::function<void()> fn);
  // Waits for every thread started so far; on the UI thread the wait keeps serving messages
  // (a worker may be waiting for the UI thread itself).
  void JoinAll();
  // Threads started and not yet joined (ended or not).
  size_t Count();

  // Tests: the next `count` starts of any owner fail as a refused thread creation does.
  static void FailStartsForTests(int count);

 private:
  std::mutex lock_;
  std::vector<void*> threads_;
};
