#pragma once
// The admin lock. For now only the process-wide factory-reset flag: a factory reset sets it after
// it has deleted the settings and the database, and the quit path reads it so that it does not
// write them back.
#include <atomic>

namespace nimbex {

// False at program start; set by a factory reset and never cleared during the run.
extern std::atomic<bool> _FACTORY_RESET_DONE;

}  // namespace nimbex
