// Admission of one engine call against a concurrent Close.

#ifndef LUMARITH_LOCAL_CALL_GUARD_H_
#define LUMARITH_LOCAL_CALL_GUARD_H_

#include "local/store_impl.h"

namespace lumarith {

// Held for the whole of a public call. While any guard is admitted, Close
// waits; once Close has begun, no guard is admitted.
class StoreImpl::CallGuard {
 public:
  explicit CallGuard(const StoreImpl* store)
      : store_(store), admitted_(store->Enter()) {}
  ~CallGuard() {
    if (admitted_) store_->Leave();
  }

  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  bool admitted() const { return admitted_; }

 private:
  const StoreImpl* const store_;
  const bool admitted_;
};

}  // namespace lumarith

#endif  // LUMARITH_LOCAL_CALL_GUARD_H_
