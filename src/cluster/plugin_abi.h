// What the cluster plugin (liblumarith_cluster.so) and the engine that loads
// it agree on: one C entry point that returns a table of the cluster entry
// points of include/lumarith/cluster.h.
//
// The two sides are separate copies of the same code (the plugin links core
// in, with every symbol but the entry point local), so nothing static is
// shared between them; what crosses (Status, Options, ClusterOptions, a
// std::unique_ptr<Store>) is built from the same headers against the same
// libstdc++. The table carries the build's version and the sizes of those
// types, so that a plugin left beside a module of another build is refused
// instead of called.

#ifndef LUMARITH_CLUSTER_PLUGIN_ABI_H_
#define LUMARITH_CLUSTER_PLUGIN_ABI_H_

#include <rocksdb/status.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lumarith/check.h"
#include "lumarith/cluster.h"
#include "lumarith/options.h"
#include "lumarith/settings.h"
#include "lumarith/store.h"

namespace lumarith::cluster {

// Changes whenever the table's layout does.
inline constexpr uint32_t kPluginAbiVersion = 1;

struct PluginTable {
  uint32_t abi_version;
  const char* version;  // the project's version, as LUMARITH_VERSION_STRING
  size_t options_size;
  size_t cluster_options_size;
  size_t status_size;
  size_t check_report_size;
  size_t store_settings_size;
  rocksdb::Status (*open_cluster)(const ClusterOptions&,
                                  std::unique_ptr<Store>*, const Options&);
  rocksdb::Status (*check_cluster)(const ClusterOptions&, const Options&,
                                   CheckReport*);
  rocksdb::Status (*read_cluster_settings)(const ClusterOptions&,
                                           StoreSettings*);
  rocksdb::Status (*recount_references)(Store&, uint64_t*);
};

// The table this build expects, the function pointers left null: the
// loader compares a plugin's table against it field by field.
inline constexpr PluginTable ExpectedTable() {
  return PluginTable{kPluginAbiVersion,
                     LUMARITH_VERSION_STRING,
                     sizeof(Options),
                     sizeof(ClusterOptions),
                     sizeof(rocksdb::Status),
                     sizeof(CheckReport),
                     sizeof(StoreSettings),
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr};
}

}  // namespace lumarith::cluster

// The plugin's one exported symbol.
#define LUMARITH_CLUSTER_PLUGIN_ENTRY "lumarith_cluster_plugin_v1"
extern "C" {
using LumarithClusterPluginEntry = const lumarith::cluster::PluginTable* (*)();
}

#endif  // LUMARITH_CLUSTER_PLUGIN_ABI_H_
