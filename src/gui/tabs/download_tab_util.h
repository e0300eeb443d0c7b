#pragma once
// Pieces the download page's source files share.
#include <string>

#include "src/utils/json_util.h"

namespace nimbex {

class Logger;
struct RunEnd;

// The page's program log ("src.gui.tabs.download_tab").
const Logger& dl_tab_log();

// An output folder as stored: empty means ~/Downloads (never the working folder), and a leading
// "~" is the home folder.
std::string expand_output_dir(const std::string& stored);

// The placeholders of the texts of a result that landed without items it brought: the job's
// name, how many are missing of how many, the result folder, and the first of their names.
Json incomplete_values(const std::string& name, const RunEnd& end);

}  // namespace nimbex
