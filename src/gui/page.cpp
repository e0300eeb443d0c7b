#include "src/gui/page.h"

namespace nimbex {

Page::Page(const PageContext& ctx, QWidget* parent) : QWidget(parent), _ctx(ctx) {}

}  // namespace nimbex
