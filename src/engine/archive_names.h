#pragma once
// What a file of a download is, told by its name: archive volumes, split-set volumes, PAR2 files.
// Names come from outside and may be very long: these are plain suffix tests (ASCII letter case
// ignored), never a regular expression that backtracks or recurses over the name.
#include <optional>
#include <string_view>

namespace nimbex::archive_names {

// Ends in ".par2" (index and recovery files alike).
bool is_par2(std::string_view name);
// Ends in ".7z", ".7z.<digits>", ".rar", ".r<digits>", ".zip" or ".z<digits>" (".part<n>.rar" included).
bool is_archive_volume(std::string_view name);
// An archive volume or a PAR2 file: what the result mover drops after a clean extraction.
inline bool is_intermediate(std::string_view name) { return is_par2(name) || is_archive_volume(name); }

// A volume of a split set: the name without its ending, and the volume number's digits.
struct VolumeEnding {
    std::string_view base;
    std::string_view digits;
};
// "<base>.7z.<digits>"
std::optional<VolumeEnding> split_7z_volume(std::string_view name);
// "<base>.part<digits>.rar"
std::optional<VolumeEnding> split_rar_part(std::string_view name);
// A RAR volume after the first: ".part<n>.rar" with n other than 1 (leading zeros allowed).
bool is_later_rar_part(std::string_view name);

}  // namespace nimbex::archive_names
