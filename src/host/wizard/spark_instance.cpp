#include "host/wizard/spark_instance.hpp"

#include "core/errors.hpp"
#include "core/json.hpp"
#include "host/halcor/display.hpp"
#include "workflow/host_api/execution_mode.hpp"

namespace halcor {

namespace {

std::string text_entry(const core::Value& vspark, const char* key) {
    const core::Value value = vspark.get(key);
    if (!value.is_str() || value.as_str().empty())
        throw core::ValueError(std::string("The start-up mapping needs \"") + key + "\" (a text), not " +
                               core::type_name(value));
    return value.as_str();
}

// "@" or "@.name[.name...]" and the file name: the framework path of the page file.
std::string page_path_of(const std::string& folder, const std::string& file) {
    if (folder == "@") return "@." + file;
    if (folder.rfind("@.", 0) != 0) throw core::ValueError("\"vVaFolder\" is \"@\" or a folder inside it (\"@.name\")");
    return folder + "." + file;
}

}  // namespace

SparkInstance::SparkInstance(const core::Value& vspark, SparkOptions options) {
    if (!vspark.is_dict()) throw core::TypeError("The start-up mapping is a dict, not " + core::type_name(vspark));
    if (options.output == nullptr) throw core::ValueError("A start-up mapping's instance needs an output stream");
    const std::string mode = text_entry(vspark, "vMode");
    if (mode != MODE_TERMINAL)
        throw core::ValueError("\"vMode\" must be \"" + std::string(MODE_TERMINAL) + "\" (the terminal mode), not " +
                               core::repr(core::Value(mode)));
    const std::filesystem::path space = text_entry(vspark, "vSpace");
    page_path_ = page_path_of(text_entry(vspark, "vVaFolder"), text_entry(vspark, "vVaFile"));
    block_ = text_entry(vspark, "vBlock");

    HalcorOptions halcor_options;
    halcor_options.app_dir = options.app_dir;
    halcor_options.app = options.app;
    halcor_options.logger = options.logger;
    halcor_options.input = &no_input_;
    halcor_options.output = options.output;
    // The page folder is the mapping's, so no page of the app (nor any file beside it) is reached.
    halcor_options.loader = std::make_shared<Loader>(space, options.logger, std::string(SPARK_FILE_EXTENSION));
    halcor_options.schema_loader = options.schema_loader;
    if (!halcor_options.schema_loader) {
        // No schema may be found: a loader over the page folder, where only pages lie.
        halcor_options.schema_loader = halcor_options.loader;
    }
    halcor_options.database_path = options.database_path;
    // The page file is the signed-in user's own code: its functions answer what that user may see.
    halcor_options.users_own_pages = true;
    halcor_ = std::make_unique<Halcor>(std::move(halcor_options));
    {
        auto guard = halcor_->lock();
        core::Value session = halcor_->session();
        session.set(std::string(SESSION_KEY_VMODE), std::string(MODE_TERMINAL));
        for (const char* key : {"title", "vState", "vScrap"}) {
            if (vspark.contains(key)) session.set(key, vspark.get(key));
        }
        session.set("vSpace", space.string());
        if (options.auth.is_dict()) session.set("vAuth", core::deep_copy(options.auth));
        halcor_->vspark_obj = core::deep_copy(vspark);
    }
    // No password is checked outside the server's login gate.
    halcor_->auth()->set_login_gate(options.login_gate ? std::move(options.login_gate)
                                                       : refusing_login_gate(halcor_->logger()));
    TerminalDisplay& display = *halcor_->display();
    {
        // Whatever asks for input through the instance itself reaches the same reader.
        auto guard = halcor_->lock();
        halcor_->_sandbox_input = options.read_raw;
    }
    display._read_raw = std::move(options.read_raw);
    display._read_password = std::move(options.read_password);
    walker_ = std::make_unique<BlockWalker>(*halcor_);
}

SparkInstance::~SparkInstance() {
    // The walker goes first: it unregisters itself from the instance.
    walker_.reset();
}

void SparkInstance::run() {
    const core::Value page = halcor_->loader().handle(page_path_);
    if (page.is_none()) throw core::ValueError("No page file " + page_path_ + " in the run's folder");
    if (!page.is_dict()) throw core::ValueError("The page file is not a mapping of blocks");
    std::string block = block_;
    if (!page.contains(block)) {
        block.clear();
        for (const auto& [name, steps] : page.as_dict()) {
            if (name.is_str() && steps.is_dict()) {
                block = name.as_str();
                break;
            }
        }
        if (block.empty()) throw core::ValueError("The page file holds no block (a name with a mapping of steps)");
    }
    try {
        walker_->run_file(page_path_, block);
    } catch (const InputClosed&) {
        // Nothing more can be asked: the run ends here, as in a terminal.
    }
}

}  // namespace halcor
