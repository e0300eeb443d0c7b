#pragma once
// Makes the PAR2 recovery set of an upload by running the parpar tool.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "src/wrappers/tool_support.h"

namespace nimbex {

class ParParError : public ToolError {
public:
    using ToolError::ToolError;
};

class ParPar {
public:
    // Slice size: none, a byte count, or a text such as "512 KB", "1 MB", "Auto".
    using BlockSize = std::variant<std::monostate, long long, std::string>;

    struct Options {
        int redundancy_percent = 10;  // clamped to 1..100
        BlockSize block_size;
        std::string distribution = "balanced";
        int threads = 0;  // 0: the tool decides
        std::function<void(double)> progress_callback;
        int niceness = 0;
        // Polled while the tool runs: true ends it (the call then throws as for any failure).
        std::function<bool()> stop_requested;
    };

    // Throws ToolNotFoundError "parpar binary not found: <path>" when there is no such file.
    explicit ParPar(const std::filesystem::path& binary_path);

    // Returns the PAR2 files in `output_dir` named "<base>...par2" (base: first input's name
    // without its last extension, "recovery" without inputs), sorted by name. Throws ParParError
    // when the tool exits with a code other than 0; other failures pass unchanged.
    std::vector<std::filesystem::path> generate(const std::vector<std::filesystem::path>& input_files,
                                                const std::filesystem::path& output_dir,
                                                const Options& options) const;
    std::vector<std::filesystem::path> generate(const std::vector<std::filesystem::path>& input_files,
                                                const std::filesystem::path& output_dir) const {
        return generate(input_files, output_dir, Options{});
    }

    // The value after "--input-slices" ("256K", "<n>B"), or none when no pair is passed.
    static std::optional<std::string> input_slices(const BlockSize& block_size);
    // The "--memory" figure in MiB from the available memory (512 when it cannot be read).
    static long long memory_limit_mb();
    static std::string slice_dist(const std::string& distribution);

    const std::string& binary() const { return _binary; }

private:
    std::string _binary;
};

}  // namespace nimbex
