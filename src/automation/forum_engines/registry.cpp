/*
 * Makes the engine object for an exact name; a further engine needs its own branch ahead of the
 * final throw.
 */
#include "src/automation/forum_engines/registry.h"

#include <stdexcept>

#include "src/automation/forum_engines/vbulletin3.h"

namespace nimbex {

std::unique_ptr<BaseForumEngine> get_engine(const std::string& engine_name) {
    if (engine_name == VBulletin3Engine::ENGINE_NAME) return std::make_unique<VBulletin3Engine>();
    throw std::invalid_argument("Unknown forum engine: " + engine_name);
}

}  // namespace nimbex
