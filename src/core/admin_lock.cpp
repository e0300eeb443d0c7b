/*
 * Defines the one process-wide factory-reset flag, which starts out false.
 */
#include "src/core/admin_lock.h"

namespace nimbex {

std::atomic<bool> _FACTORY_RESET_DONE{false};

}  // namespace nimbex
