#pragma once
// NZB documents and served articles for download tests.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/utils/json_util.h"
#include "tests/engine/yenc_test_util.h"
#include "tests/support/fake_nntp_server.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex::test {

inline std::string random_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

inline std::string read_all(const std::filesystem::path& p) { return nimbex::testing::slurp(p); }

// Builds an NZB and serves its articles from a fake server.
class PostBuilder {
public:
    explicit PostBuilder(FakeNntpServer* server) : _server(server) {}

    // Splits `data` into parts of `part_size` bytes and serves them; returns the message-ids.
    std::vector<std::string> add_file(const std::string& name, const std::string& data, size_t part_size,
                                      const std::string& subject = "") {
        size_t total = data.empty() ? 1 : (data.size() + part_size - 1) / part_size;
        std::string subj = subject.empty() ? fmt::format("post [1/1] - \"{}\" yEnc (1/{})", name, total) : subject;
        std::string xml = fmt::format("<file poster=\"t@x\" date=\"1\" subject=\"{}\"><groups><group>alt.binaries.test</group></groups><segments>\n", xml_escape(subj));
        std::vector<std::string> ids;
        for (size_t k = 0; k < total; ++k) {
            std::string part = data.substr(k * part_size, part_size);
            static int serial = 0;
            std::string id = fmt::format("part{}of{}.{}@test", k + 1, total, serial++);
            std::string body = yenc_article(part, name, static_cast<int>(k + 1), static_cast<int>(total),
                                            static_cast<long long>(k * part_size + 1),
                                            static_cast<long long>(data.size()), true, false);
            if (_server) _server->add_article(id, "Message-ID: <" + id + ">\r\n\r\n" + body);
            bodies[id] = body;
            xml += fmt::format("<segment bytes=\"{}\" number=\"{}\">{}</segment>\n", body.size(), k + 1, id);
            ids.push_back(id);
        }
        xml += "</segments></file>\n";
        _files += xml;
        return ids;
    }
    void add_raw_file_xml(const std::string& xml) { _files += xml; }
    // The "file" elements added so far (to serve only some of their articles elsewhere).
    const std::string& files_xml() const { return _files; }

    std::filesystem::path write_nzb(const std::filesystem::path& path, const std::string& head = "") const {
        std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
                            << head << _files << "</nzb>\n";
        return path;
    }

    static std::string xml_escape(const std::string& s) {
        std::string o;
        for (char c : s) {
            if (c == '&') o += "&amp;";
            else if (c == '<') o += "&lt;";
            else if (c == '>') o += "&gt;";
            else if (c == '"') o += "&quot;";
            else if (static_cast<unsigned char>(c) < 0x20) o += fmt::format("&#{};", static_cast<int>(c));  // as "&#10;"
            else o += c;
        }
        return o;
    }

    std::map<std::string, std::string> bodies;

private:
    FakeNntpServer* _server;
    std::string _files;
};

// A second file system: a tmpfs of these mount options that the test mounts (root only).
class OtherFileSystem {
public:
    explicit OtherFileSystem(const char* options = "size=160m,mode=0700") {
        _mounted = ::geteuid() == 0 && ::mount("tmpfs", _dir.path().c_str(), "tmpfs", 0, options) == 0;
    }
    ~OtherFileSystem() {
        if (_mounted) ::umount2(_dir.path().c_str(), MNT_DETACH);
    }
    OtherFileSystem(const OtherFileSystem&) = delete;
    OtherFileSystem& operator=(const OtherFileSystem&) = delete;
    bool mounted() const { return _mounted; }
    const std::filesystem::path& path() const { return _dir.path(); }
    // New options (a size) for the mounted file system, read-only or writable again.
    bool remount(const char* options, bool read_only = false) const {
        return _mounted && ::mount("tmpfs", _dir.path().c_str(), "tmpfs",
                                   static_cast<unsigned long>(MS_REMOUNT) | (read_only ? static_cast<unsigned long>(MS_RDONLY) : 0UL), options) == 0;
    }

private:
    nimbex::testing::ToolsTempDir _dir;
    bool _mounted = false;
};

// A folder bound at a mount point stands in for a disk that is plugged in and out: its mount
// point without it is an empty folder on another file system.
class BoundDisk {
public:
    BoundDisk() : _mounted(::geteuid() == 0 && _disk.mounted()) {
        if (_mounted) std::filesystem::create_directories(_point.path());
        _mounted = _mounted && plug();
    }
    ~BoundDisk() { unplug(); }
    bool mounted() const { return _mounted; }
    const std::filesystem::path& point() const { return _point.path(); }
    bool plug() { return ::mount(_disk.path().c_str(), _point.path().c_str(), nullptr, MS_BIND, nullptr) == 0; }
    void unplug() { ::umount2(_point.path().c_str(), MNT_DETACH); }

private:
    OtherFileSystem _disk;
    nimbex::testing::ToolsTempDir _point;
    bool _mounted = false;
};

inline Json provider_for(const FakeNntpServer& s, int connections = 4) {
    return Json{{"host", s.host()}, {"port", s.port()}, {"ssl", s.tls()}, {"username", ""},
                {"password", ""}, {"connections", connections}, {"usage", "both"}};
}

}  // namespace nimbex::test
