/*
 * Draws one settings row or one key binding per call, reading the row afresh from the window model
 * each frame and sending changes to the configuration, the locale or the input module.
 * _setting_render gathers the bindings into a _row_t, picks a control by name and hands the row to
 * a helper. Since the row is rebuilt each frame, an edit in progress lives in file-level state:
 * g_buffer and g_editing for typed text, the s_stage variables for a dragged number. That state is
 * matched to a row by its configuration key, so one row's unfinished edit does not show up in
 * another. The registration at the end must run before windows that use these types are parsed.
 */
#include "ui/widgets_settings.h"

#include "client/input.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/string.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_lua.h"
#include "ui/widget.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The text being edited and the key it belongs to (empty: none). Text rows not being edited load their value into
// it before drawing; the row being edited keeps what was typed (and ImGui keeps the active field's own text).
char g_buffer[256];
char g_editing[64];
// A numeric value being dragged, not yet written.
bool s_staging = false;
// Meaningful only while s_staging is set; both are compared before s_stage_value is shown in place
// of the model's number.
char s_stage_key[64];
double s_stage_value = 0.0;

// The two types keep no state on the widget, so there is nothing to release.
void _free_nothing(ui_widget_t *) {}

// One control description, copied out of the window model for a single call of _setting_render.
// Nothing in it lasts until the next frame.
struct _row_t {
    char key[64];
    char kind[16];
    char control[16];
    char label[128];
    char description[256];
    char value[256];
    char setter[16];
    double number;
    double min, max, step;
    bool ranged;
};

// Leaves a terminated string in out in either case: a path that does not bind gives an empty text,
// which callers test by its first character.
void _field(uint64_t window, const char *path, char *out, size_t capacity) {
    if (!ui_lua_bind_string(window, path, out, capacity)) {
        string_copy(out, "", capacity);
    }
}

// A missing or unreadable number counts as 0, which for "$.step" means no rounding grid.
double _number(uint64_t window, const char *path) {
    double v = 0.0;
    return ui_lua_bind_number(window, path, &v) ? v : 0.0;
}

// Writes a chosen or typed text: the language for a "locale" setter, an integer for an "int" key (not written
// when it does not parse), else the text.
void _write_text(const _row_t &row, const char *text) {
    if (strcmp(row.setter, "locale") == 0) {
        locale_set(text);
    } else if (strcmp(row.kind, "int") == 0) {
        int64_t parsed = 0;
        if (string_parse_int64(text, &parsed)) {
            config_int_set(row.key, parsed);
        }
    } else {
        config_string_set(row.key, text);
    }
}

struct _option_t {
    std::string value;
    std::string label;
};

// Called once per element of "$.options"; user is the vector that _select keeps on its stack for
// the frame.
void _option_collect(void *user, uint32_t, const ui_lua_element_t *element) {
    auto *options = static_cast<std::vector<_option_t> *>(user);
    char value[256];
    char label[256];
    if (!ui_lua_element_string(element, "value", value, sizeof(value))) {
        double number = 0.0;
        if (ui_lua_element_number(element, "value", &number)) {
            // Numeric option values become text here, because options are compared and written as
            // strings. With "%.17g" the number 3 becomes "3", which can equal the row's value and
            // still parses as an integer.
            snprintf(value, sizeof(value), "%.17g", number);
        }
    }
    ui_lua_element_string(element, "label", label, sizeof(label));
    options->push_back({value, label});
}

void _select(const _row_t &row, uint64_t window) {
    std::vector<_option_t> options;
    ui_lua_array_each(window, "$.options", _option_collect, &options);
    // When no option equals the current value, the closed box shows the raw value instead of a
    // label.
    const char *preview = row.value;
    for (const _option_t &o : options) {
        if (o.value == row.value) {
            preview = o.label.c_str();
            break;
        }
    }
    ui_field_label(row.label);
    if (!ui_combo_begin("##v", preview)) {
        return;
    }
    for (size_t i = 0; i < options.size(); ++i) {
        const _option_t &o = options[i];
        // The index gives each option its own id, so two options with the same label stay separate
        // items.
        ui_id_push_int(static_cast<int32_t>(i));
        bool chosen = ui_combo_item(o.label.empty() ? o.value.c_str() : o.label.c_str(), o.value == row.value);
        ui_id_pop();
        if (chosen) {
            _write_text(row, o.value.c_str());
        }
    }
    ui_combo_end();
}

