// Commits shared between a process's concurrent writes. A synchronous
// commit waits for PostgreSQL's log to reach the disk; writes that arrive
// while one commit is under way wait for it, then go together in the next
// one: one transaction and one wait for the disk for all of them, as
// LevelDB's and RocksDB's writers share one log write.
//
// The first write of a queue leads: it takes every write queued behind it
// (up to a bound), runs them and hands each its own outcome. A write that
// arrives during a commit is in the next group at the latest, unless more
// than the bound are queued ahead of it.

#ifndef LUMARITH_CLUSTER_COMMIT_GROUP_H_
#define LUMARITH_CLUSTER_COMMIT_GROUP_H_

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace lumarith::cluster {

template <typename Member>
class CommitGroup {
 public:
  explicit CommitGroup(size_t max_members)
      : max_members_(std::max<size_t>(max_members, 1)) {}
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
    self.cv.wait(lock, [&] { return self.done || queue_.front() == &self; });
    if (self.done) return;

    const size_t n = std::min(queue_.size(), max_members_);
    std::vector<Member*> group;
    group.reserve(n);
    for (size_t i = 0; i < n; ++i) group.push_back(queue_[i]->member);
    lock.unlock();
    commit(group);
    lock.lock();
    for (size_t i = 0; i < n; ++i) {
      Waiter* w = queue_.front();
      queue_.pop_front();
      w->done = true;
      // Under the lock: the waiter cannot return (and take its condition
      // variable with it) before the notification is made.
      if (w != &self) w->cv.notify_one();
    }
    if (!queue_.empty()) queue_.front()->cv.notify_one();
  }

  // The writes queued, a running group's included (for tests).
  size_t Queued() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(Member* m) : member(m) {}
    Member* const member;
    bool done = false;
    std::condition_variable cv;
  };

  const size_t max_members_;
  mutable std::mutex mu_;
  std::deque<Waiter*> queue_;
};

}  // namespace lumarith::cluster

#endif  // LUMARITH_CLUSTER_COMMIT_GROUP_H_
