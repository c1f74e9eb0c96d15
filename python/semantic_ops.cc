// Near-duplicates of a SEMANTIC store: the engine's queries, one call each.
// The package's Store.similar chooses between a key and a value.

#include <string>
#include <utility>
#include <vector>

#include "conversions.h"
#include "status.h"
#include "store_ops.h"

namespace py = pybind11;

namespace lumarith::python {

namespace {

// Builds Python objects, so it must run with the interpreter lock held: the callers use it only
// after WithoutGil has returned. One match can name several keys, which is why each tuple carries
// a list of keys beside its score.
py::list Matches(std::vector<lumarith::SimilarMatch>&& matches) {
  py::list out;
  for (lumarith::SimilarMatch& match : matches) {
    py::list keys;
    for (const std::string& key : match.keys) keys.append(KeyToPython(key));
    out.append(py::make_tuple(keys, match.score));
  }
  return out;
}

}  // namespace

py::list SimilarToKey(PyStore& store, const std::string& key, size_t k,
                      double min_score) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  std::vector<lumarith::SimilarMatch> matches;
  // The key is passed along so that a not-found status names it in the NotFoundError.
  CheckKeyStatus(WithoutGil([&] {
                   return engine.SimilarToKey(key, k, min_score, &matches);
                 }),
                 key);
  return Matches(std::move(matches));
}

py::list SimilarToValue(PyStore& store, const py::buffer& value, size_t k,
                        double min_score) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  // Keeps the caller's buffer exported until the function returns, so the view below stays valid
  // while the lock is released and no copy is made.
  const py::buffer_info info = value.request();
  // The buffer's size counts items, not bytes: an array of 3 items of 4 bytes each gives a view of
  // 12 bytes.
  const std::string_view bytes(static_cast<const char*>(info.ptr),
                               static_cast<size_t>(info.size * info.itemsize));
  std::vector<lumarith::SimilarMatch> matches;
  CheckStatus(WithoutGil(
      [&] { return engine.SimilarToValue(bytes, k, min_score, &matches); }));
  return Matches(std::move(matches));
}

py::tuple NearDuplicatesPage(PyStore& store, double min_score,
                             size_t max_groups, const py::bytes& cursor) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  // A C++ copy, because the engine call runs without the interpreter lock and must not touch the
  // Python bytes. The engine updates it in place, and the result goes back to the caller as the
  // cursor for the next page.
  std::string position = cursor;
  std::vector<lumarith::NearDuplicateGroup> groups;
  CheckStatus(WithoutGil([&] {
    return engine.NearDuplicates(min_score, max_groups, &position, &groups);
  }));
  py::list out;
  for (lumarith::NearDuplicateGroup& group : groups) {
    py::list keys;
    for (const std::string& key : group.keys) keys.append(KeyToPython(key));
    out.append(py::make_tuple(keys, Matches(std::move(group.members))));
  }
  return py::make_tuple(out, py::bytes(position));
}

py::dict SemanticStatusOf(PyStore& store) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  lumarith::SemanticStatus status;
  CheckStatus(WithoutGil([&] { return engine.GetSemanticStatus(&status); }));
  py::dict out;
  out["signal"] = status.signal;
  out["indexed"] = status.indexed;
  out["pending"] = status.pending;
  out["not_text"] = status.not_text;
  out["too_small"] = status.too_small;
  out["index_bytes"] = status.index_bytes;
  out["vectors"] = status.vectors;
  return out;
}

void WaitForIndexing(PyStore& store) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  // Releasing the lock is essential here: the indexing thread may need it to call a Python
  // embedder, and waiting with it held would leave both threads stuck. The StoreCall above makes a
  // concurrent close() wait until this returns.
  CheckStatus(WithoutGil([&] { return engine.WaitForIndexing(); }));
}

}  // namespace lumarith::python
