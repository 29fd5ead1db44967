// One app served to one recorded browser connection: the fixture of tests that load pages of a
// small app and read the messages each load sends.

#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/message_hub.hpp"
#include "bridge/messages/page_stream.hpp"
#include "bridge/recording_connection.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/wizard/walker.hpp"

namespace palvar::page_stream::testing {

class PageHubTest : public ::testing::Test {
  protected:
    // Writes the app named `name` with the given files (path, text) and starts its bridge instance.
    void serve(const std::string& name, std::initializer_list<std::pair<const char*, const char*>> files) {
        app.write("app.yaml", "name: " + name + "\n");
        for (const auto& [path, text] : files) app.write(path, text);
        shared = std::make_unique<halcor::SharedApp>(app.root());
        instance = std::make_unique<halcor::BridgeInstance>(*shared, &logger);
        hub =
            std::make_unique<message_hub::MessageHub>(logger, nullptr, instance->halcor.get(), instance->walker.get());
    }
    WalkerEvents& streamer() { return *hub->_walker_events; }
    halcor::Halcor& h() { return *instance->halcor; }

    // The messages of one page load, run to its end.
    std::vector<std::string> load(const std::string& request) {
        ws.sent.clear();
        boost::asio::co_spawn(io, streamer().handle_walker_execution(ws, core::from_json(request)),
                              [](std::exception_ptr error, bool) {
                                  if (error) std::rethrow_exception(error);
                              });
        io.restart();
        io.run();
        return ws.sent;
    }

    halcor::testing::TempApp app;
    core::NullLogger logger;
    std::unique_ptr<halcor::SharedApp> shared;
    std::unique_ptr<halcor::BridgeInstance> instance;
    std::unique_ptr<message_hub::MessageHub> hub;
    palvar::testing::RecordingConnection ws{"127.0.0.1:5000"};
    boost::asio::io_context io;
};

}  // namespace palvar::page_stream::testing
