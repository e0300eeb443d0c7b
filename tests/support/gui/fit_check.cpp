#include "tests/support/gui/fit_check.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QStyleOptionHeader>
#include <QTabBar>
#include <QTextDocument>
#include <QTextEdit>

#include <cmath>
#include <cstdlib>

namespace nimbex::testing {

namespace {

QString name_of(const QWidget* w) {
    QString out;
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        const QString n = p->objectName().isEmpty() ? QString::fromLatin1(p->metaObject()->className()) : p->objectName();
        out = out.isEmpty() ? n : n + "/" + out;
        if (p->isWindow()) break;
    }
    return out;
}

// The text a button shows: "&&" is one ampersand, a single "&" marks the mnemonic and is not drawn.
QString shown_text(QString text) {
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}

int widest_line(const QFontMetrics& fm, const QString& text) {
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, fm.horizontalAdvance(line));
    return widest;
}

bool elided_on_purpose(const QWidget* w) { return w->property("elided").toBool(); }

void check_label(QLabel* label, std::vector<CutText>& out) {
    // A label with a buddy draws a single "&" as a mnemonic underline instead of the character.
    if (label->buddy() && shown_text(label->text()) != QString(label->text()).replace(QStringLiteral("&&"), QStringLiteral("&")))
        out.push_back({name_of(label) + " (\"&\" drawn as a mnemonic)", label->text(), 0, 0});
    if (label->wordWrap() || label->text().isEmpty()) return;
    if (!label->pixmap().isNull()) return;
    const QRect contents = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    int need_w = 0;
    int need_h = 0;
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (rich) {
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        doc.setDocumentMargin(0);
        doc.setHtml(label->text());
        need_w = static_cast<int>(std::ceil(doc.idealWidth()));
        doc.setTextWidth(need_w);
        need_h = static_cast<int>(std::ceil(doc.size().height()));
    } else {
        const QFontMetrics fm = label->fontMetrics();
        // With a buddy, a single "&" marks a mnemonic and takes no room.
        need_w = widest_line(fm, label->buddy() ? shown_text(label->text()) : label->text());
        const int lines = static_cast<int>(label->text().count(QLatin1Char('\n'))) + 1;
        need_h = fm.height() + (lines - 1) * fm.lineSpacing();
    }
    const int indent = label->indent() > 0 ? label->indent() : 0;
    if (need_w > contents.width() - indent) out.push_back({name_of(label), label->text(), need_w, contents.width() - indent});
    // A line may lose a pixel or two of its descent before anything is unreadable.
    else if (need_h > contents.height() + 3)
        out.push_back({name_of(label) + " (height)", label->text(), need_h, contents.height()});
}

QStyleOptionButton button_option(QAbstractButton* b) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    opt.icon = b->icon();
    opt.iconSize = b->iconSize();
    if (auto* push = qobject_cast<QPushButton*>(b)) {
        if (push->isFlat()) opt.features |= QStyleOptionButton::Flat;
        if (push->menu()) opt.features |= QStyleOptionButton::HasMenu;
        if (push->isDefault()) opt.features |= QStyleOptionButton::DefaultButton;
    }
    if (b->isChecked()) opt.state |= QStyle::State_On;
    if (b->isDown()) opt.state |= QStyle::State_Sunken;
    return opt;
}

void check_button(QAbstractButton* b, std::vector<CutText>& out) {
    const QString text = shown_text(b->text());
    if (text.isEmpty()) return;
    QStyle::SubElement element;
    if (qobject_cast<QPushButton*>(b)) element = QStyle::SE_PushButtonContents;
    else if (qobject_cast<QCheckBox*>(b)) element = QStyle::SE_CheckBoxContents;
    else if (qobject_cast<QRadioButton*>(b)) element = QStyle::SE_RadioButtonContents;
    else return;
    const QStyleOptionButton opt = button_option(b);
    const QRect contents = b->style()->subElementRect(element, &opt, b);
    // The text's extent as the style lays it out (mnemonics hidden), as the button's own size hint measures it.
    auto extent = [&](const QFontMetrics& fm) { return fm.size(Qt::TextShowMnemonic, b->text()).width(); };
    int need = extent(b->fontMetrics());
    // A button drawn bold when checked must hold its bold text too.
    const QString sheet = b->styleSheet();
    if (b->isCheckable() && sheet.contains(QLatin1String(":checked")) && sheet.contains(QLatin1String("bold"))) {
        QFont bold = b->font();
        bold.setBold(true);
        need = std::max(need, extent(QFontMetrics(bold)));
    }
    if (!b->icon().isNull()) need += b->iconSize().width() + 4;
    // The style sheet style rounds its contents rectangle a pixel short of the size hint it gave:
    // one pixel is the glyph's trailing bearing, not ink.
    if (need > contents.width() + 1) out.push_back({name_of(b), b->text(), need, contents.width()});
}

