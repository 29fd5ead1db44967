#pragma once
// step_results: StepResults, the results of the steps of one workflow run, read by
// position, by step key and by attribute name.
//
// StepResults is a core::Object, so it travels inside a core::Value
// (`core::Value(std::make_shared<StepResults>())`): type_name "StepResults", false when it holds
// no result, repr and str are its text form.
//
// The two stores are shared containers held as core::Values: `_list()` is a list, `_dict()` an
// insertion-ordered dict from text key to value. A value added is stored itself (a list or dict
// value is the same shared container in both stores and in the caller's hands), never a copy.
//
// Attribute reads (`attribute(name)`) resolve the ordinary attributes first:
//   - "_list" and "_dict" answer the store itself (the same shared container as `_list()` /
//     `_dict()`);
//   - "add" answers a bound-method object (AddMethod, type_name "method") whose call adds to
//     this container. It holds the two stores (the container's whole state), so it stays valid
//     even when the StepResults object itself is gone. A result recorded under the key "add" is
//     therefore not reachable as an attribute, only by key and by position.
// Then: a name beginning with "_" fails with core::AttributeError
// "'StepResults' object has no attribute '<name>'"; a key of the dict store answers its value;
// any other name fails with core::AttributeError "vHat key not found: <name>".
//
// Errors: add with a non-text key throws core::TypeError naming `key`; a read by an integer
// (bool counts as 0/1) outside the list throws core::IndexError "list index out of range"; a
// read by a text that is not a key throws core::KeyError "vHat key not found: <key>"; a read by
// any other kind throws core::KeyError "Invalid vHat key type: <class 'float'>" (the Python text
// form of the key's type, with core::type_name inside). No failure changes the stores.
//
// Copies: the stores are shared containers, so a copied StepResults is a second handle on the
// same two stores (like a second reference to one Python object); pass it by reference or hold
// it by shared_ptr when a separate container is meant.
//
// Not thread-safe: one run, one thread at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace vwizard::step_results {

class StepResults : public core::Object {
  public:
    // The bound method answered by attribute("add"): calling it adds to the container's stores.
    class AddMethod : public core::Object {
      public:
        AddMethod(core::Value list, core::Value dict);
        std::string type_name() const override { return "method"; }
        // "<bound method StepResults.add of StepResults(steps=..., keys=[...])>"
        std::string repr() const override;
        void operator()(const core::Value& key, core::Value value) const;

      private:
        core::Value list_;
        core::Value dict_;
    };

    StepResults();

    // core::Object
    std::string type_name() const override { return "StepResults"; }
    std::string repr() const override { return text_form(); }
    std::string str() const override { return text_form(); }
    bool truthy() const override { return size() != 0; }

    // Appends `value` to the list store, then sets the dict store's `key` to it (replacing an
    // earlier value, keeping the key's first place). A non-text key: core::TypeError naming `key`.
    void add(const core::Value& key, core::Value value);

    // Replaces the latest result, when it is the one recorded under `key`: the last entry of the
    // list store and `key`'s entry of the dict store become `value` (a step answered later, such
    // as a dialog a browser sends after its page went on). False, and nothing changes, when the
    // latest result is not `key`'s.
    bool replace_latest(const core::Value& key, core::Value value);

    // Indexed read: an int or bool reads the list store (negative positions count from the end);
    // a text reads the dict store; anything else is an invalid key type (see the header comment).
    core::Value at(const core::Value& key) const;
    core::Value operator[](const core::Value& key) const { return at(key); }

    // The number of entries of the list store, duplicates included.
    std::size_t size() const;

    // Membership: an int/bool when 0 <= key < size(); a text when it is a key of the dict store;
    // anything else is not a member. Never throws.
    bool contains(const core::Value& key) const;

    // Attribute read (see the header comment).
    core::Value attribute(std::string_view name) const;

    // "StepResults(steps=N, keys=['a', 'b'])": the keys in first-insertion order, each in the
    // repr form of a text (apostrophes; double quotes when the key holds an apostrophe and no
    // double quote; control characters escaped).
    std::string text_form() const;

    // The stores themselves (shared containers): a list and an ordered dict.
    const core::Value& _list() const { return list_; }
    const core::Value& _dict() const { return dict_; }

  private:
    core::Value list_;
    core::Value dict_;
};

}  // namespace vwizard::step_results
