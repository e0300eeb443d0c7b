#pragma once
// What the window reads of the admin lock: whether it is on, and which pages it holds back.
// Pages 0 (dashboard), 2 (download), 4 (statistics) and 10 (support) are never locked.

#include <vector>

namespace nimbex {

class IAdminLock {
public:
    virtual ~IAdminLock() = default;
    // A password is set, the stored lock flag is on, and it was not opened in this run.
    virtual bool is_locked() const = 0;
    virtual bool has_password() const = 0;
    // The stored locked pages without the always-open ones.
    virtual std::vector<int> get_locked_tabs() const = 0;
    // False while the lock is off or for an always-open page.
    virtual bool is_tab_locked(int page_idx) const = 0;
};

// The lock of a program without an admin password: never on.
class NoAdminLock : public IAdminLock {
public:
    bool is_locked() const override { return false; }
    bool has_password() const override { return false; }
    std::vector<int> get_locked_tabs() const override { return {}; }
    bool is_tab_locked(int) const override { return false; }
};

}  // namespace nimbex
