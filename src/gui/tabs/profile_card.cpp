/*
 * Turns one stored profile into a row of widgets and passes presses on to three callbacks. _build
 * runs once, from the constructor: it reads the fields with fallbacks, derives colours and texts
 * from them, and wires the dot and the delete button to their callbacks. A left press that reaches
 * the card itself goes through activate to the edit callback. The card holds its own copy of the
 * profile and never refreshes it, so a changed profile needs a new card.
 */
#include "src/gui/tabs/profile_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "src/automation/forum_engines/forum_poster.h"
#include "src/gui/accessible_names.h"
#include "src/gui/page_context.h"
#include "src/gui/plain_text.h"
#include "src/gui/stored_records.h"
#include "src/gui/style_color.h"
#include "src/gui/tabs/poster_vocabulary.h"

namespace nimbex {

using namespace poster_ui;

namespace {

// Passes the length along because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }


// At most 50 characters of the address, then "…".
QString shortened(const QString& url) {
    // Counts code points, not UTF-16 units, so the cut can't split a surrogate pair. An address of
    // 50 characters comes back unchanged; one of 60 becomes its first 50 plus the ellipsis.
    const QList<uint> points = url.toUcs4();
    if (points.size() <= 50) return url;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 50) + QStringLiteral("\u2026");
}

}  // namespace

// The id "a.b c" gives "profileCard_a_b_c". Different ids can share a name, as "a.b" and "a_b" do,
// so the callbacks receive the id itself and not this name.
QString profile_card_name(const QString& id) {
    QString safe = id;
    for (QChar& c : safe) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!ok) c = QLatin1Char('_');
    }
    return QStringLiteral("profileCard_") + safe;
}

ProfileCard::ProfileCard(Json profile, Callback on_edit, Callback on_toggle, Callback on_delete, const PageContext& ctx,
                         std::map<std::string, QString> mode_labels)
    : _profile(std::move(profile)),
      _on_edit(std::move(on_edit)),
      _on_toggle(std::move(on_toggle)),
      _on_delete(std::move(on_delete)),
      _mode_labels(std::move(mode_labels)) {
    // Needs the members above already set: it reads _profile and _mode_labels and copies the
    // toggle and delete callbacks into the button connections.
    _build(ctx);
}

