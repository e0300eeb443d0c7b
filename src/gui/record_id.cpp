/*
 * Keeps 32 random bits of a UUID; duplicates are not checked here.
 */
#include "src/gui/record_id.h"

#include <QUuid>

namespace nimbex {

QString new_record_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces).left(8); }

}  // namespace nimbex
