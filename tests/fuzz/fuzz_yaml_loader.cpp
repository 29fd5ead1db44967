// Fuzz target: the YAML loader, as it reads page files and schema files. The input is parsed as
// the loader parses a file (core::from_yaml with the default limits); what loads is then read as
// a schema file (each table, each field converting a few sample values). Bad YAML, too deep, too
// large or too many nodes, is refused with a value error. One input in 64 also goes through the
// framework's loader itself, as a page file of a scratch app folder.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/yaml.hpp"
#include "host/halcor/data/schema_model.hpp"
#include "host/halcor/loader.hpp"

namespace {

struct ScratchApp {
    ScratchApp() {
        std::string pattern = (std::filesystem::temp_directory_path() / "palvar-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        std::filesystem::create_directories(root / "UI");
    }
    ~ScratchApp() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
};

void read_as_schema(const core::Value& schema) {
    if (!schema.is_dict()) return;
    static const core::Value samples[] = {core::Value(),        core::Value(""),       core::Value("12"),
                                          core::Value(3.5),     core::Value(true),     core::Value("2024-02-30"),
                                          core::Value("a@b.c"), core::Value::list({1})};
    for (const auto& [key, value] : schema.as_dict()) {
        if (!key.is_str()) continue;
        try {
            const halcor::data::TableSchema table = halcor::data::table_schema(schema, key.as_str());
            for (const auto& field : table.fields) {
                for (const auto& sample : samples) halcor::data::coerce_field(field, sample);
            }
        } catch (const core::ValueError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ScratchApp app;
    static std::size_t count = 0;
    core::Value parsed;
    try {
        parsed = core::from_yaml(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const core::ValueError&) {
        return 0;
    }
    read_as_schema(parsed);
    if (count++ % 64 != 0) return 0;
    {
        std::ofstream out(app.root / "UI" / "page.yaml", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // A loader of its own each time: the cache knows a file by its time and size, which two
    // inputs may share.
    halcor::Loader loader(app.root);
    core::Value page;
    try {
        page = loader.handle("@.UI.page");
    } catch (const core::ValueError&) {
        std::abort();  // it parsed above
    }
    // NaN is unequal to itself: the JSON forms (NaN as null) are compared.
    if (core::to_json(page) != core::to_json(parsed.is_none() ? core::Value::dict() : parsed)) std::abort();
    return 0;
}
