#include <string>
#include <vector>

#include "lumarith/cluster.h"
#include "lumarith/health_stats.h"
#include "status.h"
#include "store_ops.h"

namespace py = pybind11;

namespace lumarith::python {

uint64_t CountKeys(PyStore& store, bool approximate) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  uint64_t count = 0;
  CheckStatus(WithoutGil([&] {
    return approximate ? engine.CountKeysApprox(&count)
                       : engine.CountKeys(&count);
  }));
  return count;
}

uint64_t CountUniqueValues(PyStore& store, bool approximate) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  uint64_t count = 0;
  CheckStatus(WithoutGil([&] {
    return approximate ? engine.CountUniqueValuesApprox(&count)
                       : engine.CountUniqueValues(&count);
  }));
  return count;
}

std::vector<std::string> ListKeys(
    PyStore& store, uint64_t limit, const std::string& prefix,
    const std::optional<std::string>& start_after) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  std::vector<std::string> keys;
  CheckStatus(WithoutGil([&] {
    return start_after ? engine.ListKeys(&keys, limit, prefix,
                                         std::string_view(*start_after))
                       : engine.ListKeys(&keys, limit, prefix);
  }));
  // The binding makes each a str, or bytes when it is not UTF-8.
  return keys;
}

uint64_t Sweep(PyStore& store) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  uint64_t deleted = 0;
  CheckStatus(WithoutGil([&] { return engine.Sweep(&deleted); }));
  return deleted;
}

uint64_t Prune(PyStore& store, uint64_t max_age_seconds,
               uint64_t max_idle_seconds) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  uint64_t deleted = 0;
  CheckStatus(WithoutGil([&] {
    return engine.Prune(max_age_seconds, max_idle_seconds, &deleted);
  }));
  return deleted;
}

uint64_t EvictLru(PyStore& store, uint64_t target_bytes) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  uint64_t evicted = 0;
  CheckStatus(
      WithoutGil([&] { return engine.EvictLRU(target_bytes, &evicted); }));
  return evicted;
}

py::dict GetHealth(PyStore& store) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  lumarith::HealthStats stats{};
  CheckStatus(WithoutGil([&] { return engine.GetHealth(&stats); }));
  // Insertion order is part of the result: callers iterate these keys.
  py::dict health;
  for (const lumarith::HealthField& field : lumarith::kHealthFields) {
    if (field.kind == lumarith::HealthField::Kind::kRatio) {
      health[field.name] = field.RatioOf(stats);
    } else {
      health[field.name] = field.CountOf(stats);
    }
  }
  return health;
}

uint64_t TotalBytes(PyStore& store) {
  // Reads one atomic counter: not worth releasing the lock for.
  return CheckOpen(store).GetTotalStoreBytes();
}

py::bytes GetObjectId(PyStore& store, const std::string& key) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  std::string object_id;
  CheckKeyStatus(
      WithoutGil([&] { return engine.GetObjectId(key, &object_id); }), key);
  // Raw id bytes, never decoded: ids are random and rarely valid UTF-8.
  return py::bytes(object_id);
}

py::dict DescribeObject(PyStore& store, const std::string& key) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  lumarith::ObjectInfo info;
  const rocksdb::Status s =
      WithoutGil([&] { return engine.GetObjectInfo(key, &info); });
  // A key whose object maintenance removed keeps the engine's own words,
  // so that it reads differently from a missing key.
  if (s.IsNotFound() && s.getState() != nullptr) CheckStatus(s);
  CheckKeyStatus(s, key);
  py::dict out;
  out["id"] = py::bytes(info.id);
  out["size"] = info.size_bytes;
  out["refs"] = info.references;
  out["created_at_us"] = info.created_at_us;
  out["last_access_us"] = info.last_access_us;
  out["chunked"] = info.chunked;
  out["chunks"] = info.chunks;
  return out;
}

void Compact(PyStore& store) {
  // Not under the close guard: close() waits for the calls under it before
  // it reaches the engine's Close, and the engine's Close is what cancels a
  // compaction. The engine admits and drains this call itself, and the
  // engine object outlives it (only the wrapper's destruction, which this
  // call's reference to it prevents, destroys the engine).
  lumarith::Store& engine = CheckOpen(store);
  CheckStatus(WithoutGil([&] { return engine.Compact(); }));
}

uint64_t Recount(PyStore& store) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  uint64_t fixed = 0;
  CheckStatus(
      WithoutGil([&] { return lumarith::RecountReferences(engine, &fixed); }));
  return fixed;
}

uint64_t DiskUsage(PyStore& store) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  uint64_t bytes = 0;
  CheckStatus(WithoutGil([&] { return engine.GetDiskUsage(&bytes); }));
  return bytes;
}

void Checkpoint(PyStore& store, const std::string& dir) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  CheckStatus(WithoutGil([&] { return engine.Checkpoint(dir); }));
}

uint64_t Length(PyStore& store) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  uint64_t count = 0;
  // The estimate, not a scan: len() is expected to be cheap.
  CheckStatus(WithoutGil([&] { return engine.CountKeysApprox(&count); }));
  return count;
}

}  // namespace lumarith::python
