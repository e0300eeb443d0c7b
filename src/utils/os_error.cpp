#include "src/utils/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace nimbex {

namespace {

// The message text of an errno value, independent of the process locale.
std::string errno_text(int err) {
    if (const char* d = strerrordesc_np(err)) return d;
    return fmt::format("Unknown error {}", err);
}

// Quotes a file name the way the familiar "[Errno N] text: 'name'" form shows it: single quotes,
// or double quotes when the name holds a single quote and no double quote; control bytes escaped.
std::string quote_name(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out += q;
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == static_cast<unsigned char>(q)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += q;
    return out;
}

std::string compose(int err, const std::string& f1, const std::string& f2) {
    std::string text = fmt::format("[Errno {}] {}", err, errno_text(err));
    if (!f1.empty()) {
        text += ": " + quote_name(f1);
        if (!f2.empty()) text += " -> " + quote_name(f2);
    }
    return text;
}

}  // namespace

bool is_disk_full_errno(int err) noexcept { return err == ENOSPC || err == EDQUOT; }

OsError::OsError(int err, std::string filename, std::string filename2)
    : std::runtime_error(compose(err, filename, filename2)),
      _errno(err),
      _filename(std::move(filename)),
      _filename2(std::move(filename2)) {}

std::string OsError::strerror_text() const { return errno_text(_errno); }

OsError OsError::from_errno(const std::filesystem::path& path) {
    const int err = errno;
    return OsError(err ? err : EIO, path.string());
}

OsError OsError::from(const std::filesystem::filesystem_error& e) {
    int err = e.code().value();
    if (e.code().category() != std::generic_category() && e.code().category() != std::system_category()) {
        err = EIO;
    }
    return OsError(err, e.path1().string(), e.path2().string());
}

}  // namespace nimbex
