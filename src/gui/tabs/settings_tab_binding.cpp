// The upload settings page's binding: construction, the widget values in codec form and the
// handlers the form connects.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>

#include "src/core/logging_manager.h"
#include "src/gui/tabs/settings_tab.h"

namespace nimbex {

namespace sc = settings_codec;

namespace {

const Logger& log() {
    static const Logger l("src.gui.tabs.settings_tab");
    return l;
}

}  // namespace

SettingsTab::SettingsTab(const PageContext& ctx) : Page(ctx), _config(ctx.config) {
    setObjectName("settingsTab");
    _loading = true;
    _setup_ui();
    _loading = false;
}

sc::FormValues SettingsTab::form_values() const {
    sc::FormValues v = Json::object();
    for (const sc::Field& f : sc::fields()) {
        QWidget* w = _bindings.at(f.key);
        if (auto* cb = qobject_cast<QCheckBox*>(w)) v[f.key] = cb->isChecked();
        else if (auto* sp = qobject_cast<QSpinBox*>(w)) v[f.key] = sp->value();
        else if (auto* ds = qobject_cast<QDoubleSpinBox*>(w)) v[f.key] = ds->value();
        else if (auto* le = qobject_cast<QLineEdit*>(w)) v[f.key] = le->text().toStdString();
        else if (auto* co = qobject_cast<QComboBox*>(w)) v[f.key] = co->currentIndex();
    }
    return v;
}

void SettingsTab::set_form_values(const sc::FormValues& v) {
    for (const sc::Field& f : sc::fields()) {
        const auto it = v.find(f.key);
        if (it == v.end()) continue;
        QWidget* w = _bindings.at(f.key);
        if (auto* cb = qobject_cast<QCheckBox*>(w)) cb->setChecked(it->get<bool>());
        else if (auto* sp = qobject_cast<QSpinBox*>(w)) sp->setValue(static_cast<int>(json_as_int(*it).value_or(0)));
        else if (auto* ds = qobject_cast<QDoubleSpinBox*>(w)) ds->setValue(it->get<double>());
        else if (auto* le = qobject_cast<QLineEdit*>(w)) le->setText(QString::fromStdString(it->get<std::string>()));
        else if (auto* co = qobject_cast<QComboBox*>(w)) co->setCurrentIndex(static_cast<int>(json_as_int(*it).value_or(0)));
    }
}

void SettingsTab::save_all() { _save_all(); }
void SettingsTab::_save_all() { _enter("_save_all"); }
void SettingsTab::_on_pw_mode_changed(int) { _enter("_on_pw_mode_changed"); }
void SettingsTab::_on_part_mode_changed(int) { _enter("_on_part_mode_changed"); }
void SettingsTab::_on_pipeline_mode_changed(int) { _enter("_on_pipeline_mode_changed"); }
void SettingsTab::_toggle_email_field(int) { _enter("_toggle_email_field"); }
void SettingsTab::_add_newsgroup_tag() { _enter("_add_newsgroup_tag"); }
void SettingsTab::_remove_newsgroup_tag(const QString&) { _enter("_remove_newsgroup_tag"); }
void SettingsTab::_add_include_file() { _enter("_add_include_file"); }
void SettingsTab::_remove_include_file(const QString&) { _enter("_remove_include_file"); }
void SettingsTab::_browse_dir(QLineEdit*) { _enter("_browse_dir"); }
void SettingsTab::_factory_reset() { _enter("_factory_reset"); }
void SettingsTab::_reload_app() { _enter("_reload_app"); }

void SettingsTab::_toggle_expert_mode(int state) {
    _enter(state ? "_toggle_expert_mode show" : "_toggle_expert_mode hide");
    _expert_widget->setVisible(state != 0);
    if (_loading) return;
    log().debug("Expert mode {}", state ? "on" : "off");
}

}  // namespace nimbex
