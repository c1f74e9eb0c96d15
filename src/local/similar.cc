// Near-duplicates: the thread that indexes queued objects, and the queries
// (semantic.h has the records).

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/minhash.h"
#include "local/call_guard.h"
#include "local/internal/slices.h"
#include "local/retry.h"

namespace lumarith {

using internal::AttemptResult;
using internal::ToSlice;
using rocksdb::Status;
namespace minhash = internal::minhash;

namespace {

// Objects indexed in one transaction: enough to spread the commit's cost,
// few enough that a removal waiting for one of their locks waits briefly.
constexpr size_t kIndexBatch = 64;
// A write this recent means writers are at work (kQuietMicros), and the
// indexing thread then waits this long between batches (kYieldMicros).
constexpr int64_t kQuietMicros = 2000;
constexpr int64_t kYieldMicros = 20000;

// `count` names the bound of the answers: "k", or "max_groups".
Status CheckQuery(size_t limit, const char* count, double min_score,
                  const void* out) {
  if (out == nullptr) return Status::InvalidArgument("out is null");
  if (limit == 0) {
    return Status::InvalidArgument(std::string(count) + " must be positive");
  }
  if (!(min_score >= 0 && min_score <= 1)) {
    return Status::InvalidArgument("min_score must be between 0 and 1");
  }
  return Status::OK();
}

Status NotTextStatus() { return Status::InvalidArgument("value is not text"); }

// The most answers one search of the vector graph gives: a group of
// near-duplicates by vectors has at most this many members.
constexpr size_t kMaxGraphAnswers = 256;

}  // namespace

void StoreImpl::StartIndexer() {
  indexer_stop_ = false;
  indexer_ = std::thread([this] { IndexerLoop(); });
}

void StoreImpl::StopIndexer() {
  if (!indexer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(indexer_mu_);
    indexer_stop_ = true;
  }
  indexer_wake_.notify_all();
  indexer_.join();
  indexer_done_.notify_all();
}

void StoreImpl::IndexerLoop() {
  // Puts come first: the index only trails them. A thread's nice value is
  // its own on Linux.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
  for (;;) {
    bool drained = false;
    // A failure (a full disk, a refused write) leaves the queue as it is,
    // to be tried again after the pause.
    Status s = IndexQueued(&drained);
    // Then the objects indexed without this embedder's vectors: indexed
    // before the store had an embedder, or by one of another dimension.
    if (s.ok() && drained && backfill_pending_.load()) {
      bool finished = false;
      s = BackfillVectors(&finished);
      if (finished) backfill_pending_.store(false);
      drained = finished;
    }
    indexer_done_.notify_all();
    std::unique_lock<std::mutex> lock(indexer_mu_);
    if (indexer_stop_) return;
    // While writes keep coming, a batch at most every kYieldMicros: puts
    // run at nearly their own speed, and the index still keeps up with
    // any pause in them.
    const int64_t since_write = internal::MonotonicMicros() -
                                last_write_us_.load(std::memory_order_relaxed);
    if (!drained && s.ok() && since_write < kQuietMicros) {
      // Only Close ends this wait early.
      indexer_wake_.wait_for(lock, std::chrono::microseconds(kYieldMicros),
                             [this] { return indexer_stop_; });
      if (indexer_stop_) return;
    }
    if (drained || !s.ok()) {
      // Puts wake the thread while it is idle; the timeout only bounds a
      // missed wake-up.
      indexer_idle_.store(true, std::memory_order_relaxed);
      indexer_wake_.wait_for(lock, std::chrono::milliseconds(200));
      indexer_idle_.store(false, std::memory_order_relaxed);
      if (indexer_stop_) return;
    }
  }
}

Status StoreImpl::IndexQueued(bool* drained) {
  std::vector<std::string> ids;
  Status s = semantic_.Queued(db_, kIndexBatch, &ids);
  if (!s.ok()) return s;
  *drained = ids.empty();
  if (ids.empty()) return Status::OK();
  // Values are read, signed and embedded before the transaction, which
  // holds its locks only for the writes.
  std::vector<std::string> values;
  std::vector<bool> found;
  s = ReadValues(ids, &values, &found);
  if (!s.ok()) return s;
  std::vector<std::optional<std::vector<float>>> units(ids.size());
  if (vectors_ != nullptr) EmbedValues(values, found, &units);
  return WriteLocked(ids, units,
                     [&](rocksdb::Transaction* txn, size_t i, bool exists,
                         bool* vector_stored) {
                       // Gone, or gone between the read and the lock; a damaged
                       // value is the checker's to report, and is left
                       // unindexed.
                       if (!exists || !found[i])
                         return semantic_.Dequeue(txn, ids[i]);
                       return semantic_.Index(txn, ids[i], values[i],
                                              units[i] ? &*units[i] : nullptr,
                                              vector_stored);
                     });
}

Status StoreImpl::WriteLocked(
    const std::vector<std::string>& ids,
    const std::vector<std::optional<std::vector<float>>>& units,
    const std::function<Status(rocksdb::Transaction*, size_t, bool, bool*)>&
        write) {
  std::vector<bool> stored(ids.size(), false);
  internal::OperationScope quiet(internal::OperationKind::kPut, nullptr,
                                 nullptr, names::kSpanPut);
  Status s = RunAttempts(
      &quiet,
      [&](rocksdb::Transaction* txn,
          internal::Staged* staged) -> AttemptResult {
        for (size_t i = 0; i < ids.size(); ++i) {
          // Locks the object against its removal, which takes its entries
          // out: what is written lands before the removal or not at all.
          std::string meta;
          Status st =
              txn->GetForUpdate(rocksdb::ReadOptions(), families_.object_meta,
                                ToSlice(ids[i]), &meta, /*exclusive=*/true,
                                /*do_validate=*/true);
          if (internal::IsRetryable(st)) {
            return AttemptResult::Retry(names::kEventRetryObjectLock);
          }
          if (!st.ok() && !st.IsNotFound()) return AttemptResult::Finish(st);
          bool vector_stored = false;
          st = write(txn, i, st.ok(), &vector_stored);
          if (!st.ok()) return AttemptResult::Finish(st);
          stored[i] = vector_stored;
          ++staged->writes;
        }
        return AttemptResult::Commit();
      });
  if (!s.ok() || vectors_ == nullptr) return s;
  // After the commit: a search confirms each answer against the records,
  // so the graph may know a vector before or after its record exists.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!stored[i]) continue;
    s = vectors_->Add(ids[i], *units[i]);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status StoreImpl::ReadValues(const std::vector<std::string>& ids,
                             std::vector<std::string>* values,
                             std::vector<bool>* found) const {
  values->assign(ids.size(), std::string());
  found->assign(ids.size(), false);
  for (size_t i = 0; i < ids.size(); ++i) {
    rocksdb::PinnableSlice value;
    internal::ValueOut out(&value);
    Status s =
        objects_.ReadValue(db_, rocksdb::ReadOptions(), ToSlice(ids[i]), &out);
    if (s.ok()) {
      (*values)[i].assign(value.data(), value.size());
      (*found)[i] = true;
    } else if (!s.IsNotFound() && !s.IsCorruption()) {
      // Gone, or damaged (the checker's to report): left unindexed.
      return s;
    }
  }
  return Status::OK();
}

void StoreImpl::EmbedValues(
    const std::vector<std::string>& values, const std::vector<bool>& found,
    std::vector<std::optional<std::vector<float>>>* units) const {
  units->assign(values.size(), std::nullopt);
  std::vector<std::string_view> texts;
  std::vector<size_t> of_text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (found[i] && minhash::Classify(values[i]) == minhash::Indexable::kText) {
      texts.push_back(values[i]);
      of_text.push_back(i);
    }
  }
  if (texts.empty()) return;
  std::vector<std::optional<std::vector<float>>> embedded;
  EmbedTexts(texts, &embedded);
  for (size_t t = 0; t < embedded.size(); ++t) {
    (*units)[of_text[t]] = std::move(embedded[t]);
  }
}

Status StoreImpl::BackfillVectors(bool* finished) {
  *finished = false;
  const size_t dimension = vectors_->dimension();
  std::vector<std::string> ids;
  {
    rocksdb::ReadOptions scan;
    scan.fill_cache = false;
    std::unique_ptr<rocksdb::Iterator> it(
        db_->NewIterator(scan, families_.semantic_signatures));
    if (backfill_cursor_.empty()) {
      it->SeekToFirst();
    } else {
      it->Seek(backfill_cursor_);
      if (it->Valid() && it->key() == ToSlice(backfill_cursor_)) it->Next();
    }
    // A batch to embed, or a bounded stretch of objects that have their
    // vectors, whichever comes first.
    constexpr size_t kLookedAtMost = 4096;
    std::optional<std::vector<float>> unit;
    for (size_t looked = 0;
         it->Valid() && ids.size() < kIndexBatch && looked < kLookedAtMost;
         it->Next(), ++looked) {
      backfill_cursor_ = it->key().ToString();
      const rocksdb::Slice record = it->value();
      if (record.size() < 2 ||
          record[0] != static_cast<char>(minhash::Indexable::kText)) {
        continue;
      }
      Status s = semantic_.VectorOf(db_, backfill_cursor_, dimension, &unit);
      if (!s.ok()) return s;
      if (!unit) ids.push_back(backfill_cursor_);
    }
    if (!it->status().ok()) return it->status();
    *finished = !it->Valid();
  }
  if (ids.empty()) return Status::OK();
  std::vector<std::string> values;
  std::vector<bool> found;
  Status s = ReadValues(ids, &values, &found);
  if (!s.ok()) return s;
  std::vector<std::optional<std::vector<float>>> units;
  EmbedValues(values, found, &units);
  return WriteLocked(ids, units,
                     [&](rocksdb::Transaction* txn, size_t i, bool exists,
                         bool* vector_stored) {
                       if (!exists || !units[i]) return Status::OK();
                       *vector_stored = true;
                       return semantic_.PutVector(txn, ids[i], *units[i]);
                     });
}

Status StoreImpl::LoadVectors() {
  const size_t dimension = options_.embedder->Dimension();
  auto graph = std::make_unique<internal::VectorIndex>(dimension);
  rocksdb::ReadOptions scan;
  scan.fill_cache = false;
  std::unique_ptr<rocksdb::Iterator> it(
      db_->NewIterator(scan, families_.semantic_vectors));
  std::vector<float> unit;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    // Another dimension is another embedder's vector: left out until a
    // rebuild of the index (Repair) embeds the object anew.
    if (!internal::DecodeVector(it->value(), dimension, &unit)) continue;
    Status s = graph->Add(it->key().ToString(), unit);
    if (!s.ok()) return s;
  }
  if (!it->status().ok()) return it->status();
  vectors_ = std::move(graph);
  backfill_pending_.store(true);
  return Status::OK();
}

