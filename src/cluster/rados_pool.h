// The RADOS pool of a cluster store: large values as objects named by the
// hash of their bytes, split into parts no larger than the OSDs accept,
// written in pieces with several in flight.

#ifndef LUMARITH_CLUSTER_RADOS_POOL_H_
#define LUMARITH_CLUSTER_RADOS_POOL_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <memory>
#include <rados/librados.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/value_pool.h"
#include "lumarith/cluster.h"

namespace lumarith::cluster {

// The xattr whose presence, holding the part's length, marks a part whose
// every byte was written. Set by the same operation as the part's last
// piece, after all the others completed.
inline constexpr const char* kCompleteXattr = "lumarith.size";

// Bytes of one write or read operation: small enough for any OSD's message
// limits, large enough that per-operation costs do not dominate.
inline constexpr uint64_t kPieceBytes = 4 << 20;
// Pieces in flight at once for one value.
inline constexpr int kPiecesInFlight = 4;

// The cluster store's value pool (core/value_pool.h): names are the hex
// digests of the values' exact bytes.
class RadosPool final : public internal::ValuePool {
 public:
  ~RadosPool() override;
  RadosPool(const RadosPool&) = delete;
  RadosPool& operator=(const RadosPool&) = delete;

  // Connects as `cluster.ceph_client` with `cluster.ceph_conf` and opens
  // `cluster.rados_pool`. Unless ceph.conf sets them otherwise, waits at
  // most about 15 seconds for the monitors (client_mount_timeout,
  // rados_mon_op_timeout) and 120 seconds for an OSD operation
  // (rados_osd_op_timeout).
  // IOError "RADOS: ..." when the cluster cannot be reached or refuses the
  // client; InvalidArgument "RADOS pool <name> does not exist".
  static rocksdb::Status Connect(const ClusterOptions& cluster,
                                 std::unique_ptr<RadosPool>* out);

  // The largest object the OSDs take (osd_max_object_size as the monitors
  // report it, else as the client's configuration has it).
  uint64_t MaxObjectBytes();

  // The RADOS objects holding a value of `size` bytes under `name`, split
  // into parts of `part_bytes`: NAME, NAME.1, NAME.2, ...
  static std::vector<std::string> PartNames(const std::string& name,
                                            uint64_t size, uint64_t part_bytes);
  // The name a part belongs to: NAME for NAME.N, else itself.
  static std::string BaseName(const std::string& part);

  // The size of the parts values are split into: the store's, set once
  // after Connect.
  void set_part_bytes(uint64_t part_bytes) { part_bytes_ = part_bytes; }

  // Writes `value` under `name` unless it is there already. Each part whose
  // completion mark is missing is written whole (a part is only ever
  // written with the same bytes, so concurrent writers of one name agree).
  // IOError "RADOS: ..." naming the object and the error.
  rocksdb::Status Write(std::string_view name, std::string_view value,
                        uint32_t* crc32c) override;

  // Reads the `size` bytes stored under `name` into `dest`. NotFound when a
  // part is missing; Corruption when a part is shorter than it should be
  // or the bytes fail `*crc32c`; IOError "RADOS: ..." otherwise.
  rocksdb::Status Read(std::string_view name, uint64_t size,
                       const uint32_t* crc32c, char* dest) override;

  // Whether every part of `name` carries its completion mark.
  rocksdb::Status Complete(const std::string& name, uint64_t size,
                           bool* complete);

  // Deletes every part of `name`; parts already gone are fine.
  rocksdb::Status Remove(std::string_view name, uint64_t size) override;

  struct Entry {
    std::string oid;
    uint64_t size = 0;
    uint64_t mtime_us = 0;
  };
  // Every object of the pool with its size and modification time. An
  // object deleted while the listing runs is left out.
  rocksdb::Status List(std::vector<Entry>* out);

  // The pool's stored bytes, as the cluster accounts them.
  rocksdb::Status StoredBytes(uint64_t* out);

 private:
  RadosPool() = default;

  librados::Rados rados_;
  librados::IoCtx io_;
  std::string pool_name_;
  bool connected_ = false;
  uint64_t part_bytes_ = 0;
};

}  // namespace lumarith::cluster

#endif  // LUMARITH_CLUSTER_RADOS_POOL_H_
