#include "src/utils/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "src/utils/os_error.h"

namespace nimbex {

PartFile::PartFile(const std::filesystem::path& dir, std::string_view prefix, unsigned mode) {
    std::string templ = (dir / (std::string(prefix) + "XXXXXX")).string();
    _fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (_fd < 0) throw OsError::from_errno(dir);
    _path = templ;
    ::fchmod(_fd, mode_t(mode));
}

PartFile::~PartFile() {
    if (_fd >= 0) ::close(_fd);
    if (!_path.empty()) ::unlink(_path.c_str());
}

bool PartFile::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(_fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            _errno = errno;
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}

void PartFile::finish(bool sync) {
    if (sync && ::fsync(_fd) != 0) throw OsError::from_errno(_path);
    const int fd = _fd;
    _fd = -1;
    if (::close(fd) != 0) throw OsError::from_errno(_path);
}

}  // namespace nimbex