void check_group_box(QGroupBox* box, std::vector<CutText>& out) {
    if (box->title().isEmpty()) return;
    QStyleOptionGroupBox opt;
    opt.initFrom(box);
    opt.text = box->title();
    opt.lineWidth = 1;
    opt.midLineWidth = 0;
    opt.textAlignment = Qt::Alignment(box->alignment());
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (box->isCheckable()) opt.subControls |= QStyle::SC_GroupBoxCheckBox;
    const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
    const int need = box->fontMetrics().horizontalAdvance(shown_text(box->title()));
    const int have = std::min(label.right(), box->rect().right()) - std::max(label.left(), 0) + 1;
    if (need > have) out.push_back({name_of(box) + " (title)", box->title(), need, have});
}

void check_header(QHeaderView* header, std::vector<CutText>& out) {
    if (header->orientation() != Qt::Horizontal || !header->model()) return;
    QAbstractItemModel* model = header->model();
    for (int logical = 0; logical < header->count(); ++logical) {
        if (header->isSectionHidden(logical)) continue;
        const QString text = model->headerData(logical, Qt::Horizontal, Qt::DisplayRole).toString();
        if (text.isEmpty()) continue;
        // What the header asks for its own section (the style's margins, padding and font, room
        // for a sort arrow when it shows one).
        QStyleOptionHeader opt;
        opt.initFrom(header);
        opt.section = logical;
        opt.orientation = Qt::Horizontal;
        opt.text = text;
        const QVariant font = model->headerData(logical, Qt::Horizontal, Qt::FontRole);
        if (font.isValid()) opt.fontMetrics = QFontMetrics(qvariant_cast<QFont>(font));
        const QVariant icon = model->headerData(logical, Qt::Horizontal, Qt::DecorationRole);
        opt.icon = qvariant_cast<QIcon>(icon);
        if (header->isSortIndicatorShown() && header->sortIndicatorSection() == logical)
            opt.sortIndicator = QStyleOptionHeader::SortDown;
        const int need = header->style()->sizeFromContents(QStyle::CT_HeaderSection, &opt, QSize(), header).width();
        const int have = header->sectionSize(logical);
        if (need > have) out.push_back({name_of(header) + " (section " + QString::number(logical) + ")", text, need, have});
    }
}

// The room a line edit draws its text in.
QRect text_room(QLineEdit* edit) {
    QStyleOptionFrame opt;
    opt.initFrom(edit);
    opt.rect = edit->rect();
    opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
    opt.midLineWidth = 0;
    opt.state |= QStyle::State_Sunken;
    return edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit).marginsRemoved(edit->textMargins());
}

// The hint an empty line edit shows, in the room the field draws its text in.
void check_placeholder(QLineEdit* edit, std::vector<CutText>& out) {
    if (!edit->text().isEmpty() || edit->placeholderText().isEmpty()) return;
    const int have = text_room(edit).width() - 2 * 2;  // the line edit's own margin on each side
    const int need = edit->fontMetrics().horizontalAdvance(edit->placeholderText());
    if (need > have + 1) out.push_back({name_of(edit) + " (placeholder)", edit->placeholderText(), need, have});
}

