// The defaults of Store's optional methods, shared by every backend: they
// belong to the interface, so that a backend built apart from the local one
// (the cluster plugin) links without it.

#include <rocksdb/slice.h>
#include <rocksdb/status.h>

#include <string>
#include <vector>

#include "core/common_status.h"
#include "lumarith/store.h"

namespace lumarith {

using rocksdb::Status;

Store::~Store() = default;

namespace {

// Hands the bytes of `bytes` to `value` without copying them.
void MoveInto(std::string* bytes, rocksdb::PinnableSlice* value) {
  // Reset releases whatever the slice still pins from earlier use. PinSelf comes after the swap
  // because it points the slice at its own buffer, whose contents the swap has just replaced.
  value->Reset();
  value->GetSelf()->swap(*bytes);
  value->PinSelf();
}

}  // namespace

// Reads through Get into a local string, then swaps that into the slice. When Get fails, `value`
// keeps its earlier contents.
Status Store::GetPinned(std::string_view key,
                        rocksdb::PinnableSlice* value) const {
  std::string bytes;
  // A null `value` is forwarded as null, so Get sees the caller's argument rather than the local
  // string.
  Status s = Get(key, value == nullptr ? nullptr : &bytes);
  if (s.ok()) MoveInto(&bytes, value);
  return s;
}

// The value arrives whole in `value`; `pieces` is left untouched, so callers must not expect it to
// be filled.
Status Store::GetPinnedOrAssembled(std::string_view key,
                                   rocksdb::PinnableSlice* value,
                                   ValueBuffer* /*pieces*/) const {
  return GetPinned(key, value);
}

// Same path as GetPinned, but through GetCached, whose failure status is returned unchanged.
Status Store::GetCachedPinned(std::string_view key,
                              rocksdb::PinnableSlice* value) const {
  std::string bytes;
  Status s = GetCached(key, value == nullptr ? nullptr : &bytes);
  if (s.ok()) MoveInto(&bytes, value);
  return s;
}

Status Store::GetManyPinned(const std::vector<std::string_view>& keys,
                            std::vector<rocksdb::PinnableSlice>* values,
                            std::vector<Status>* statuses) const {
  std::vector<std::string> bytes;
  Status s = GetMany(keys, values == nullptr ? nullptr : &bytes, statuses);
  // On an overall failure `values` keeps its old slices, while `statuses` holds whatever GetMany
  // wrote there.
  if (!s.ok()) return s;
  // Clearing before resizing destroys the old slices, and with them their pins, instead of reusing
  // them.
  values->clear();
  values->resize(bytes.size());
  // Slice i takes string i whatever its own status says, so the positions stay those GetMany
  // produced.
  for (size_t i = 0; i < bytes.size(); ++i) MoveInto(&bytes[i], &(*values)[i]);
  return s;
}

// Like the other semantic defaults below, answers with one shared status and leaves the output
// arguments unwritten.
Status Store::SimilarToKey(std::string_view, size_t, double,
                           std::vector<SimilarMatch>*) const {
  return NotSemanticStatus();
}

Status Store::SimilarToValue(std::string_view, size_t, double,
                             std::vector<SimilarMatch>*) const {
  return NotSemanticStatus();
}

Status Store::NearDuplicates(double, size_t, std::string*,
                             std::vector<NearDuplicateGroup>*) const {
  return NotSemanticStatus();
}

Status Store::GetSemanticStatus(SemanticStatus*) const {
  return NotSemanticStatus();
}

// Returns at once, without waiting.
Status Store::WaitForIndexing() { return NotSemanticStatus(); }

Status Store::GetManyPinnedOrAssembled(
    const std::vector<std::string_view>& keys,
    std::vector<rocksdb::PinnableSlice>* values, std::vector<Status>* statuses,
    const std::vector<ValueBuffer*>& /*pieces*/) const {
  return GetManyPinned(keys, values, statuses);
}

// Applies none of the operations and leaves `existed` unwritten.
Status Store::WriteMany(const std::vector<WriteOp>& /*ops*/,
                        std::vector<bool>* /*existed*/) {
  return Status::NotSupported("WriteMany is not supported by this store");
}

}  // namespace lumarith
