#pragma once
// The forum engines by name. Every call makes a new engine object for one job; engines are never
// cached or shared between threads.
#include <memory>
#include <string>

#include "src/automation/forum_engines/base.h"

namespace nimbex {

// "vBulletin" (exactly) gives a VBulletin3Engine; any other name throws std::invalid_argument
// "Unknown forum engine: <name>".
std::unique_ptr<BaseForumEngine> get_engine(const std::string& engine_name);

}  // namespace nimbex
