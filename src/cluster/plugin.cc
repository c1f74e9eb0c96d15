// The entry point of the cluster plugin: the backend's four entry points,
// for the loader of an engine built with LUMARITH_CLUSTER_PLUGIN
// (loader.cc).

#include "cluster/plugin_abi.h"

namespace {

lumarith::cluster::PluginTable MakeTable() {
  lumarith::cluster::PluginTable table = lumarith::cluster::ExpectedTable();
  table.open_cluster = &lumarith::Store::OpenCluster;
  table.check_cluster = &lumarith::CheckCluster;
  table.read_cluster_settings = &lumarith::ReadClusterSettings;
  table.recount_references = &lumarith::RecountReferences;
  return table;
}

}  // namespace

extern "C" __attribute__((visibility("default")))
const lumarith::cluster::PluginTable*
lumarith_cluster_plugin_v1() {
  static const lumarith::cluster::PluginTable table = MakeTable();
  return &table;
}
