/*
 * Builds the ready-styled widgets from which the backup page is put together: a titled card, a
 * text field, a push button and a drop-down list. Each look is a style sheet string assembled at
 * call time from the shared palette plus some fixed colours. The card takes its parent at once and
 * hands back its layout to be filled. The field, button and list come back without a parent, so
 * the caller owns them until they go into the layout of a widget.
 */
#include "src/gui/tabs/cloud_backup_style.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbex::cloud_backup {

namespace {
// C++ cannot join two C strings with +, so each colour becomes a QString before it enters a style
// sheet expression.
QString c(const char* colour) { return QString::fromLatin1(colour); }
}  // namespace

// The title is already the first item, so whatever the caller adds to the returned layout appears
// below it. The layout belongs to the card and is deleted with it.
std::pair<QFrame*, QVBoxLayout*> _card(const QString& title_text, QWidget* parent) {
    auto* card = new QFrame(parent);
    // QLabel derives from QFrame, so the first rule would also draw a border around labels. The
    // second rule takes it off the labels that are direct children of the card.
    card->setStyleSheet("QFrame { background: " + c(_BG_CARD) + "; border: 1px solid " + c(_BORDER) +
                        "; border-radius: 10px; }QFrame > QLabel { border: none; background: transparent; }");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(10);
    auto* title = new QLabel(title_text, card);
    title->setStyleSheet("font-size: 14px; font-weight: bold; color: " + c(_ACCENT) + ";");
    layout->addWidget(title);
    return {card, layout};
}

QLineEdit* _styled_input(const QString& placeholder) {
    auto* input = new QLineEdit;
    input->setPlaceholderText(placeholder);
    input->setStyleSheet("QLineEdit { background: " + c(_BG_DARK) + "; color: " + c(_TEXT) + "; border: 1px solid " +
                         c(_BORDER) + "; border-radius: 6px; padding: 8px 12px; font-size: 13px; }");
    return input;
}

QPushButton* _styled_btn(const QString& text, const QString& obj_name, bool danger) {
    auto* btn = new QPushButton(text);
    btn->setObjectName(obj_name);
    btn->setMinimumHeight(36);
    btn->setCursor(Qt::PointingHandCursor);
    // The sheet is tied to the object name: "bkRestore" gives "QPushButton#bkRestore". Renaming
    // the button later without a new sheet would lose this look.
    const QString sel = "QPushButton#" + obj_name;
    if (danger) {
        btn->setStyleSheet(sel + " {  font-size: 13px; font-weight: bold; padding: 6px 20px;  background: " +
                           c(_BG_DARK) + "; color: " + c(_RED) + ";  border: 1px solid #3a0a0a; border-radius: 6px;}" +
                           sel + ":hover {  background: rgba(255,82,82,0.15); border-color: " + c(_RED) +
                           "; color: #ff1744;}");
    } else {
        btn->setStyleSheet(sel +
                           " {  font-size: 13px; font-weight: bold; padding: 6px 20px;  background: "
                           "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #0f3460, stop:1 " +
                           c(_ACCENT) + ");  color: white; border: none; border-radius: 6px;}" + sel +
                           ":hover {  background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #1a4a7a, stop:1 "
                           "#33ddff);}");
    }
    return btn;
}

QComboBox* _styled_combo(const QStringList& items) {
    auto* combo = new QComboBox;
    combo->addItems(items);
    combo->setStyleSheet("QComboBox { background: " + c(_BG_DARK) + "; color: " + c(_TEXT) + "; border: 1px solid " +
                         c(_BORDER) + "; border-radius: 4px; padding: 4px 8px; font-size: 12px; }"
                         "QComboBox::drop-down { border: none; }QComboBox QAbstractItemView { background: " +
                         c(_BG_DARK) + "; color: " + c(_TEXT) + "; selection-background-color: " + c(_ACCENT) +
                         "; selection-color: " + c(_BG_DARK) + "; }");
    return combo;
}

}  // namespace nimbex::cloud_backup
