/*
 * Classifies dialog steps by key and value: is_dialog_step accepts the three written forms,
 * dialog_spec picks out what the dialog asks, and asks_fields reads that spec to tell a field
 * dialog from a one-question one.
 */
#include "workflow/step_kinds.hpp"

namespace vwizard::step_kinds {

namespace {

constexpr std::string_view DIALOG = "vDialog";

}  // namespace

bool is_flat_dialog(const core::Value& value) {
    const core::Value* type = value.is_dict() ? value.find(std::string_view("type")) : nullptr;
    return type != nullptr && type->is_str() && type->as_str() == DIALOG;
}

bool is_dialog_step(std::string_view key, const core::Value& value) {
    if (key == DIALOG) return true;
    if (!value.is_dict()) return false;
    return value.contains(DIALOG) || is_flat_dialog(value);
}

core::Value dialog_spec(std::string_view key, const core::Value& value) {
    if (!is_dialog_step(key, value)) return core::Value();
    // With "vDialog" as the key, the whole value is the spec, whatever its kind.
    if (key == DIALOG) return value;
    const core::Value* wrapped = value.find(DIALOG);
    // No wrapped entry means the flat form, so the mapping itself is the spec.
    return wrapped != nullptr ? *wrapped : value;
}

bool asks_fields(std::string_view key, const core::Value& value) {
    const core::Value spec = dialog_spec(key, value);
    return spec.is_sequence() || (spec.is_dict() && spec.contains("fields"));
}

}  // namespace vwizard::step_kinds
