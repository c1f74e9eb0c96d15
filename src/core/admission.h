// Admission of calls against Close, for every backend: a call counts itself
// in, then checks that Close has not begun; Close marks the store closing,
// then waits for the count to drain.

#ifndef LUMARITH_CORE_ADMISSION_H_
#define LUMARITH_CORE_ADMISSION_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lumarith::internal {

class Admission {
 public:
  // Counts a call in; false, with nothing counted, once Close has begun.
  bool Enter() const {
    // Sequentially consistent on both sides, so that either this call sees
    // `closing_` or Close sees this call counted in.
    calls_in_flight_.fetch_add(1, std::memory_order_seq_cst);
    if (!closing_.load(std::memory_order_seq_cst)) return true;
    Leave();
    return false;
  }

  void Leave() const {
    if (calls_in_flight_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        closing_.load(std::memory_order_seq_cst)) {
      // Taken so that the wake-up cannot fall between the drain's test of
      // the count and its wait.
      std::lock_guard<std::mutex> lock(drain_mu_);
      drained_.notify_all();
    }
  }

  // Refuses every later Enter.
  void BeginClose() { closing_.store(true, std::memory_order_seq_cst); }

  // Waits until every admitted call has left. Call after BeginClose.
  void WaitDrained() const {
    std::unique_lock<std::mutex> lock(drain_mu_);
    drained_.wait(lock, [this] {
      return calls_in_flight_.load(std::memory_order_seq_cst) == 0;
    });
  }

  // Admits one call for its lifetime, or none once Close has begun.
  class Guard {
   public:
    explicit Guard(const Admission* admission)
        : admission_(admission), admitted_(admission->Enter()) {}
    ~Guard() {
      if (admitted_) admission_->Leave();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool admitted() const { return admitted_; }

   private:
    const Admission* const admission_;
    const bool admitted_;
  };

 private:
  mutable std::atomic<int64_t> calls_in_flight_{0};
  std::atomic<bool> closing_{false};
  mutable std::mutex drain_mu_;
  mutable std::condition_variable drained_;
};

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_ADMISSION_H_
