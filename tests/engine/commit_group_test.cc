// The sharing of commits between concurrent writes (cluster/commit_group.h),
// with a commit that the test holds open and lets go.

#include "cluster/commit_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumarith::cluster {
namespace {

struct Write {
  int id = 0;
  bool ok = false;
  int commit = -1;  // which commit took it
  std::thread::id ran_on;
};

// Records each commit's members; a commit can be held until released.
class Recorder {
 public:
  void Commit(const std::vector<Write*>& group) {
    std::unique_lock<std::mutex> lock(mu_);
    const int n = static_cast<int>(commits_.size());
    commits_.emplace_back();
    for (Write* w : group) {
      commits_.back().push_back(w->id);
      w->commit = n;
      w->ok = true;
      w->ran_on = std::this_thread::get_id();
    }
    started_.notify_all();
    released_.wait(lock, [&] { return n < held_; });
  }
  // Holds commits from the `n`th on until Release.
  void HoldFrom(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = n;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = 1 << 30;
    released_.notify_all();
  }
  void WaitForCommits(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    started_.wait(lock, [&] { return commits_.size() >= n; });
  }
  std::vector<std::vector<int>> commits() {
    std::lock_guard<std::mutex> lock(mu_);
    return commits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable started_, released_;
  int held_ = 1 << 30;
  std::vector<std::vector<int>> commits_;
};

// Waits until `count` writes are queued, the held group's included.
void WaitQueued(const CommitGroup<Write>& group, size_t count) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (group.Queued() < count) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(CommitGroupTest, WritesDuringACommitGoTogetherInTheNextOnly) {
  CommitGroup<Write> group(64, 1, std::chrono::microseconds(0));
  Recorder recorder;
  const auto commit = [&](const std::vector<Write*>& g) { recorder.Commit(g); };
  recorder.HoldFrom(0);

  std::vector<Write> writes(5);
  for (int i = 0; i < 5; ++i) writes[i].id = i;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { group.Run(&writes[0], commit); });
  recorder.WaitForCommits(1);  // 0 commits alone and is held there
  for (int i = 1; i < 5; ++i) {
    threads.emplace_back([&, i] { group.Run(&writes[i], commit); });
  }
  WaitQueued(group, 5);
  recorder.Release();
  for (std::thread& t : threads) t.join();

  const std::vector<std::vector<int>> commits = recorder.commits();
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0], std::vector<int>{0});
  EXPECT_EQ(std::set<int>(commits[1].begin(), commits[1].end()),
            (std::set<int>{1, 2, 3, 4}));
  // The four ran on one thread, the leader's, and each got its own outcome.
  for (int i = 1; i < 5; ++i) {
    EXPECT_TRUE(writes[i].ok);
    EXPECT_EQ(writes[i].commit, 1);
    EXPECT_EQ(writes[i].ran_on, writes[1].ran_on);
  }
}

TEST(CommitGroupTest, TheBoundSplitsALongQueue) {
  CommitGroup<Write> group(3, 1, std::chrono::microseconds(0));
  Recorder recorder;
  const auto commit = [&](const std::vector<Write*>& g) { recorder.Commit(g); };
  recorder.HoldFrom(0);
  std::vector<Write> writes(8);
  for (int i = 0; i < 8; ++i) writes[i].id = i;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { group.Run(&writes[0], commit); });
  recorder.WaitForCommits(1);
  for (int i = 1; i < 8; ++i) {
    threads.emplace_back([&, i] { group.Run(&writes[i], commit); });
  }
  WaitQueued(group, 8);
  recorder.Release();
  for (std::thread& t : threads) t.join();
  const std::vector<std::vector<int>> commits = recorder.commits();
  // 1 held, then 7 queued in groups of at most 3, each write once.
  ASSERT_EQ(commits.size(), 4u);
  std::multiset<int> seen;
  for (const std::vector<int>& c : commits) {
    EXPECT_LE(c.size(), 3u);
    seen.insert(c.begin(), c.end());
  }
  EXPECT_EQ(seen, (std::multiset<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// The writers of a group come back one at a time; the first back waits
// for the others (up to the gathering pause) instead of committing alone.
TEST(CommitGroupTest, ALeaderGathersTheWritersOfTheGroupBefore) {
  CommitGroup<Write> group(64, 1, std::chrono::seconds(30));
  Recorder recorder;
  const auto commit = [&](const std::vector<Write*>& g) { recorder.Commit(g); };
  std::vector<Write> writes(7);
  for (int i = 0; i < 7; ++i) writes[i].id = i;
  // 0 commits alone and is held; 1, 2 and 3 make the next group.
  recorder.HoldFrom(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { group.Run(&writes[i], commit); });
    WaitQueued(group, i + 1);
  }
  recorder.Release();
  for (std::thread& t : threads) t.join();
  threads.clear();
  ASSERT_EQ(recorder.commits().size(), 2u);

  // 4 comes back first: it waits for two more before it commits.
  threads.emplace_back([&] { group.Run(&writes[4], commit); });
  WaitQueued(group, 1);
  for (int i = 5; i < 7; ++i) {
    threads.emplace_back([&, i] { group.Run(&writes[i], commit); });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::vector<int>> commits = recorder.commits();
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(std::set<int>(commits[2].begin(), commits[2].end()),
            (std::set<int>{4, 5, 6}));
}

// With two slots a second group commits while the first is held, and a
// third waits for a slot.
TEST(CommitGroupTest, SlotsBoundTheGroupsCommittingAtOnce) {
  CommitGroup<Write> group(64, 2, std::chrono::microseconds(0));
  Recorder recorder;
  const auto commit = [&](const std::vector<Write*>& g) { recorder.Commit(g); };
  std::vector<Write> writes(3);
  for (int i = 0; i < 3; ++i) writes[i].id = i;
  recorder.HoldFrom(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { group.Run(&writes[i], commit); });
    recorder.WaitForCommits(i + 1);
  }
  threads.emplace_back([&] { group.Run(&writes[2], commit); });
  WaitQueued(group, 3);
  EXPECT_EQ(recorder.commits().size(), 2u);
  recorder.Release();
  for (std::thread& t : threads) t.join();
  const std::vector<std::vector<int>> commits = recorder.commits();
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[2], std::vector<int>{2});
}

// Many threads, many rounds: every write is committed exactly once and
// returns only after its commit.
TEST(CommitGroupTest, EveryWriteIsCommittedOnce) {
  CommitGroup<Write> group(16, 3, std::chrono::microseconds(50));
  std::mutex mu;
  std::vector<int> committed;
  const auto commit = [&](const std::vector<Write*>& g) {
    std::lock_guard<std::mutex> lock(mu);
    for (Write* w : g) {
      committed.push_back(w->id);
      w->ok = true;
    }
  };
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Write w;
        w.id = t * kEach + i;
        group.Run(&w, commit);
        ASSERT_TRUE(w.ok);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(committed.begin(), committed.end());
  ASSERT_EQ(committed.size(), static_cast<size_t>(kThreads * kEach));
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(committed[i], i);
}

}  // namespace
}  // namespace lumarith::cluster