void StoreImpl::EmbedTexts(
    const std::vector<std::string_view>& texts,
    std::vector<std::optional<std::vector<float>>>* out) const {
  Embedder& embedder = *options_.embedder;
  const size_t dimension = vectors_->dimension();
  out->assign(texts.size(), std::nullopt);
  auto take = [&](std::vector<float>* v,
                  std::optional<std::vector<float>>* slot) {
    if (v->size() == dimension && internal::ToUnitLength(v)) {
      *slot = std::move(*v);
      return true;
    }
    return false;
  };
  std::vector<std::vector<float>> vectors;
  Status s = embedder.Embed(texts, &vectors);
  if (s.ok() && vectors.size() == texts.size()) {
    bool all = true;
    for (size_t i = 0; i < texts.size(); ++i) {
      all &= take(&vectors[i], &(*out)[i]);
    }
    if (all) return;
  }
  // One text the embedder cannot take must not cost the rest their
  // vectors; what fails alone is indexed by MinHash only.
  for (size_t i = 0; i < texts.size(); ++i) {
    if ((*out)[i]) continue;
    vectors.clear();
    s = embedder.Embed({texts[i]}, &vectors);
    if (s.ok() && vectors.size() == 1) take(&vectors[0], &(*out)[i]);
  }
}

Status StoreImpl::EmbedOne(std::string_view value,
                           std::vector<float>* out) const {
  if (minhash::Classify(value) != minhash::Indexable::kText) {
    return NotTextStatus();
  }
  std::vector<std::vector<float>> vectors;
  Status s = options_.embedder->Embed({value}, &vectors);
  if (!s.ok()) return s;
  if (vectors.size() != 1 || vectors[0].size() != vectors_->dimension()) {
    return Status::InvalidArgument(
        "embedder returned no vector of its dimension");
  }
  if (!internal::ToUnitLength(&vectors[0])) {
    return Status::InvalidArgument(
        "embedder returned a vector that is zero or not finite");
  }
  *out = std::move(vectors[0]);
  return Status::OK();
}

