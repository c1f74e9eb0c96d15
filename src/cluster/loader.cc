// The cluster entry points of an engine built with LUMARITH_CLUSTER_PLUGIN:
// the backend, with libpq and librados, lives in liblumarith_cluster.so and
// is loaded by the first call that needs it, so that a module installed on a
// machine without those libraries works for everything but the cluster
// store, and says what to install when a cluster store is opened.
//
// The plugin is looked for beside the program or shared library this code
// is linked into, then in its parent directory (lumarith-server lives in
// lumarith/_bin/, the extension and the plugin in lumarith/; the tests'
// programs one directory below the build's root), unless
// LUMARITH_CLUSTER_PLUGIN names the file.

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/plugin_abi.h"

namespace lumarith {

using rocksdb::Status;

namespace {

constexpr char kPluginFile[] = "liblumarith_cluster.so";
constexpr char kPluginEnv[] = "LUMARITH_CLUSTER_PLUGIN";
constexpr char kNeeds[] =
    "the cluster store needs the libpq and librados libraries (on Debian "
    "and Ubuntu: apt-get install libpq5 librados2)";

std::mutex loader_mu;
// Set once, by the first load that succeeds; the plugin is never unloaded.
const cluster::PluginTable* loaded_table = nullptr;

// The directory of the file (program or shared library) this code is in,
// or "" when it cannot be told.
std::string OwnDirectory() {
  Dl_info info;
  struct link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&OwnDirectory), &info,
              reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return "";
  }
  std::string path;
  if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    path = map->l_name;
  } else {
    // The main program's map has no name, and dladdr's is argv[0], which
    // may be relative to a directory the program has since left.
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return "";
    path.assign(buffer, static_cast<size_t>(n));
  }
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The plugin's path, or NotSupported naming where it was looked for.
Status FindPlugin(std::string* path) {
  const char* override = std::getenv(kPluginEnv);
  if (override != nullptr && override[0] != '\0') {
    *path = override;
    if (IsFile(*path)) return Status::OK();
    return Status::NotSupported(
        "cluster backend not installed: " + std::string(kPluginEnv) + "=" +
        *path + " is not a file");
  }
  const std::string dir = OwnDirectory();
  if (dir.empty()) {
    return Status::NotSupported(
        "cluster backend not installed: cannot tell where this module is; "
        "set " +
        std::string(kPluginEnv) + " to the path of " + kPluginFile);
  }
  const std::vector<std::string> candidates = {dir + "/" + kPluginFile,
                                               dir + "/../" + kPluginFile};
  for (const std::string& candidate : candidates) {
    if (IsFile(candidate)) {
      *path = candidate;
      return Status::OK();
    }
  }
  return Status::NotSupported("cluster backend not installed: no " +
                              std::string(kPluginFile) + " in " + dir +
                              " or its parent directory");
}

// Refuses a plugin whose table does not describe this build's types.
Status CheckTable(const std::string& path, const cluster::PluginTable* table) {
  constexpr cluster::PluginTable expected = cluster::ExpectedTable();
  if (table == nullptr || table->abi_version != expected.abi_version) {
    return Status::NotSupported(path +
                                " is a cluster plugin of an incompatible "
                                "kind; reinstall lumarith");
  }
  if (table->version == nullptr ||
      std::strcmp(table->version, expected.version) != 0 ||
      table->options_size != expected.options_size ||
      table->cluster_options_size != expected.cluster_options_size ||
      table->status_size != expected.status_size ||
      table->check_report_size != expected.check_report_size ||
      table->store_settings_size != expected.store_settings_size) {
    return Status::NotSupported(
        path + " is the cluster plugin of another build of lumarith (" +
        (table->version == nullptr ? "?" : table->version) + ", this is " +
        expected.version + "); reinstall lumarith");
  }
  if (table->open_cluster == nullptr || table->check_cluster == nullptr ||
      table->read_cluster_settings == nullptr ||
      table->recount_references == nullptr) {
    return Status::NotSupported(path + " lacks cluster entry points");
  }
  return Status::OK();
}

Status LoadPlugin(const cluster::PluginTable** out) {
  std::lock_guard<std::mutex> lock(loader_mu);
  if (loaded_table != nullptr) {
    *out = loaded_table;
    return Status::OK();
  }
  std::string path;
  Status s = FindPlugin(&path);
  if (!s.ok()) return s;
  // A failure is not remembered: libraries installed since are found by
  // the next call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return Status::NotSupported("cluster backend unavailable: " +
                                std::string(error == nullptr ? path : error) +
                                "; " + kNeeds);
  }
  auto entry = reinterpret_cast<LumarithClusterPluginEntry>(
      dlsym(handle, LUMARITH_CLUSTER_PLUGIN_ENTRY));
  if (entry == nullptr) {
    dlclose(handle);
    return Status::NotSupported(path +
                                " is not a lumarith cluster plugin (no " +
                                LUMARITH_CLUSTER_PLUGIN_ENTRY + ")");
  }
  const cluster::PluginTable* table = entry();
  s = CheckTable(path, table);
  if (!s.ok()) {
    dlclose(handle);
    return s;
  }
  loaded_table = table;
  *out = table;
  return Status::OK();
}

}  // namespace

Status Store::OpenCluster(const ClusterOptions& cluster,
                          std::unique_ptr<Store>* out, const Options& options) {
  if (out == nullptr) return Status::InvalidArgument("out is null");
  const cluster::PluginTable* table = nullptr;
  Status s = LoadPlugin(&table);
  if (!s.ok()) return s;
  return table->open_cluster(cluster, out, options);
}

Status CheckCluster(const ClusterOptions& cluster, const Options& options,
                    CheckReport* report) {
  if (report == nullptr) return Status::InvalidArgument("report is null");
  const cluster::PluginTable* table = nullptr;
  Status s = LoadPlugin(&table);
  if (!s.ok()) return s;
  return table->check_cluster(cluster, options, report);
}

Status ReadClusterSettings(const ClusterOptions& cluster,
                           StoreSettings* settings) {
  if (settings == nullptr) return Status::InvalidArgument("settings is null");
  const cluster::PluginTable* table = nullptr;
  Status s = LoadPlugin(&table);
  if (!s.ok()) return s;
  return table->read_cluster_settings(cluster, settings);
}

Status RecountReferences(Store& store, uint64_t* fixed_count) {
  if (fixed_count == nullptr) {
    return Status::InvalidArgument("fixed_count is null");
  }
  // Only the plugin makes cluster stores: before it is loaded there is
  // none, and a local store must not need libpq to be told so.
  const cluster::PluginTable* table = nullptr;
  {
    std::lock_guard<std::mutex> lock(loader_mu);
    table = loaded_table;
  }
  if (table == nullptr) return Status::InvalidArgument("not a cluster store");
  return table->recount_references(store, fixed_count);
}

}  // namespace lumarith