// Replaces whatever was staged before; the key recorded here is what ties the number to its row in
// later frames.
void _stage(const _row_t &row, double value) {
    s_staging = true;
    string_copy(s_stage_key, row.key, sizeof(s_stage_key));
    s_stage_value = value;
}

// After a numeric control: a release after a change writes the value once.
void _commit(const _row_t &row, double v) {
    if (!ui_slider_released()) {
        return;
    }
    if (strcmp(row.kind, "int") == 0) {
        // The cast cuts off a fraction, so 7.9 would be written as 7. With a whole step and a
        // whole min, ui_setting_round has already made v whole.
        config_int_set(row.key, static_cast<int64_t>(v));
    } else {
        config_float_set(row.key, v);
    }
    // Only the row that owns the staged value ends the staging; from then on the row shows the
    // model's number again.
    if (s_staging && strcmp(s_stage_key, row.key) == 0) {
        s_staging = false;
        s_stage_key[0] = '\0';
    }
}

// All text rows share g_buffer, so it is reloaded from the model for each row drawn, except for
// the row named in g_editing. Leaving the field writes the text and clears g_editing, after which
// the model's value is loaded again.
void _text(const _row_t &row) {
    if (strcmp(g_editing, row.key) != 0) {
        string_copy(g_buffer, row.value, sizeof(g_buffer));
    }
    ui_field_label(row.label);
    bool left = ui_input_text("##v", g_buffer, sizeof(g_buffer));
    if (ui_input_edited()) {
        // The typed text survives the following frames although the model still holds the old value.
        string_copy(g_editing, row.key, sizeof(g_editing));
    }
    if (left) {
        _write_text(row, g_buffer);
        g_editing[0] = '\0';
    }
}

// Settings and key bindings are the client's own: a server's window (its definition or script came from
// outside, also through draw.widget) never shows or changes them. True, after one warning per widget, when
// the widget is refused.
bool _refused(ui_widget_t *w, uint64_t window) {
    if (!ui_lua_window_outside(window)) {
        return false;
    }
    if (!w->trust_refused) {
        w->trust_refused = 1;
        logger_log(LOG_WARN, "UI", "A server's window cannot show the client's '%s' widget; it is left out",
                   w->type_name);
    }
    return true;
}

void _setting_render(ui_widget_t *w, uint64_t window) {
    if (_refused(w, window)) {
        return;
    }
    _row_t row{};
    _field(window, "$.key", row.key, sizeof(row.key));
    // Returns before ui_id_push_str, so the push and the pop at the end stay balanced.
    if (!row.key[0]) {
        return;
    }
    _field(window, "$.kind", row.kind, sizeof(row.kind));
    _field(window, "$.control", row.control, sizeof(row.control));
    _field(window, "$.label", row.label, sizeof(row.label));
    _field(window, "$.description", row.description, sizeof(row.description));
    _field(window, "$.value", row.value, sizeof(row.value));
    _field(window, "$.setter", row.setter, sizeof(row.setter));
    row.number = _number(window, "$.number");
    row.min = _number(window, "$.min");
    row.max = _number(window, "$.max");
    row.step = _number(window, "$.step");
    uint8_t ranged = 0;
    row.ranged = ui_lua_bind_bool(window, "$.ranged", &ranged) && ranged;

    // The key scopes the ids of the controls, as the text and select rows both use the same "##v"
    // name.
    ui_id_push_str(row.key);
    double v = s_staging && strcmp(s_stage_key, row.key) == 0 ? s_stage_value : row.number;
    const char *control = row.control;
    char format[16];
    if (strcmp(control, "checkbox") == 0) {
        bool checked = strcmp(row.value, "true") == 0;
        if (ui_checkbox(row.label, &checked)) {
            config_bool_set(row.key, checked);
        }
    } else if (strcmp(control, "select") == 0) {
        _select(row, window);
    } else if (strcmp(control, "percent") == 0) {
        // The configuration holds a fraction and the slider shows a percentage: 0.35 appears as
        // 35, and dragging to 40 stages 0.4. The range is fixed at 0 to 100 here, whatever "$.min"
        // and "$.max" say.
        double shown = v * 100.0;
        if (ui_slider_fmt(row.label, &shown, 0.0, 100.0, "%.0f%%")) {
            v = shown / 100.0;
            _stage(row, v);
        }
        _commit(row, v);
    } else if (strcmp(control, "slider") == 0 || strcmp(control, "drag") == 0) {
        ui_setting_format(format, sizeof(format), row.kind, row.step);
        double m = v;
        bool changed;
        // Only "slider" and "drag" reach this branch, so the first letter is enough to tell them
        // apart.
        if (control[0] == 's') {
            changed = ui_slider_fmt(row.label, &m, row.min, row.max, format);
        } else {
            double speed = row.step > 0.0 ? row.step : (strcmp(row.kind, "int") == 0 ? 1.0 : 0.1);
            changed = ui_drag_number(row.label, &m, speed, format);
        }
        if (changed) {
            // The drag control is given no limits, so a ranged drag row is held in its range by
            // this call.
            v = ui_setting_round(m, row.step, row.ranged, row.min, row.max);
            _stage(row, v);
        }
        _commit(row, v);
    } else if (strcmp(control, "text") == 0) {
        _text(row);
    } else {
        char line[384];
        snprintf(line, sizeof(line), "%s: %s", row.key, row.value);
        ui_label_disabled(line);
    }
    if (row.description[0]) {
        ui_tooltip(row.description);
    }
    ui_id_pop();
}

