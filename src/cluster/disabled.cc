// The cluster entry points of a build without libpq or librados.

#include "lumarith/cluster.h"
#include "lumarith/store.h"

namespace lumarith {

using rocksdb::Status;

namespace {

Status NotBuilt() { return Status::NotSupported("cluster backend not built"); }

}  // namespace

Status Store::OpenCluster(const ClusterOptions&, std::unique_ptr<Store>* out,
                          const Options&) {
  if (out == nullptr) return Status::InvalidArgument("out is null");
  return NotBuilt();
}

Status CheckCluster(const ClusterOptions&, const Options&,
                    CheckReport* report) {
  if (report == nullptr) return Status::InvalidArgument("report is null");
  return NotBuilt();
}

Status ReadClusterSettings(const ClusterOptions&, StoreSettings* settings) {
  if (settings == nullptr) return Status::InvalidArgument("settings is null");
  return NotBuilt();
}

Status RecountReferences(Store&, uint64_t* fixed_count) {
  if (fixed_count == nullptr) {
    return Status::InvalidArgument("fixed_count is null");
  }
  // Without the backend no store can be a cluster store.
  return Status::InvalidArgument("not a cluster store");
}

}  // namespace lumarith
