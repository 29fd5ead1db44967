#pragma once
// The headers nearly every test program includes, parsed once for all of them: the test programs
// share the precompiled header built from this file (cmake/Palvar.cmake, palvar_test). Only
// GoogleTest and the standard library belong here; every test still includes what it uses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>
