#pragma once
// The window's pages: their stack indices, the order they are built in, and the one factory that
// builds each of them.

#include <array>
#include <functional>

#include "src/gui/page.h"

namespace nimbex {

// Index of each page in the window's page stack (also the numbers of the stored locked-page list).
enum class PageId : int {
    Dashboard = 0,
    Queue = 1,
    Download = 2,
    CloudBackup = 3,
    Stats = 4,
    Vpn = 5,
    RemoteInput = 6,
    Settings = 7,
    AutoPost = 8,
    Webhooks = 9,
    Support = 10,
};
inline constexpr int PAGE_COUNT = 11;

// The order the window constructs the pages in (the stack order differs).
inline constexpr std::array<PageId, PAGE_COUNT> PAGE_BUILD_ORDER = {
    PageId::Dashboard, PageId::Queue, PageId::Stats, PageId::Settings, PageId::Vpn, PageId::Download,
    PageId::CloudBackup, PageId::RemoteInput, PageId::AutoPost, PageId::Webhooks, PageId::Support,
};

// Builds the page for an id inside `parent` (the window's page stack).
using PageFactory = std::function<Page*(PageId, const PageContext&, QWidget* parent)>;

// The program's page for `id`.
Page* make_page(PageId id, const PageContext& ctx, QWidget* parent = nullptr);

// Stands in for a page that is not built yet: its navigation key as a centred title.
class PlaceholderPage : public Page {
    Q_OBJECT
public:
    PlaceholderPage(const PageContext& ctx, PageId id, QWidget* parent = nullptr);
    PageId id() const { return _id; }

private:
    PageId _id;
};

}  // namespace nimbex
