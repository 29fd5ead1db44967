#pragma once
// Finding the dialog a server message opens, for tests that answer it.

#include <string>

#include "core/value.hpp"

namespace palvar::testing {

// The first "_dialogId" in a message, at any depth; empty when there is none.
inline std::string dialog_id_in(const core::Value& value) {
    if (value.is_dict()) {
        if (value.get("_dialogId").is_str()) return value.get("_dialogId").as_str();
        for (const auto& [key, item] : value.as_dict())
            if (auto id = dialog_id_in(item); !id.empty()) return id;
    } else if (value.is_list()) {
        for (const auto& item : value.as_list())
            if (auto id = dialog_id_in(item); !id.empty()) return id;
    }
    return "";
}

}  // namespace palvar::testing
