#include "src/gui/page.h"

namespace nimbex {

Page::Page(const PageContext& ctx) : QWidget(nullptr), _ctx(ctx) {}

}  // namespace nimbex
