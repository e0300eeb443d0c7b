#pragma once
// The cloud backup page's palette and the factories of its cards and controls.

#include <utility>

#include <QString>
#include <QStringList>

class QComboBox;
class QFrame;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace nimbex::cloud_backup {

inline constexpr const char* _ACCENT = "#00d4ff";
inline constexpr const char* _BG_CARD = "#12121e";
inline constexpr const char* _BG_DARK = "#0d0d14";
inline constexpr const char* _BORDER = "#2a2a44";
inline constexpr const char* _TEXT = "#e8e8f0";
inline constexpr const char* _TEXT_DIM = "#8888aa";
inline constexpr const char* _GREEN = "#00e676";
inline constexpr const char* _RED = "#ff5252";
inline constexpr const char* _ORANGE = "#ffab40";  // the status of a source with changes

// Create a styled card QFrame with title label.
std::pair<QFrame*, QVBoxLayout*> _card(const QString& title_text);
QLineEdit* _styled_input(const QString& placeholder = {});
QPushButton* _styled_btn(const QString& text, const QString& obj_name, bool danger = false);
QComboBox* _styled_combo(const QStringList& items);

}  // namespace nimbex::cloud_backup
