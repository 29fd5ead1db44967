#pragma once
// A temporary app folder for the data layer's tests: the users and teams schemas, the session
// dict and a recording logger. The database file appears under data/app.db on first use.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/logger.hpp"
#include "core/value.hpp"

namespace halcor::data::testing {

class DataAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/palvar-data-XXXXXX";
        app_ = std::filesystem::path(mkdtemp(pattern));
        std::filesystem::create_directories(app_ / "schemas");
        std::ofstream(app_ / "schemas" / "users.yaml")
            << "users:\n"
               "  id: {type: int, primary_key: true}\n"
               "  name: {type: str, required: true}\n"
               "  email: {type: email, required: true, unique: true}\n"
               "  role: {type: str, enum: [member, admin], default: member}\n"
               "  team_id: {type: int}\n"
               "  active: {type: bool, default: true}\n"
               "  prefs: {type: json}\n";
        std::ofstream(app_ / "schemas" / "teams.yaml") << "teams:\n"
                                                          "  id: {type: int, primary_key: true}\n"
                                                          "  name: {type: str, required: true, unique: true}\n"
                                                          "  description: {type: str}\n"
                                                          "  lead_id: {type: int}\n";
    }
    void TearDown() override { std::filesystem::remove_all(app_); }

    std::filesystem::path app_;
    core::Value session_ = core::Value::dict();
    core::RecordingLogger logger_;
};

}  // namespace halcor::data::testing
