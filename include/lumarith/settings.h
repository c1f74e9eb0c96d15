// The settings a store records when it is created.

#ifndef LUMARITH_SETTINGS_H_
#define LUMARITH_SETTINGS_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <string>

#include "lumarith/options.h"

namespace lumarith {

// A store's digests only mean something under the normalization mode that
// computed them, and its default time to live is what its readers expect.
// Store::Open records both in a new store, from the Options it was opened
// with, and again whenever it opens a store that holds no key and no
// object. Opening a store that holds data and the record with another
// normalization_mode fails with InvalidArgument; the time to live of
// Options is used as given. Stores created before the record existed have
// none and open with any Options, as they always did.
// The dedup mode is recorded too, and binds for life: a store opened with
// another mode than it was made with is refused whether it holds data or
// not.
struct StoreSettings {
  NormalizationMode normalization_mode = NormalizationMode::NONE;
  uint64_t default_ttl_seconds = 0;
  DedupMode dedup_mode = DedupMode::EXACT;
};

// Reads the settings recorded in the store at `path`, opening it read-only
// (so it may run beside the process that holds the store). Sets `*found`
// and fills `*settings` when the store has the record; `*found` false
// means a store that predates it. InvalidArgument "settings or found is
// null"; Corruption for a record this build cannot read; the database's
// open status (for example when `path` holds no store, which is never
// created here).
rocksdb::Status ReadStoreSettings(const std::string& path,
                                  StoreSettings* settings, bool* found);

}  // namespace lumarith

#endif  // LUMARITH_SETTINGS_H_