Status StoreImpl::VectorCandidates(
    const std::vector<float>& unit, double min_score, size_t limit,
    std::string_view except,
    std::vector<internal::SemanticIndex::Match>* out) const {
  out->clear();
  // Room for the object itself and for removed objects the graph still
  // holds.
  const size_t ask = limit > kMaxGraphAnswers ? kMaxGraphAnswers : limit + 8;
  std::vector<internal::VectorIndex::Near> near;
  Status s = vectors_->Search(unit, ask, &near);
  if (!s.ok()) return s;
  for (const internal::VectorIndex::Near& n : near) {
    if (out->size() == limit || n.score < min_score) break;
    if (n.id == except) continue;
    std::optional<std::vector<float>> stored;
    s = semantic_.VectorOf(db_, n.id, vectors_->dimension(), &stored);
    if (!s.ok()) return s;
    if (!stored) {
      vectors_->Forget(n.id);  // its object was removed
      continue;
    }
    out->push_back({n.id, n.score});
  }
  return Status::OK();
}

Status StoreImpl::WaitForIndexing() {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (!semantic_.enabled()) return NotSemanticStatus();
  if (!indexer_.joinable()) return Status::OK();  // read-only: nothing runs
  for (;;) {
    std::vector<std::string> ids;
    Status s = semantic_.Queued(db_, 1, &ids);
    if (!s.ok() || (ids.empty() && !backfill_pending_.load())) return s;
    indexer_wake_.notify_one();
    std::unique_lock<std::mutex> lock(indexer_mu_);
    if (indexer_stop_) return ClosedStatus();
    indexer_done_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

Status StoreImpl::MatchesWithKeys(
    const std::vector<internal::SemanticIndex::Match>& matches,
    std::vector<SimilarMatch>* out) const {
  std::vector<SimilarMatch> results;
  std::unique_ptr<rocksdb::Iterator> keys(semantic_.KeysIterator(db_));
  for (const internal::SemanticIndex::Match& match : matches) {
    SimilarMatch result;
    result.score = match.score;
    Status s =
        semantic_.KeysOf(keys.get(), match.id, kMaxSimilarKeys, &result.keys);
    if (!s.ok()) return s;
    // An object whose keys all went (a sweep's dangling keys) is no answer.
    if (!result.keys.empty()) results.push_back(std::move(result));
  }
  *out = std::move(results);
  return Status::OK();
}

Status StoreImpl::SimilarToKey(std::string_view key, size_t k, double min_score,
                               std::vector<SimilarMatch>* out) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (!semantic_.enabled()) return NotSemanticStatus();
  Status s = CheckQuery(k, "k", min_score, out);
  if (!s.ok()) return s;
  std::string id;
  s = db_->Get(rocksdb::ReadOptions(), families_.user_kv, ToSlice(key), &id);
  if (!s.ok()) return ViewStatus(s);
  std::vector<internal::SemanticIndex::Match> matches;
  if (vectors_ != nullptr) {
    std::optional<std::vector<float>> unit;
    s = semantic_.VectorOf(db_, id, vectors_->dimension(), &unit);
    if (s.ok() && !unit) {
      // Not embedded yet (or not text): embedded from its value.
      rocksdb::PinnableSlice value;
      internal::ValueOut read(&value);
      s = objects_.ReadValue(db_, rocksdb::ReadOptions(), ToSlice(id), &read);
      if (s.ok()) {
        unit.emplace();
        s = EmbedOne(std::string_view(value.data(), value.size()), &*unit);
      }
    }
    if (s.ok()) s = VectorCandidates(*unit, min_score, k, id, &matches);
    if (!s.ok()) return ViewStatus(s);
    return ViewStatus(MatchesWithKeys(matches, out));
  }
  std::optional<minhash::Signature> signature = semantic_.SignatureOf(db_, id);
  if (!signature) {
    // Not indexed yet (or not text): signed from its value.
    rocksdb::PinnableSlice value;
    internal::ValueOut read(&value);
    s = objects_.ReadValue(db_, rocksdb::ReadOptions(), ToSlice(id), &read);
    if (!s.ok()) return ViewStatus(s);
    signature = minhash::SignText(std::string_view(value.data(), value.size()));
    if (!signature) return NotTextStatus();
  }
  s = semantic_.Candidates(db_, *signature, min_score, k, id, &matches);
  if (!s.ok()) return ViewStatus(s);
  return ViewStatus(MatchesWithKeys(matches, out));
}

Status StoreImpl::SimilarToValue(std::string_view value, size_t k,
                                 double min_score,
                                 std::vector<SimilarMatch>* out) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (!semantic_.enabled()) return NotSemanticStatus();
  Status s = CheckQuery(k, "k", min_score, out);
  if (!s.ok()) return s;
  std::vector<internal::SemanticIndex::Match> matches;
  if (vectors_ != nullptr) {
    std::vector<float> unit;
    s = EmbedOne(value, &unit);
    if (s.ok()) s = VectorCandidates(unit, min_score, k, "", &matches);
    if (!s.ok()) return ViewStatus(s);
    return ViewStatus(MatchesWithKeys(matches, out));
  }
  const std::optional<minhash::Signature> signature = minhash::SignText(value);
  if (!signature) return NotTextStatus();
  s = semantic_.Candidates(db_, *signature, min_score, k, "", &matches);
  if (!s.ok()) return ViewStatus(s);
  return ViewStatus(MatchesWithKeys(matches, out));
}

