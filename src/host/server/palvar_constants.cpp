/*
 * Fills "{name}" placeholders in a template with the string form of the named fields, scanning
 * once from left to right.
 */
#include "host/server/palvar_constants.hpp"

namespace palvar::host::palvar_constants {

std::string fill_template(std::string_view tmpl,
                          std::initializer_list<std::pair<std::string_view, core::Value>> fields) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    std::size_t i = 0;
    while (i < tmpl.size()) {
        const std::size_t open = tmpl.find('{', i);
        if (open == std::string_view::npos) break;
        const std::size_t close = tmpl.find('}', open + 1);
        // A "{" with no closing "}" stops the scan, and the rest is copied unchanged.
        if (close == std::string_view::npos) break;
        out.append(tmpl.substr(i, open - i));
        const std::string_view name = tmpl.substr(open + 1, close - open - 1);
        const core::Value* value = nullptr;
        // There is no break, so when a name appears twice among the fields, the last one wins.
        for (const auto& [field, v] : fields) {
            if (field == name) value = &v;
        }
        if (value != nullptr) {
            out += core::str(*value);
        } else {
            // An unknown name is kept literally, so "{x}" stays "{x}".
            out.append(tmpl.substr(open, close - open + 1));
        }
        i = close + 1;
    }
    out.append(tmpl.substr(i));
    return out;
}

}  // namespace palvar::host::palvar_constants