// Draws a label and a button whose caption is the prompt while this action waits for a key, else
// its binding, else the text for unbound. An action id that is not known draws nothing.
void _keybind_render(ui_widget_t *w, uint64_t window) {
    if (_refused(w, window)) {
        return;
    }
    char action[64];
    char label[128];
    _field(window, "$.action", action, sizeof(action));
    _field(window, "$.label", label, sizeof(label));
    uint32_t index = input_action_by_id(action);
    if (index >= INPUT_ACTION_MAX) {
        return;
    }
    ui_id_push_str(action);
    ui_row_begin();
    ui_label(label);
    const char *caption;
    if (input_rebind_active(index)) {
        caption = ui_tr("base:ui.input.press_key");
    } else {
        const char *binding = input_action_binding_name(index);
        caption = binding && binding[0] ? binding : ui_tr("base:ui.input.unbound");
    }
    ui_width(200.0f);
    if (ui_button_sized(caption, 200.0f, 0.0f)) {
        input_rebind_begin(index);
    }
    ui_row_end();
    ui_id_pop();
}

// The entries are registered by address, and the table has static storage, so those addresses stay
// valid while the program runs.
const ui_widget_type_t k_types[] = {
    {"setting", nullptr, _setting_render, _free_nothing},
    {"keybind", nullptr, _keybind_render, _free_nothing},
};

} // namespace

void ui_widgets_settings_register(void) {
    for (const ui_widget_type_t &type : k_types) {
        if (!ui_widget_type_register(&type)) {
            logger_log(LOG_WARN, "UI", "Widget type '%s' could not be registered (registry full)", type.name);
        }
    }
}

void ui_setting_format(char *out, size_t capacity, const char *kind, double step) {
    if (!out || capacity == 0) {
        return;
    }
    if (kind && strcmp(kind, "int") == 0) {
        snprintf(out, capacity, "%%.0f");
        return;
    }
    int decimals;
    if (step <= 0.0) {
        decimals = 3;
    } else if (step >= 1.0) {
        decimals = 0;
    } else if (step >= 0.1) {
        decimals = 1;
    } else if (step >= 0.01) {
        decimals = 2;
    } else if (step >= 0.001) {
        decimals = 3;
    } else if (step >= 0.0001) {
        decimals = 4;
    } else if (step >= 0.00001) {
        decimals = 5;
    } else {
        decimals = 6;
    }
    // The doubled percent sign prints as a single one, so a step of 0.05 gives 2 decimals and the
    // text "%.2f".
    snprintf(out, capacity, "%%.%df", decimals);
}

// With min 5 and step 10, a ranged 22 is 1.7 steps above min, rounds to 2 and gives 25; unranged
// it gives 20. The clamp comes last because the grid may overshoot: with min 0, max 10 and step 4,
// the value 10 rounds to 12 and is brought back to 10.
double ui_setting_round(double m, double step, bool ranged, double min, double max) {
    if (step > 0.0) {
        m = ranged ? std::round((m - min) / step) * step + min : std::round(m / step) * step;
    }
    if (ranged) {
        m = m < min ? min : (m > max ? max : m);
    }
    return m;
}
