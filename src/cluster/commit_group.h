// Commits shared between a process's concurrent writes. A synchronous
// commit waits for PostgreSQL's log to reach the disk; writes that arrive
// while one commit is under way wait for it, then go together in the next
// one: one transaction and one wait for the disk for all of them, as
// LevelDB's and RocksDB's writers share one log write.
//
// The first write of a queue leads: it takes every write queued behind it
// (up to a bound), runs them and hands each its own outcome. A few groups
// may commit at once (slots), so that the database's own sharing of log
// flushes and both of its cores still serve one process. A write that
// arrives during a commit is in the next group at the latest, unless more
// than the bound are queued ahead of it; it waits at most one commit and a
// gathering pause behind another.

#ifndef LUMARITH_CLUSTER_COMMIT_GROUP_H_
#define LUMARITH_CLUSTER_COMMIT_GROUP_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace lumarith::cluster {

template <typename Member>
class CommitGroup {
 public:
  // Groups of at most `max_members`, at most `slots` of them committing at
  // once; a leader waits up to `gather` for the writers of the group
  // before it (see Run).
  CommitGroup(size_t max_members, size_t slots,
              std::chrono::microseconds gather)
      : max_members_(std::max<size_t>(max_members, 1)),
        slots_(std::max<size_t>(slots, 1)),
        gather_(gather) {}
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  // Returns once `member` was run, alone or in a group. `commit` runs a
  // group (in arrival order) and records each member's outcome in the
  // member; it runs on the leader's thread, while the others wait, and
  // must not throw.
  template <typename Commit>
  void Run(Member* member, const Commit& commit) {
    Waiter self(member);
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(&self);
    // The front of the queue leads once a slot is free; one gathering
    // hears of each write that arrives.
    if (queue_.size() > 1) queue_.front()->cv.notify_one();
    self.cv.wait(lock, [&] {
      return self.done || (queue_.front() == &self && running_ < slots_);
    });
    if (self.done) return;

    // The writers of the last group come back one by one once it
    // committed; the first back would otherwise commit alone and the rest
    // wait for it. So a leader short of the last group's size waits for
    // them a little: far less than a commit, and only while writes
    // overlap.
    const size_t expected = std::min(last_group_, max_members_);
    if (queue_.size() < expected) {
      self.cv.wait_for(lock, gather_,
                       [&] { return queue_.size() >= expected; });
    }
    const size_t n = std::min(queue_.size(), max_members_);
    last_group_ = n;
    std::vector<Waiter*> taken(queue_.begin(), queue_.begin() + n);
    queue_.erase(queue_.begin(), queue_.begin() + n);
    ++running_;
    in_groups_ += n;
    if (!queue_.empty() && running_ < slots_) queue_.front()->cv.notify_one();
    std::vector<Member*> group;
    group.reserve(n);
    for (Waiter* w : taken) group.push_back(w->member);
    lock.unlock();
    commit(group);
    lock.lock();
    --running_;
    in_groups_ -= n;
    for (Waiter* w : taken) {
      w->done = true;
      // Under the lock: the waiter cannot return (and take its condition
      // variable with it) before the notification is made.
      if (w != &self) w->cv.notify_one();
    }
    if (!queue_.empty()) queue_.front()->cv.notify_one();
  }

  // The writes queued or in a group being committed (for tests).
  size_t Queued() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size() + in_groups_;
  }

 private:
  struct Waiter {
    explicit Waiter(Member* m) : member(m) {}
    Member* const member;
    bool done = false;
    std::condition_variable cv;
  };

  const size_t max_members_;
  const size_t slots_;
  const std::chrono::microseconds gather_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  size_t last_group_ = 1;
  size_t running_ = 0;    // groups being committed
  size_t in_groups_ = 0;  // their members
  std::deque<Waiter*> queue_;
};

}  // namespace lumarith::cluster

#endif  // LUMARITH_CLUSTER_COMMIT_GROUP_H_
