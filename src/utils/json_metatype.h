#pragma once
// Ordered JSON records (forum profiles, post data, webhooks) travel through queued signals as they
// are: a QVariantMap would sort their keys and lose "missing" versus "false".
#include <QMetaType>

#include "src/utils/json_util.h"

Q_DECLARE_METATYPE(nimbex::Json)
