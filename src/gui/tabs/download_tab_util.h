#pragma once
// Pieces the download page's source files share.
#include <string>

namespace nimbex {

class Logger;

// The page's program log ("src.gui.tabs.download_tab").
const Logger& dl_tab_log();

// An output folder as stored: empty means ~/Downloads (never the working folder), and a leading
// "~" is the home folder.
std::string expand_output_dir(const std::string& stored);

}  // namespace nimbex
