// Data and maintenance members of the Python Store class. Each is one engine
// call: CheckOpen, conversions with the interpreter lock held, the call with
// the lock released, status translation, result conversion.

#ifndef LUMARITH_PYTHON_STORE_OPS_H_
#define LUMARITH_PYTHON_STORE_OPS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py_store.h"

namespace lumarith::python {

// Data operations (data_ops.cc).
void Put(PyStore& store, const std::string& key, const pybind11::object& value);
pybind11::object Get(PyStore& store, const std::string& key, bool decode);
pybind11::object GetOrDefault(PyStore& store, const std::string& key,
                              const pybind11::object& default_value,
                              bool decode);
pybind11::bytes GetItem(PyStore& store, const std::string& key);
// (answered, value): a read that memory alone answers, without releasing
// the interpreter lock, or (False, None) when it would need I/O or an
// access-time write. value is None when the key is missing or expired.
pybind11::tuple GetFromMemory(PyStore& store, const std::string& key);
void Delete(PyStore& store, const std::string& key);
bool Contains(PyStore& store, const std::string& key);

// Batches (batch_ops.cc).
void PutMany(PyStore& store, const pybind11::object& items);
pybind11::list GetMany(PyStore& store, const pybind11::iterable& keys,
                       bool decode);
uint64_t DeleteMany(PyStore& store, const pybind11::iterable& keys);

// Maintenance and statistics (maintenance_ops.cc).
uint64_t CountKeys(PyStore& store, bool approximate);
uint64_t CountUniqueValues(PyStore& store, bool approximate);
std::vector<std::string> ListKeys(
    PyStore& store, uint64_t limit, const std::string& prefix,
    const std::optional<std::string>& start_after);
uint64_t Sweep(PyStore& store);
uint64_t Prune(PyStore& store, uint64_t max_age_seconds,
               uint64_t max_idle_seconds);
uint64_t EvictLru(PyStore& store, uint64_t target_bytes);
pybind11::dict GetHealth(PyStore& store);
uint64_t TotalBytes(PyStore& store);
pybind11::bytes GetObjectId(PyStore& store, const std::string& key);
pybind11::dict DescribeObject(PyStore& store, const std::string& key);
void Compact(PyStore& store);
uint64_t Recount(PyStore& store);
uint64_t DiskUsage(PyStore& store);
void Checkpoint(PyStore& store, const std::string& dir);
uint64_t Length(PyStore& store);

// Near-duplicates (semantic_ops.cc).
pybind11::list SimilarToKey(PyStore& store, const std::string& key, size_t k,
                            double min_score);
pybind11::list SimilarToValue(PyStore& store, const pybind11::buffer& value,
                              size_t k, double min_score);
// (groups, cursor): one page of NearDuplicates.
pybind11::tuple NearDuplicatesPage(PyStore& store, double min_score,
                                   size_t max_groups,
                                   const pybind11::bytes& cursor);
pybind11::dict SemanticStatusOf(PyStore& store);
void WaitForIndexing(PyStore& store);

}  // namespace lumarith::python

#endif  // LUMARITH_PYTHON_STORE_OPS_H_
