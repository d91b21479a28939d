// Settings widget types: the rows of the settings screen.
//
// The settings model (ui/ui_models.h) fills the window model with arrays of control descriptions; a "list" walks
// them with a scope per element, and inside it:
//   "setting"  edits one configuration key with the control its element names ("$.control": "checkbox",
//              "select", "percent", "slider", "drag", "text"; anything else is shown read-only), reading
//              "$.key", "$.kind", "$.label", "$.description", "$.value", "$.setter", "$.number", "$.min",
//              "$.max", "$.step", "$.ranged" and "$.options" ({value, label} entries);
//   "keybind"  shows an input action's binding ("$.action", "$.label") on a button that starts rebinding it.
// Both write straight to the configuration (a "locale" setter to locale_set, an "int" kind through
// config_int_set), never through window scripts.
//
// Numeric controls stage the dragged value and write it once, when the control is released after a change; the
// row shows the staged value meanwhile. A text row keeps the typed text while it is being edited (the model still
// holds the old value) and writes it when the field is left.
// Only one drag and one text edit are in flight at a time, as ImGui has one active item.
//
// Main thread only, inside the UI frame. Log tag "UI".
#pragma once

#include <cstddef>
#include <cstdint>

// Registers "setting" and "keybind" (no parse, no state).
void ui_widgets_settings_register(void);

// The number format of a slider or drag row: "%.0f" for kind "int", else "%.Nf" with N decimals following the
// step (step ≤ 0: 3; ≥ 1: 0; ≥ 0.1: 1; ≥ 0.01: 2; ≥ 0.001: 3; ≥ 0.0001: 4; ≥ 0.00001: 5; smaller: 6).
void ui_setting_format(char *out, size_t capacity, const char *kind, double step);

// A dragged value m as it is staged: with a step above 0 rounded to the step grid (counted from min when
// ranged), and when ranged clamped to [min, max].
double ui_setting_round(double m, double step, bool ranged, double min, double max);
