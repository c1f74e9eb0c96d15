// The settings a store's data only makes sense under, as every backend
// checks them at open.

#ifndef LUMARITH_CORE_SETTINGS_H_
#define LUMARITH_CORE_SETTINGS_H_

#include <rocksdb/status.h>

#include <cstdint>

namespace lumarith::internal {

// InvalidArgument "the store was created with normalization mode X, not
// Y": the refusal of a store holding data under mode `recorded` opened with
// mode `wanted`, for every backend.
rocksdb::Status NormalizationModeMismatch(int32_t recorded, int32_t wanted);

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_SETTINGS_H_
