#pragma once
// The pool of idle NNTP connections that all uploads of one uploader share. A connection that
// one upload's worker gives back can at once be borrowed by a worker of any other upload.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "src/engine/nntp_transport.h"
#include "src/utils/sync.h"

namespace nimbex {

using NntpConn = std::unique_ptr<nntp::NntpConnection>;

// The connection settings of one server from the loose values the uploader's calls carry.
nntp::ServerParams server_params(const std::string& host, int port, const std::string& username,
                                 const std::string& password, bool use_ssl);

class SharedPool {
public:
    // Opens one connection to the given server or throws.
    using Connector = std::function<NntpConn(const nntp::ServerParams&)>;

    explicit SharedPool(Connector connector);

    void configure(const std::string& host, int port, const std::string& username, const std::string& password,
                   bool use_ssl);
    // The oldest idle connection; waits up to `timeout` seconds (nullopt: without limit).
    NntpConn get(std::optional<double> timeout = std::nullopt);
    // Returns a connection to the idle queue; null is ignored. Never waits.
    void put(NntpConn conn);
    int available() const;
    int total() const;
    // Opens connections in parallel until the count reaches `target`; returns how many it made.
    // `log_failures` false: a failed connection is only kept as last_error().
    int grow(int target, bool log_failures = true);
    // Why the last failed connection of grow() failed (null before any failure).
    std::exception_ptr last_error() const;
    // Closes up to `count` idle connections; returns how many.
    int shrink(int count);
    // Closes every idle connection and sets the count to 0.
    void close_all();
    // A lent connection was lost and could not be replaced: it no longer counts (never below 0).
    void forget_one();

private:
    Connector _connector;
    BoundedQueue<NntpConn> _connections{0};
    mutable std::mutex _lock;
    int _total = 0;
    std::exception_ptr _last_error;  // under _lock
    std::mutex _params_lock;
    std::optional<nntp::ServerParams> _server_params;
};

}  // namespace nimbex
