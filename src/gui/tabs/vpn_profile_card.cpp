#include "src/gui/tabs/vpn_profile_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "src/gui/accessible_names.h"
#include "src/gui/page_context.h"
#include "src/gui/plain_text.h"
#include "src/gui/stored_records.h"
#include "src/gui/tabs/vpn_vocabulary.h"
#include "src/gui/widgets/card_page.h"

namespace nimbex {

using namespace vpn_ui;

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A label that gives up width instead of widening the page: a long name is cut at the card's edge.
QLabel* yielding_label(const QString& text, const char* name) {
    auto* label = new QLabel();
    label->setObjectName(name);
    set_plain_text(label, text);
    label->setMinimumWidth(1);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

}  // namespace

VpnProfileCard::VpnProfileCard(const Json& profile, bool selected, Callback on_click, Callback on_delete,
                               const PageContext& ctx)
    : _pid(record_text(profile, "id")), _on_click(std::move(on_click)) {
    setObjectName("vpnProfileCard");
    setCursor(Qt::PointingHandCursor);
    set_focus_frame(QColor(_ACCENT), 10);
    // Heard as the radio button it acts as: one profile of the list is chosen, and "Connect" uses it.
    set_choice(selected);
    setStyleSheet(QStringLiteral("QFrame#vpnProfileCard { background: %1; border: 1px solid %2; border-radius: 10px; }"
                                 "QFrame#vpnProfileCard:hover { border-color: %3; background: %4; }"
                                 "QLabel { border: none; background: transparent; }")
                      .arg(selected ? "#0d2a3a" : _BG_CARD, selected ? _ACCENT : _BORDER, _ACCENT, _BG_CARD_HOVER));
    setFixedHeight(68);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);

    const QString country = record_text(profile, "country");
    const QString flag = qs(flag_for(country.toStdString()));
    const QString proto = record_text(profile, "protocol", "openvpn").toUpper();
    const char* badge_color = proto == QLatin1String("WIREGUARD") ? _GREEN : _ACCENT;
    const QString sep = QStringLiteral("  \u00B7  ");

    auto* col = new QVBoxLayout();
    col->setSpacing(2);
    const QString name = record_text(profile, "name", ctx._t("vpn.unnamed"));
    QLabel* title = yielding_label(flag + "  " + name, "vpnCardTitle");
    title->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: %1;").arg(_TEXT));
    // The record keeps the lists' English names; the card shows them in the user's language.
    QString provider = record_text(profile, "provider");
    if (provider == QLatin1String("Custom")) provider = ctx._shown("vpn.provider_custom", "Custom");
    const std::string country_name = country.toStdString();
    const QString shown_country = ctx._shown("vpn.country." + country_name, country_name);
    QLabel* sub = yielding_label(provider + sep + shown_country + sep + proto, "vpnCardSub");
    sub->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(_TEXT_DIM));
    col->addWidget(title);
    col->addWidget(sub);
    row->addLayout(col, 1);

    auto* badge = new QLabel();
    badge->setObjectName("vpnCardBadge");
    set_plain_text(badge, proto.left(2));
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedSize(32, 22);
    badge->setStyleSheet(QStringLiteral("background: %1; color: %2; font-size: 10px; font-weight: bold; "
                                        "border-radius: 4px;")
                             .arg(badge_color, _BG_DARK));
    row->addWidget(badge);

    if (selected) {
        auto* dot = new QLabel(QStringLiteral("\u25CF"));
        dot->setObjectName("vpnCardSelected");
        dot->setStyleSheet(QStringLiteral("color: %1; font-size: 16px;").arg(_ACCENT));
        row->addWidget(dot);
    }

    QPushButton* del = card_page::round_delete_button("profileDeleteBtn", name_for(ctx, ctx._t("a11y.remove"), name));
    // The id is copied: the card itself may be gone by the time the page has finished deleting.
    connect(del, &QPushButton::clicked, this, [on_delete = std::move(on_delete), pid = _pid] { on_delete(pid); });
    row->addWidget(del);

    set_spoken(name_for(ctx, ctx._t("a11y.select"), name), spoken_words(sub->text()));
}

void VpnProfileCard::activate() {
    if (_on_click) _on_click(_pid);
}

void VpnProfileCard::mousePressEvent(QMouseEvent* /*event*/) {
    // Any button selects; the press is the card's alone and goes no further.
    activate();
}

}  // namespace nimbex