// A field's line of text in the height the field draws it in; a field squeezed by its layout cuts
// its text top and bottom, whether it shows a value or a hint.
void check_field_height(QLineEdit* edit, std::vector<CutText>& out) {
    const int have = text_room(edit).height();
    const int need = edit->fontMetrics().height();
    // As for labels, a line may lose a pixel or two of its descent before anything is unreadable.
    if (need > have + 3) {
        const QString text = edit->text().isEmpty() ? edit->placeholderText() : edit->text();
        out.push_back({name_of(edit) + " (height)", text, need, have});
    }
}

// A widget given less room than its layout needs squeezes every field and line in it, whatever
// text they hold: where the window is smaller than its pages, the pages scroll instead.
void check_squeezed(QWidget* w, std::vector<CutText>& out) {
    QLayout* layout = w->layout();
    if (!layout || w->isWindow()) return;
    const QSize need = layout->totalMinimumSize();
    if (need.width() > w->width() + 1 || need.height() > w->height() + 1)
        out.push_back({name_of(w) + " (squeezed)", QString(), need.width() > w->width() + 1 ? need.width() : need.height(),
                       need.width() > w->width() + 1 ? w->width() : w->height()});
    // A widget given less than its minimum keeps its minimum and is drawn over its neighbours (a
    // row of buttons that wraps onto a second line takes its room from the table above it).
    QList<QWidget*> placed;
    QList<QLayout*> todo{layout};
    while (!todo.isEmpty()) {
        QLayout* l = todo.takeFirst();
        for (int i = 0; i < l->count(); ++i) {
            QLayoutItem* item = l->itemAt(i);
            if (QLayout* sub = item->layout()) todo << sub;
            if (QWidget* child = item->widget(); child && !child->isHidden()) placed << child;
        }
    }
    for (int i = 0; i < placed.size(); ++i)
        for (int j = i + 1; j < placed.size(); ++j) {
            const QRect both = placed[i]->geometry().intersected(placed[j]->geometry());
            if (both.width() > 1 && both.height() > 1)
                out.push_back({name_of(placed[i]) + " (overlaps " + name_of(placed[j]) + ")", QString(), both.height(), 0});
        }
}

// A form's label reads level with its field: its text's middle within a few pixels of the field's.
void check_form_rows(QWidget* w, std::vector<CutText>& out) {
    if (!w->layout()) return;
    QList<QLayout*> todo{w->layout()};
    while (!todo.isEmpty()) {
        QLayout* l = todo.takeFirst();
        for (int i = 0; i < l->count(); ++i)
            if (QLayout* sub = l->itemAt(i)->layout()) todo << sub;
        auto* form = qobject_cast<QFormLayout*>(l);
        if (!form) continue;
        for (int row = 0; row < form->rowCount(); ++row) {
            QLayoutItem* label_item = form->itemAt(row, QFormLayout::LabelRole);
            QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
            auto* label = label_item ? qobject_cast<QLabel*>(label_item->widget()) : nullptr;
            if (!label || !field || !label->isVisible() || label->text().isEmpty() || field->geometry().isEmpty()) continue;
            const QRect box = label->geometry();
            const int text_h = label->fontMetrics().height();
            const Qt::Alignment a = label->alignment();
            const int text_mid = a & Qt::AlignTop      ? box.top() + text_h / 2
                                 : a & Qt::AlignBottom ? box.bottom() - text_h / 2
                                                       : box.center().y();
            const int field_mid = field->geometry().center().y();
            // A field that wraps below its label (a narrow form) starts lower on purpose; beside a
            // field of several lines the label stands by the first.
            if (field->geometry().top() > box.bottom()) continue;
            if (field->geometry().height() > 2 * label->sizeHint().height() + 8) continue;
            if (std::abs(text_mid - field_mid) > 3)
                out.push_back({name_of(label) + " (not level with its field)", label->text(), field_mid, text_mid});
        }
    }
}