void ProfileCard::_build(const PageContext& ctx) {
    const QString id = record_text(_profile, "id", "x");
    const QString engine = record_text(_profile, "engine", "vBulletin");
    const bool enabled = forum_profile_enabled(_profile);
    const std::string mode = forum_profile_mode(_profile);
    const std::string_view known_color = engine_color(engine.toStdString());
    // An engine name outside the table still gets a full card, with the accent colour here and a
    // memo icon below.
    const std::string color = known_color.empty() ? std::string(_ACCENT) : std::string(known_color);
    const std::string_view known_icon = engine_icon(engine.toStdString());
    const QString icon = known_icon.empty() ? QStringLiteral("\U0001F4DD") : qs(known_icon);
    const auto label = _mode_labels.find(mode);
    const QString mode_display = label != _mode_labels.end() ? label->second : QString::fromStdString(mode);
    // Modes other than "auto" and "manual", unknown ones included, get the dim colour.
    const char* badge_color = mode == "auto" ? _GREEN : mode == "manual" ? _YELLOW : _TEXT_DIM;

    const QString name = profile_card_name(id);
    const QString shown_name = record_text(_profile, "name", "?");
    setObjectName(name);
    setCursor(Qt::PointingHandCursor);
    set_focus_frame(QColor(_ACCENT), 8);
    setFixedHeight(72);
    // The frame rules name this one object because QLabel is itself a QFrame, and a bare QFrame
    // rule would draw a border round each label too. The left stripe has the engine's colour, at
    // full strength while the profile is on and at 0x55 of 0xff, a third, while it is off.
    // Hovering recolours all four edges, the stripe included.
    setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-left: 3px solid %4; "
                                 "border-radius: 8px; }"
                                 "QFrame#%1:hover { background: #1a1a30; border-color: %5; }"
                                 "QLabel { border: none; background: transparent; }")
                      .arg(name, _BG_CARD, _BORDER, rgba(color, enabled ? 0xff : 0x55), rgba(color, 0x80)));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(12);

    auto* dot = new QPushButton(enabled ? QStringLiteral("\u25CF") : QStringLiteral("\u25CB"));
    dot->setObjectName("profileDot");
    dot->setFixedSize(24, 24);
    dot->setCursor(Qt::PointingHandCursor);
    // Checked while the profile is on, as a screen reader hears it.
    dot->setCheckable(true);
    dot->setChecked(enabled);
    // The border is there but transparent, so focus only changes its colour and the dot doesn't
    // shift.
    dot->setStyleSheet(QStringLiteral("QPushButton#profileDot, QPushButton#profileDot:hover, QPushButton#profileDot:pressed "
                                      "{ color: %1; font-size: 16px; background: transparent; "
                                      "border: 1px solid transparent; border-radius: 4px; padding: 0; }"
                                      "QPushButton#profileDot:focus { border-color: %2; }")
                           .arg(enabled ? _GREEN : "#444", _ACCENT));
    // Named by what it switches; its check mark says whether the profile is on.
    dot->setAccessibleName(name_for(ctx, ctx._t("a11y.on_off"), shown_name));
    // The slot holds its own copies of the callback and the id, so it reads no member of the card
    // when it runs.
    connect(dot, &QPushButton::clicked, this, [cb = _on_toggle, id] { cb(id); });
    row->addWidget(dot);

    auto* icon_lbl = new QLabel(icon);
    icon_lbl->setObjectName("profileIcon");
    icon_lbl->setStyleSheet("font-size: 20px;");
    icon_lbl->setFixedWidth(28);
    row->addWidget(icon_lbl);

    auto* info_col = new QVBoxLayout();
    info_col->setSpacing(2);
    auto* name_lbl = new QLabel();
    name_lbl->setObjectName("profileName");
    // Names and addresses are user input. A QLabel left to detect the format could render markup
    // in them; as plain text they appear as typed.
    set_plain_text(name_lbl, shown_name);
    name_lbl->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; font-weight: bold;").arg(_TEXT));
    auto* sub_lbl = new QLabel();
    sub_lbl->setObjectName("profileSub");
    set_plain_text(sub_lbl, engine + QStringLiteral("  \u2022  ") + shortened(record_text(_profile, "forum_url", "")));
    sub_lbl->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(_TEXT_DIM));
    info_col->addWidget(name_lbl);
    info_col->addWidget(sub_lbl);
    // The stretch of 1 gives this column the spare width, which pushes the badge, the date and the
    // delete button to the right edge.
    row->addLayout(info_col, 1);

    auto* mode_badge = new QLabel();
    mode_badge->setObjectName("profileBadge");
    set_plain_text(mode_badge, qs(mode_icon(mode)) + " " + mode_display);
    mode_badge->setFixedHeight(22);
    mode_badge->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: bold; background: %2; "
                                             "padding: 3px 10px; border-radius: 10px; border: 1px solid %3;")
                                  .arg(badge_color, _BG_DARK, rgba(badge_color, 0x40)));
    row->addWidget(mode_badge);

    const QString last_post = record_text(_profile, "last_post", "");
    // Without a stored time no label is made, so the row has no empty gap of 110 pixels.
    if (!last_post.isEmpty()) {
        auto* last_lbl = new QLabel();
        last_lbl->setObjectName("profileLastPost");
        set_plain_text(last_lbl, QStringLiteral("\U0001F4C5 ") + last_post);
        last_lbl->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;").arg(_TEXT_DIM));
        last_lbl->setMinimumWidth(110);
        row->addWidget(last_lbl);
    }

    auto* del_btn = new QPushButton(QStringLiteral("\U0001F5D1"));
    del_btn->setObjectName("profileDeleteBtn");
    del_btn->setAccessibleName(name_for(ctx, ctx._t("a11y.remove"), shown_name));
    del_btn->setFixedSize(28, 28);
    del_btn->setCursor(Qt::PointingHandCursor);
    del_btn->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 14px; background: transparent; "
                                          "border: 1px solid transparent; border-radius: 14px; padding: 0; }"
                                          "QPushButton:hover { background: rgba(255,23,68,0.15); }"
                                          "QPushButton:focus { border-color: %2; }")
                               .arg(_RED, _ACCENT));
    connect(del_btn, &QPushButton::clicked, this, [cb = _on_delete, id] { cb(id); });
    row->addWidget(del_btn);

    // Heard by what a press does, then what the card shows.
    QStringList shown{spoken_words(sub_lbl->text()), spoken_words(mode_badge->text())};
    // Skipped when empty, so the spoken text doesn't end in a blank line.
    if (!last_post.isEmpty()) shown << last_post;
    set_spoken(name_for(ctx, ctx._t("a11y.edit"), shown_name), shown.join(QLatin1Char('\n')));
}

QString ProfileCard::card_id() const { return record_text(_profile, "id", ""); }

void ProfileCard::activate() {
    // Calling an empty std::function throws, so a card built without an edit callback ignores the
    // press.
    if (_on_edit) _on_edit(card_id());
}

// The two buttons accept left presses themselves, so pressing them doesn't also open the editor.
// The base class gets the event after the edit callback returns, so that callback must not destroy
// the card on the spot; the page clears its cards with deferred deletion.
void ProfileCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) activate();
    ActionCard::mousePressEvent(event);
}

}  // namespace nimbex
