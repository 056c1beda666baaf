#include "support/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace support::thread_pool {
namespace {

// A contiguous share of a job's indexes, handed out one at a time.
struct alignas(64) Block {
  std::atomic<std::size_t> next{0};
  std::size_t end = 0;
};

// One parallel_for call. It lives on the caller's stack; the caller waits
// until every task is done and no worker still holds the job.
//
// The indexes are cut into one block per thread, and each thread starts on
// its own block: the caller on the first, worker k on block k. Callers step
// the same objects call after call (a batch's lanes), so index i then lands
// on the same thread each time and finds its data still in that core's
// cache; handing indexes out in one shared sequence scattered them over the
// cores on every call, which cost more than the second core gained. A thread
// that runs out of its own block takes from the others, so a thread that
// loses its CPU for a while is covered.
struct Job {
  const std::function<void(std::size_t)>* task = nullptr;
  std::size_t n = 0;
  std::vector<Block> blocks;
  std::atomic<std::size_t> done{0};  // indexes finished
  std::vector<std::exception_ptr> errors;
};

thread_local bool tl_inside_task = false;
// The block a thread starts on: 0 for callers, k for the k-th worker.
thread_local std::size_t tl_home_block = 0;

// Callers usually issue calls back to back (a batch per step), so a thread
// that just went idle spins this long for the next call before it sleeps: a
// wake-up through the kernel costs about as much as a whole small batch.
constexpr auto kSpinFor = std::chrono::microseconds(100);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until `ready()` or kSpinFor has passed; true when ready. After a
// short busy spell it yields between looks, so that on a machine with more
// runnable threads than CPUs the spinning never takes a CPU from the thread
// it waits for.
template <class Ready>
bool spin_until(Ready&& ready) {
  constexpr unsigned kBusyRounds = 256;
  const auto deadline = std::chrono::steady_clock::now() + kSpinFor;
  for (unsigned round = 0;; ++round) {
    if (ready()) return true;
    if (round < kBusyRounds) {
      cpu_relax();
      continue;
    }
    std::this_thread::yield();
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

class Pool {
 public:
  void run(std::size_t n, const std::function<void(std::size_t)>& task) {
    std::lock_guard<std::mutex> one_job_at_a_time(run_mutex_);
    Job job;
    job.task = &task;
    job.n = n;
    job.errors.resize(n);
    const std::size_t threads = std::min(n, max_threads());
    job.blocks = std::vector<Block>(threads);
    for (std::size_t b = 0; b < threads; ++b) {
      job.blocks[b].next.store(n * b / threads, std::memory_order_relaxed);
      job.blocks[b].end = n * (b + 1) / threads;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      grow(threads - 1);
      job_ = &job;
      generation_.fetch_add(1, std::memory_order_release);
    }
    work_available_.notify_all();
    work_on(job);
    auto finished = [&] {
      return job.done.load(std::memory_order_acquire) == job.n &&
             holders_.load(std::memory_order_acquire) == 0;
    };
    spin_until(finished);
    {
      // Checked again under the mutex: a worker enters a job only under it,
      // so none can enter once the job is withdrawn here.
      std::unique_lock<std::mutex> lock(mutex_);
      job_done_.wait(lock, finished);
      job_ = nullptr;
    }
    for (std::exception_ptr& e : job.errors) {
      if (e) std::rethrow_exception(e);
    }
  }

  // Held across fork() so that the child's copy of the pool is never caught
  // in the middle of a job.
  void lock_for_fork() {
    run_mutex_.lock();
    mutex_.lock();
  }
  void unlock_after_fork() {
    mutex_.unlock();
    run_mutex_.unlock();
  }

 private:
  // Takes indexes, from its own block first, until none are left. Called by
  // the caller and by workers.
  // The count of finished indexes is shared by every thread, so each adds
  // its own once at the end: a shared counter bumped per index made every
  // task pass a cache line between the cores.
  void work_on(Job& job) {
    const std::size_t blocks = job.blocks.size();
    std::size_t finished = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
      Block& block = job.blocks[(tl_home_block + k) % blocks];
      for (;;) {
        const std::size_t i = block.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= block.end) break;
        run_one(job, i);
        ++finished;
      }
    }
    if (finished != 0 &&
        job.done.fetch_add(finished, std::memory_order_acq_rel) + finished == job.n) {
      wake_caller();
    }
  }

  void run_one(Job& job, std::size_t i) {
    tl_inside_task = true;
    try {
      (*job.task)(i);
    } catch (...) {
      job.errors[i] = std::current_exception();
    }
    tl_inside_task = false;
  }

  // The caller may be asleep on job_done_; taking the mutex first means it
  // cannot miss the change it is waiting for.
  void wake_caller() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    job_done_.notify_all();
  }

  void worker_loop(std::size_t home_block) {
    tl_home_block = home_block;
    std::size_t seen = 0;
    for (;;) {
      spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; });
      std::unique_lock<std::mutex> lock(mutex_);
      work_available_.wait(lock, [&] {
        return generation_.load(std::memory_order_relaxed) != seen && job_ != nullptr;
      });
      seen = generation_.load(std::memory_order_relaxed);
      Job& job = *job_;
      holders_.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      work_on(job);
      if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_caller();
    }
  }

  // Starts workers up to `target`; called with mutex_ held.
  void grow(std::size_t target) {
    while (workers_ < target) {
      ++workers_;
      std::thread([this, home = workers_] { worker_loop(home); }).detach();
    }
  }

  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable work_available_;
  std::condition_variable job_done_;
  Job* job_ = nullptr;                        // guarded by mutex_
  std::atomic<std::size_t> generation_{0};    // changed under mutex_, read anywhere
  std::atomic<std::size_t> holders_{0};       // workers inside the current job
  std::size_t workers_ = 0;
};

// The pool is never destroyed: its detached workers may outlive static
// destruction at exit, and a child after fork() abandons the parent's copy.
std::mutex g_pool_mutex;
Pool* g_pool = nullptr;

void before_fork() {
  g_pool_mutex.lock();
  if (g_pool != nullptr) g_pool->lock_for_fork();
}

void after_fork_in_parent() {
  if (g_pool != nullptr) g_pool->unlock_after_fork();
  g_pool_mutex.unlock();
}

// The child has none of the parent's workers: forget that pool (its memory
// is leaked on purpose, its mutexes stay locked) and build a new one lazily.
void after_fork_in_child() {
  g_pool = nullptr;
  g_pool_mutex.unlock();
}

Pool& pool() {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (g_pool == nullptr) {
    static const bool registered =
        pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
    (void)registered;
    g_pool = new Pool;
  }
  return *g_pool;
}

}  // namespace

std::size_t max_threads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    int count = CPU_COUNT(&cpus);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  if (n == 1 || tl_inside_task || max_threads() == 1) {
    // Nothing to share, or a nested call: the loop runs here, with the same
    // lowest-index-first error rule.
    std::exception_ptr first;
    for (std::size_t i = 0; i < n; ++i) {
      try {
        task(i);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
    return;
  }
  pool().run(n, task);
}

}  // namespace support::thread_pool
