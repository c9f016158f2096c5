/*
 * Runs each piece of work on a thread of its own and keeps the handle until JoinAll has waited for
 * it and closed it. The lock covers the handle list but no wait, so a worker can still call Start
 * during a join.
 */
#include "app/worker_threads.h"

#include <windows.h>

#include <atomic>
#include <memory>

#include "app/ui_post.h"

namespace {

std::atomic<int> g_failingStarts{0};

DWORD WINAPI RunWorker(void* parameter) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(parameter));
  (*fn)();
  return 0;
}

}  // namespace

WorkerThreads::~WorkerThreads() { JoinAll(); }

void WorkerThreads::FailStartsForTests(int count) { g_failingStarts.store(count); }

bool WorkerThreads::Start(std::function<void()> fn) {
  for (int left = g_failingStarts.load(); left > 0;) {
    if (g_failingStarts.compare_exchange_weak(left, left - 1)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
  }
  auto* work = new std::function<void()>(std::move(fn));
  // The new thread owns work from here and deletes it through RunWorker's unique_ptr; the delete
  // below is for when no thread was made.
  HANDLE thread = CreateThread(nullptr, 0, RunWorker, work, 0, nullptr);
  if (thread == nullptr) {
    delete work;
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  threads_.push_back(thread);
  return true;
}

void WorkerThreads::JoinAll() {
  // Repeats until the list is found empty, since a worker may start another during the wait.
  for (;;) {
    std::vector<void*> threads;
    {
      std::lock_guard<std::mutex> hold(lock_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (void* thread : threads) {
      WaitForWorker(thread, INFINITE);
      CloseHandle(thread);
    }
  }
}

size_t WorkerThreads::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  return threads_.size();
}
