#pragma once
// Path helpers with the semantics the program relies on. All throw OsError on failure unless noted.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbex::paths {

namespace fs = std::filesystem;

// Last component, ignoring a trailing separator: name("dir/") == "dir", name("/") == "".
std::string name(const fs::path& p);
// Name without its last suffix: stem("a.tar.gz") == "a.tar", stem(".bashrc") == ".bashrc".
std::string stem(const fs::path& p);
// Last suffix with its dot, or "".
std::string suffix(const fs::path& p);

// Exists, following links: a dangling link counts as missing. Never throws.
bool exists(const fs::path& p) noexcept;
bool is_file(const fs::path& p) noexcept;     // regular file, following links
bool is_dir(const fs::path& p) noexcept;      // directory, following links
bool is_symlink(const fs::path& p) noexcept;  // the entry itself is a link

// Move: rename, and across file systems copy (links kept as links) then delete the source. The
// copy is made under a temporary name, beside `dst` or in `tmp_dir` when one is given (a folder on
// the destination's file system that the caller clears), and put in place with one rename.
// `stop`, asked between files and between the chunks of a file's copy, ends a copy early with
// OsError(ECANCELED): nothing of it is left, the source stays whole.
void move_path(const fs::path& src, const fs::path& dst, const fs::path& tmp_dir = {},
               const std::function<bool()>& stop = nullptr);
// Rename that never replaces an existing destination (renameat2 RENAME_NOREPLACE, else link+unlink).
// Throws OsError(EEXIST) when the destination exists.
void rename_noreplace(const fs::path& src, const fs::path& dst);

// Copies a file, link or whole tree to `dst` (which must not exist): links stay links (never
// followed), files keep their mode and times, folders their mode.
// `stop` as for move_path; what was copied before it stays for the caller to remove.
void copy_tree(const fs::path& src, const fs::path& dst, const std::function<bool()>& stop = nullptr);

// Removes a file, link or whole tree without ever following a symbolic link; missing is fine.
// Returns false (and logs nothing) when something could not be removed.
bool remove_tree(const fs::path& p) noexcept;

// Outside names (D5). Returns the name made safe as one path component: separators and every control
// character (text::is_control: C0, DEL, C1, line and paragraph separators, bidirectional controls
// and every default-ignorable code point, the Hangul fillers among them) become "_", bytes that
// are not UTF-8 U+FFFD, leading/trailing blanks are trimmed; "", "." and ".." give std::nullopt.
// A remote name can neither break a line nor make a local one read backwards
// ("invoice\u202Efdp.exe"), nor hide a character in it.
std::optional<std::string> safe_component(std::string_view outside_name);
// A name from outside as it may be shown or become part of a file name: each control character
// "_" and bytes that are not UTF-8 U+FFFD, as safe_component makes them; separators and blanks stay.
std::string replace_controls(std::string_view name);
// True when the name is already a valid single component (no change by safe_component).
bool is_safe_component(std::string_view outside_name);
// Joins a single outside component to a folder and checks the result stays inside it (lexically,
// and through an existing link). std::nullopt when the name is unusable or escapes.
std::optional<fs::path> join_inside(const fs::path& folder, std::string_view outside_name);
// True when `p` lies inside `folder` by whole components (after lexical normalisation);
// "/w/in/x" is inside "/w/in", "/w/inbox" is not; the folder itself counts as inside.
bool is_inside(const fs::path& p, const fs::path& folder);
// Lexical normal form without a trailing separator ("/" stays "/").
fs::path normal(const fs::path& p);

// The most bytes one name may hold on the file systems we write to.
inline constexpr size_t kMaxNameBytes = 255;
// The longest start of `s` of at most `max_bytes` bytes that does not cut a UTF-8 character.
std::string utf8_byte_prefix(std::string_view s, size_t max_bytes);
// A name shortened to at most `max_bytes` bytes: the stem is cut at a character boundary and the
// extension (a last suffix of up to 32 bytes) kept. A name that fits comes back unchanged.
std::string fit_name(std::string_view name, size_t max_bytes = kMaxNameBytes);
// The user's home folder: $HOME, else the account's home from the password database, else "".
fs::path home_dir();
// A folder text as the user typed it, with a leading "~" or "~/" replaced by the home folder
// ("~" alone gives the home folder); any other text comes back unchanged ("~user" included).
std::string expand_home(const std::string& text);

// A free name in `folder`: "<stem><suffix>", else "<stem> (2)<suffix>", "<stem> (3)<suffix>", ...
fs::path unique_path(const fs::path& folder, const std::string& stem, const std::string& suffix);

// A folder the user typed: "~" and "~/..." start at the home folder, and so does a relative path
// (while the home folder is known); an absolute path stays as it is. Empty stays empty.
fs::path expand_user(std::string_view typed);

// Entries of a folder, sorted by name; an unreadable folder gives an empty list.
std::vector<fs::path> list_dir(const fs::path& folder) noexcept;

}  // namespace nimbex::paths
