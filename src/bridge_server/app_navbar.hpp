#pragma once
// AppNavbar: the navigation bar of an app, as its app.yaml describes it, for one user.
//
//   navbar:
//     brand: Palvar demo          # text; the app's name when missing
//     theme: light                # light or dark
//     items:                      # as build_nav_html takes them
//       - Showcase
//       - Data_Room: {label: Data room, vSub: [User_List, {$^Sign_Up: Sign up}]}
//       - Staff_Room: {label: Staff room, vRBAC: {require_role: admin}}
//       - Survey: A short survey
//
// An item whose value carries "vRBAC" is shown only to users who may open it, checked as a
// block's access rules are (quietly: a hidden item is no denial). GET /navbar serves the markup.
// Each link shows a label: the item's "label" (or its value, when that is a text; a sub-item
// {name: label}), else its readable name ("Sign Up" for $^Sign_Up, "Data Room" for Data_Room);
// the markup itself names each item by its name without modifiers, which the label replaces.

#include <optional>
#include <string>

#include "core/logger.hpp"
#include "core/value.hpp"

namespace halcor {
class Halcor;
}

namespace palvar::host {

class AppNavbar {
  public:
    // Reads the "navbar" entry of the parsed app.yaml `app`. Throws core::ValueError naming the
    // entry when it is there but cannot be read.
    explicit AppNavbar(const core::Value& app);

    // Whether the app has a navigation bar.
    bool configured() const { return configured_; }
    // The bar's HTML for the user signed in to `instance` (its session's "vAuth"). Throws
    // core::Error when an item cannot be rendered.
    std::string html_for(halcor::Halcor& instance) const;

  private:
    bool configured_ = false;
    core::Value items_;
    core::Value brand_;
    core::Value theme_;
};

}  // namespace palvar::host
