/*
 * Builds the framework instances that serve browser connections. SharedApp::load reads the app's
 * config and creates one loader a single time. make_bridge_instance then builds a fresh Halcor
 * from that SharedApp for each connection. Every instance gets the same parsed app value and
 * loader, plus streams with no buffer, and its display is switched to the bridge mode.
 */
#include "host/server/bridge_instance.hpp"

#include <istream>
#include <ostream>

#include "host/halcor/config.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/loader.hpp"

namespace palvar::host {

namespace {

// Streams without a buffer: a bridge instance has no terminal; reading fails at once and
// writing goes nowhere.
std::istream& no_input() {
    static std::istream stream(nullptr);
    return stream;
}
std::ostream& no_output() {
    static std::ostream stream(nullptr);
    return stream;
}

}  // namespace

SharedApp SharedApp::load(const std::filesystem::path& app_dir, core::Logger* logger) {
    SharedApp shared;
    shared.app_dir = app_dir;
    shared.app = halcor::Config(app_dir).app();
    // Held by shared_ptr so that every instance built from this SharedApp uses this one loader and
    // its cache.
    shared.loader = std::make_shared<halcor::Loader>(app_dir);
    shared.logger = logger;
    return shared;
}

std::unique_ptr<halcor::Halcor> make_bridge_instance(const SharedApp& app) {
    halcor::HalcorOptions options;
    options.app_dir = app.app_dir;
    options.logger = app.logger;
    options.input = &no_input();
    options.output = &no_output();
    options.loader = app.loader;
    options.app = app.app;
    auto instance = std::make_unique<halcor::Halcor>(std::move(options));
    // The mode is set before the instance is returned, so a caller never sees it in any other
    // mode.
    instance->display()->set_mode(std::string(halcor::MODE_BRIDGE));
    return instance;
}

}  // namespace palvar::host
