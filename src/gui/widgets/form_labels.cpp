/*
 * Goes through a form's rows and changes only the vertical policy and alignment of each QLabel in
 * the label column, passing over rows with no such label there.
 */
#include "src/gui/widgets/form_labels.h"

#include <QFormLayout>
#include <QLabel>

namespace nimbex {

void level_form_labels(QFormLayout* form) {
    for (int row = 0; row < form->rowCount(); ++row) {
        QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
        auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        if (!label) continue;
        label->setSizePolicy(label->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        label->setAlignment((label->alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter);
    }
}

}  // namespace nimbex
