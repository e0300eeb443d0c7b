#pragma once
// The in-process NNTP server of the download benchmarks: over loopback it answers BODY
// <seg-N@bench> with part N of one big file ("big.bin", a little over 1 GiB). Every part carries
// the same encoded data (only its offsets change), so the process's own memory is the
// downloader's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/engine/yenc_test_util.h"

namespace bench {

constexpr size_t kPart = 768000;
constexpr size_t kParts = (1ULL << 30) / kPart + 1;  // a little over 1 GiB
constexpr long long kFileSize = static_cast<long long>(kPart * kParts);

struct Blob {
    std::string data;
    std::string lines;  // encoded data lines, dot-stuffed
    uint32_t crc;
};

inline const Blob& blob() {
    static const Blob b = [] {
        Blob x;
        std::mt19937 rng(9);
        x.data.resize(kPart);
        for (auto& c : x.data) c = static_cast<char>(rng());
        x.lines = nimbex::test::dot_stuff(nimbex::test::yenc_lines(x.data));
        x.crc = nimbex::test::crc_of(x.data);
        return x;
    }();
    return b;
}

inline bool send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// An article the server's lookup gives: sent as head, body, tail (the body usually a view of
// shared encoded data, so a gigabyte of articles needs no gigabyte of memory).
struct Reply {
    std::string head;
    std::string_view body;
    std::string tail;
};
using Lookup = std::function<std::optional<Reply>(const std::string& message_id)>;

// One thread per connection; BODY <seg-N@bench> answers part N of the big file, any other
// message-id what `lookup` gives for it, or 430.
class BenchServer {
public:
    explicit BenchServer(Lookup lookup = nullptr) : _lookup(std::move(lookup)) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(_fd, 64);
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
        _accept = std::thread([this] { accept_loop(); });
    }
    ~BenchServer() {
        _stop = true;
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _accept.join();
        for (auto& t : _conns) t.join();
    }
    int port() const { return _port; }

private:
    void accept_loop() {
        while (!_stop) {
            int c = ::accept(_fd, nullptr, nullptr);
            if (c < 0) break;
            _conns.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        send_all(c, "200 bench ready\r\n");
        std::string in;
        char buf[65536];
        const Blob& b = blob();
        for (;;) {
            size_t nl;
            while ((nl = in.find("\r\n")) == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                in.append(buf, static_cast<size_t>(n));
            }
            std::string line = in.substr(0, nl);
            in.erase(0, nl + 2);
            if (line.rfind("BODY <seg-", 0) == 0) {
                size_t n = std::stoul(line.substr(10));
                long long begin = static_cast<long long>((n - 1) * kPart + 1);
                std::string head = fmt::format(
                    "222 0 <seg-{}@bench>\r\n=ybegin part={} total={} line=128 size={} name=big.bin\r\n=ypart begin={} end={}\r\n",
                    n, n, kParts, kFileSize, begin, begin + static_cast<long long>(kPart) - 1);
                std::string tail = fmt::format("=yend size={} part={} pcrc32={:08x}\r\n.\r\n", kPart, n, b.crc);
                if (!send_all(c, head) || !send_all(c, b.lines) || !send_all(c, tail)) break;
            } else if (line.rfind("BODY <", 0) == 0 && _lookup) {
                const std::string id = line.substr(6, line.find('>') == std::string::npos ? 0 : line.find('>') - 6);
                const std::optional<Reply> r = _lookup(id);
                if (!r) {
                    if (!send_all(c, "430 no such article\r\n")) break;
                } else if (!send_all(c, "222 0 <" + id + ">\r\n") || !send_all(c, r->head) || !send_all(c, r->body) ||
                           !send_all(c, r->tail)) {
                    break;
                }
            } else if (line.rfind("QUIT", 0) == 0) {
                send_all(c, "205 bye\r\n");
                break;
            } else {
                send_all(c, "200 ok\r\n");
            }
        }
        ::close(c);
    }

    Lookup _lookup;
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _accept;
    std::vector<std::thread> _conns;
};

}  // namespace bench
