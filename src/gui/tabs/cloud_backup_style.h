#pragma once
// The cloud backup page's palette and the factories of its cards and controls.

#include <utility>

#include <QString>
#include <QStringList>

#include "src/gui/style_color.h"

class QComboBox;
class QFrame;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace nimbex::cloud_backup {

using palette::_ACCENT;
using palette::_BG_CARD;
using palette::_BG_DARK;
using palette::_BORDER;
using palette::_TEXT;
using palette::_TEXT_DIM;
using palette::_GREEN;
inline constexpr const char* _RED = "#ff5252";
inline constexpr const char* _ORANGE = "#ffab40";  // the status of a source with changes

// Create a styled card QFrame with title label.
std::pair<QFrame*, QVBoxLayout*> _card(const QString& title_text, QWidget* parent = nullptr);
QLineEdit* _styled_input(const QString& placeholder = {});
QPushButton* _styled_btn(const QString& text, const QString& obj_name, bool danger = false);
QComboBox* _styled_combo(const QStringList& items);

}  // namespace nimbex::cloud_backup