Status StoreImpl::NearDuplicates(double min_score, size_t max_groups,
                                 std::string* cursor,
                                 std::vector<NearDuplicateGroup>* out) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (!semantic_.enabled()) return NotSemanticStatus();
  if (cursor == nullptr) return Status::InvalidArgument("cursor is null");
  Status s = CheckQuery(max_groups, "max_groups", min_score, out);
  if (!s.ok()) return s;
  // Whether each object looked at is a centre, and its neighbours. Only
  // objects with near-duplicates are kept. A page that goes on from the
  // last page's cursor takes over its decisions: a centre's decision rests
  // on those of the objects before it, which earlier pages made.
  using Decision = internal::NearDuplicateListing::Decision;
  std::unique_ptr<internal::NearDuplicateListing> listing;
  if (!cursor->empty()) {
    std::lock_guard<std::mutex> lock(listing_mu_);
    if (listing_ != nullptr && listing_->cursor == *cursor &&
        listing_->min_score == min_score) {
      listing = std::move(listing_);
    }
  }
  if (listing == nullptr) {
    listing = std::make_unique<internal::NearDuplicateListing>();
  }
  std::unordered_map<std::string, Decision>& decided = listing->decided;
  internal::SemanticIndex::SignatureCache& cache = listing->cache;
  // Decides `id` after every neighbour of a lower id, without recursion:
  // chains of near matches can be long.
  // The objects close to `id`, by the store's signal; `record`: its entry
  // in the family the listing walks, when the caller has it at hand.
  auto near_of = [&](const std::string& id, const rocksdb::Slice* record,
                     std::vector<internal::SemanticIndex::Match>* near) {
    near->clear();
    if (vectors_ != nullptr) {
      std::optional<std::vector<float>> unit;
      std::vector<float> decoded;
      if (record != nullptr) {
        if (internal::DecodeVector(*record, vectors_->dimension(), &decoded)) {
          unit = std::move(decoded);
        }
      } else {
        Status st = semantic_.VectorOf(db_, id, vectors_->dimension(), &unit);
        if (!st.ok()) return st;
      }
      if (!unit) return Status::OK();
      return VectorCandidates(*unit, min_score, kMaxGraphAnswers, id, near);
    }
    std::optional<minhash::Signature> signature;
    minhash::Signature parsed;
    if (record != nullptr) {
      if (record->size() >= 2 &&
          minhash::Parse(
              std::string_view(record->data() + 1, record->size() - 1),
              &parsed)) {
        signature = parsed;
      }
    } else {
      signature = semantic_.SignatureOf(db_, id);
    }
    if (!signature) return Status::OK();
    return semantic_.Candidates(db_, *signature, min_score, SIZE_MAX, id, near,
                                &cache);
  };
  auto decide = [&](const std::string& root,
                    const rocksdb::Slice* root_record) -> Status {
    std::vector<std::string> stack = {root};
    while (!stack.empty()) {
      const std::string id = stack.back();
      auto found = decided.find(id);
      if (found == decided.end()) {
        Decision d;
        Status st = near_of(id, id == root ? root_record : nullptr, &d.near);
        if (!st.ok()) return st;
        found = decided.emplace(id, std::move(d)).first;
      }
      bool waiting = false;
      for (const auto& n : found->second.near) {
        if (n.id < id && decided.find(n.id) == decided.end()) {
          stack.push_back(n.id);
          waiting = true;
        }
      }
      if (waiting) continue;
      bool centre = !found->second.near.empty();
      for (const auto& n : found->second.near) {
        if (n.id < id && decided[n.id].centre) centre = false;
      }
      found->second.centre = centre;
      stack.pop_back();
    }
    return Status::OK();
  };
  std::vector<NearDuplicateGroup> groups;
  std::string position = *cursor;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(
      rocksdb::ReadOptions(), vectors_ != nullptr
                                  ? families_.semantic_vectors
                                  : families_.semantic_signatures));
  if (cursor->empty()) {
    it->SeekToFirst();
  } else {
    it->Seek(ToSlice(*cursor));
    if (it->Valid() && it->key() == ToSlice(*cursor)) it->Next();
  }
  for (; it->Valid(); it->Next()) {
    const std::string id = it->key().ToString();
    const rocksdb::Slice record = it->value();
    s = decide(id, &record);
    if (!s.ok()) return ViewStatus(s);
    auto found = decided.find(id);
    // An object with no near-duplicate is nobody's neighbour: forgotten,
    // so that memory follows the near-duplicates, not the store.
    if (found->second.near.empty()) {
      decided.erase(found);
      continue;
    }
    const Decision& d = found->second;
    if (!d.centre) continue;
    if (groups.size() == max_groups) break;
    NearDuplicateGroup group;
    s = semantic_.KeysOf(db_, id, kMaxSimilarKeys, &group.keys);
    if (s.ok()) s = MatchesWithKeys(d.near, &group.members);
    if (!s.ok()) return ViewStatus(s);
    if (group.keys.empty() || group.members.empty()) continue;
    groups.push_back(std::move(group));
    position = id;
  }
  if (!it->status().ok()) return ViewStatus(it->status());
  if (!it->Valid()) position.clear();
  if (!position.empty()) {
    // Kept within bounds: past them the next page decides again what it
    // needs, as a listing that lost its state to another does.
    constexpr size_t kKeptDecisions = 1 << 18;
    if (decided.size() > kKeptDecisions) decided.clear();
    cache.bands.reset();  // holds the database's state of this call
    listing->min_score = min_score;
    listing->cursor = position;
    std::lock_guard<std::mutex> lock(listing_mu_);
    listing_ = std::move(listing);
  }
  *cursor = std::move(position);
  *out = std::move(groups);
  return Status::OK();
}

Status StoreImpl::GetSemanticStatus(SemanticStatus* out) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (!semantic_.enabled()) return NotSemanticStatus();
  if (out == nullptr) return Status::InvalidArgument("out is null");
  SemanticStatus status;
  Status s = semantic_.Count(db_, &status);
  if (vectors_ != nullptr) status.signal = "embedding";
  if (s.ok()) *out = status;
  return ViewStatus(s);
}

}  // namespace lumarith