// A widget that sticks out of its parent is cut there; inside a scroll area the viewport's own
// clipping is scrolling, not cutting.
void check_clipped(QWidget* w, std::vector<CutText>& out, const QString& text) {
    for (QWidget* child = w; child && !child->isWindow(); child = child->parentWidget()) {
        QWidget* parent = child->parentWidget();
        if (!parent) break;
        if (auto* area = qobject_cast<QAbstractScrollArea*>(parent->parentWidget()); area && area->viewport() == parent)
            break;
        const QRect g = child->geometry();
        const QRect inside = parent->rect().adjusted(-1, -1, 1, 1);
        if (!inside.contains(g)) {
            out.push_back({name_of(w) + " (outside " + name_of(parent) + ")", text,
                           std::max(g.right(), g.bottom()), std::min(parent->width(), parent->height())});
            return;
        }
    }
}

}  // namespace

std::vector<CutText> find_cut_texts(QWidget* root) {
    std::vector<CutText> out;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        if (!w->isVisible() || w->width() <= 0 || w->height() <= 0 || elided_on_purpose(w)) continue;
        const size_t before = out.size();
        check_squeezed(w, out);
        check_form_rows(w, out);
        QString text;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            check_label(label, out);
            text = label->text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            check_button(button, out);
            text = button->text();
        } else if (auto* box = qobject_cast<QGroupBox*>(w)) {
            check_group_box(box, out);
            text = box->title();
        } else if (auto* header = qobject_cast<QHeaderView*>(w)) {
            check_header(header, out);
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            check_field_height(edit, out);
            // A spin box's or combo box's own line edit shows its value, not a hint.
            if (out.size() == before && !qobject_cast<QAbstractSpinBox*>(edit->parentWidget()) &&
                !qobject_cast<QComboBox*>(edit->parentWidget()))
                check_placeholder(edit, out);
        } else if (auto* area = qobject_cast<QScrollArea*>(w)) {
            if (area->horizontalScrollBar()->isVisible() && area->widget())
                out.push_back({name_of(area) + " (horizontal scroll bar)", QString(),
                               area->widget()->minimumSizeHint().width(), area->viewport()->width()});
        }
        if (out.size() == before && !text.isEmpty()) check_clipped(w, out, text);
    }
    return out;
}

std::vector<ShownText> shown_texts(QWidget* root) {
    std::vector<ShownText> out;
    auto add = [&out](const QWidget* w, const QString& text) {
        if (!text.trimmed().isEmpty()) out.push_back({name_of(w), text});
    };
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        if (!w->isVisible()) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            const bool rich = label->textFormat() == Qt::RichText ||
                              (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            if (rich) {
                QTextDocument doc;
                doc.setHtml(label->text());
                add(w, doc.toPlainText());
            } else {
                add(w, label->text());
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            add(w, shown_text(button->text()));
        } else if (auto* box = qobject_cast<QGroupBox*>(w)) {
            add(w, shown_text(box->title()));
        } else if (auto* header = qobject_cast<QHeaderView*>(w)) {
            if (!header->model() || header->orientation() != Qt::Horizontal) continue;
            for (int c = 0; c < header->count(); ++c)
                if (!header->isSectionHidden(c)) add(w, header->model()->headerData(c, Qt::Horizontal).toString());
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            if (edit->text().isEmpty()) add(w, edit->placeholderText());
        } else if (auto* text_edit = qobject_cast<QTextEdit*>(w)) {
            if (text_edit->document()->isEmpty()) add(w, text_edit->placeholderText());
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
            if (plain->document()->isEmpty()) add(w, plain->placeholderText());
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            for (int i = 0; i < combo->count(); ++i) add(w, combo->itemText(i));
        } else if (auto* bar = qobject_cast<QTabBar*>(w)) {
            for (int i = 0; i < bar->count(); ++i) add(w, shown_text(bar->tabText(i)));
        } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
            QAbstractItemModel* model = view->model();
            if (!model || qobject_cast<QComboBox*>(view->parentWidget())) continue;
            for (int r = 0; r < std::min(model->rowCount(), 50); ++r)
                for (int c = 0; c < model->columnCount(); ++c) add(w, model->index(r, c).data().toString());
        }
    }
    return out;
}

QString describe(const std::vector<CutText>& cuts) {
    QString text;
    for (const CutText& c : cuts)
        text += QStringLiteral("  %1: \"%2\" needs %3, has %4\n").arg(c.where, c.text).arg(c.need).arg(c.have);
    return text;
}

}  // namespace nimbex::testing
