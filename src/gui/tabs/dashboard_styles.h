/*
 * Holds Qt style sheets as string constants, so that a widget changes its look by being handed
 * another one. Button sheets whose names start with NARROW or WIDE differ in side padding, 8px
 * against 20px. Sheets with a selector reach matching widgets, while the bare status sheets apply
 * to the widget they are set on and would pass to its children. Being inline constexpr, each
 * constant has one definition however many sources include the header.
 */
#pragma once
// The dashboard's looks, in one place: every style sheet its cards and lists switch between.

namespace nimbex::dash_style {

// By type: the subclasses name themselves, and a rule without a selector would reach dialogs
// opened from the list.
inline constexpr const char* LIST_VIEW = "nimbex--DashListView { background: transparent; }";
// Font, padding, border width and radius match TAB_INACTIVE, so a switch changes colours and the
// buttons keep their size.
inline constexpr const char* TAB_ACTIVE =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 20px; background: #1a1a3a; color: #00d4ff; "
    "border: 1px solid #00d4ff; border-radius: 6px; }";
// The hover rule stands here and not in TAB_ACTIVE: the tab already shown does not answer the
// pointer.
inline constexpr const char* TAB_INACTIVE =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 20px; background: #0d0d14; color: #555577; "
    "border: 1px solid #1e2a44; border-radius: 6px; }QPushButton:hover { color: #8888aa; border-color: #2a3a5c; }";
// The three status sheets differ in text colour alone, so a change of state does not alter the
// height of the line.
inline constexpr const char* STATUS_LINE = "color: #aaaacc; font-size: 14px; background: transparent; border: none;";
inline constexpr const char* STATUS_RUNNING = "color: #00e676; font-size: 14px; background: transparent; border: none;";
inline constexpr const char* STATUS_PAUSED = "color: #ff9800; font-size: 14px; background: transparent; border: none;";
// The selector keeps the frame on the scroll area. As a bare declaration the border would pass to
// the widgets inside it too.
inline constexpr const char* LIST_FRAME =
    "QScrollArea { background: #0d0d1a; border: 1px solid #1e2a44; border-radius: 6px; }";

// Gradient coordinates are fractions of the button's own box: x from 0 to 1 with y held at 0 runs
// from left to right at whatever width the button has. The hover rule repeats the geometry with
// lighter stops.
inline constexpr const char* NARROW_GREEN =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 8px; background: "
    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #4caf50, stop:1 #2e7d32); color: white; border: none; "
    "border-radius: 6px; } QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #66bb6a, "
    "stop:1 #43a047); }";
inline constexpr const char* NARROW_ORANGE =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 8px; background: "
    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #ff9800, stop:1 #e65100); color: white; border: none; "
    "border-radius: 6px; } QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #ffb74d, "
    "stop:1 #ff6d00); }";
// Has no hover rule, so it suits a button that cannot be pressed; the upload view's start button
// wears it, disabled, until the first choice.
inline constexpr const char* NARROW_GREY =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 8px; background: #1a1a2e; color: #555577; "
    "border: 1px solid #2a2a44; border-radius: 6px; } ";
// The :disabled rule lets one sheet serve both states: setEnabled alone dims the text and border,
// with no second sheet to set. The background stays the same.
inline constexpr const char* OUTLINED =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 8px; background: #0d0d14; color: #00d4ff; "
    "border: 1px solid #1a3a5c; border-radius: 6px; } QPushButton:hover { background: rgba(0, 212, 255, 0.1); "
    "border-color: #00d4ff; }QPushButton:disabled { color: #555577; border-color: #1a1a2e; }";
// NARROW_GREY with wider padding: 20px instead of 8px on each side makes a button ask for 24px
// more width.
inline constexpr const char* WIDE_GREY =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 20px; background: #1a1a2e; color: #555577; "
    "border: 1px solid #2a2a44; border-radius: 6px; } ";
inline constexpr const char* WIDE_BLUE =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 20px; background: "
    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00b4d8, stop:1 #0077b6); color: white; border: none; "
    "border-radius: 6px; } QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00d4ff, "
    "stop:1 #0099e6); }";
// In the upload view orange goes with the offer to pause a running queue, and WIDE_GREEN with the
// offer to resume a paused one.
inline constexpr const char* WIDE_ORANGE =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 20px; background: "
    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #ff9800, stop:1 #e65100); color: white; border: none; "
    "border-radius: 6px; } QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #ffb74d, "
    "stop:1 #ff6d00); }";
inline constexpr const char* WIDE_GREEN =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 6px 20px; background: "
    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #4caf50, stop:1 #2e7d32); color: white; border: none; "
    "border-radius: 6px; } QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #66bb6a, "
    "stop:1 #43a047); }";

// The list and its rows, by object name; a chosen row carries the property selected=true.
inline constexpr const char* LIST_ITEMS =
    "QWidget#dashListInner { background: transparent; }"
    "QFrame#dashListRow { background: #13132a; border: 1px solid #1e2a44; border-radius: 6px; }"
    "QFrame#dashListRow:hover { border-color: #00d4ff40; background: #16162e; }"
    "QFrame#dashListRow[selected=\"true\"] { background: #1a1a3a; border: 1px solid #00d4ff; border-radius: 6px; }"
    "QLabel#dashRowName { color: #e0e0f0; font-size: 11px; font-weight: bold; background: transparent; border: none; }"
    "QLabel#dashRowSize { color: #8888aa; font-size: 10px; background: transparent; border: none; }"
    "QLabel#dashIdleLabel { color: #555577; font-size: 12px; padding: 24px; background: transparent; border: none; }"
    "QLabel#dashMoreLabel { color: #555577; font-size: 10px; background: transparent; border: none; padding: 4px; }";

}  // namespace nimbex::dash_style
