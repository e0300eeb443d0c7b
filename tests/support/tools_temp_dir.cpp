#include "tests/support/tools_temp_dir.h"

#include <iterator>

namespace nimbex::testing {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace nimbex::testing
