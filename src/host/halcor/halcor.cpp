#include "host/halcor/halcor.hpp"

#include <sodium.h>

#include <iostream>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace halcor {

namespace {

std::string random_session_id() {
    if (sodium_init() < 0) throw core::RuntimeError("libsodium could not be initialised");
    unsigned char bytes[4];
    randombytes_buf(bytes, sizeof bytes);
    static const char* hex = "0123456789abcdef";
    std::string out = "vS_";
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool password_like(const core::Value& key) {
    if (!key.is_str()) return false;
    std::string k = key.as_str();
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k.find("password") != std::string::npos || k == "passwd" || k == "secret" || k == "token";
}

}  // namespace

void PendingInputSlot::fill(std::string answer) {
    {
        std::lock_guard lock(mutex_);
        if (answer_) return;
        answer_ = std::move(answer);
    }
    cv_.notify_all();
}

std::optional<std::string> PendingInputSlot::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [this] { return answer_.has_value(); });
    return answer_;
}

void PendingInputTable::add(const std::string& request_id, std::shared_ptr<PendingInputSlot> slot) {
    std::lock_guard lock(mutex_);
    slots_[request_id] = std::move(slot);
}

std::shared_ptr<PendingInputSlot> PendingInputTable::take(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(request_id);
    if (it == slots_.end()) return nullptr;
    auto slot = it->second;
    slots_.erase(it);
    return slot;
}

void PendingInputTable::remove(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    slots_.erase(request_id);
}

std::size_t PendingInputTable::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

Halcor::Halcor(HalcorOptions options)
    : vfunc(*this),
      vparser(vfunc),
      app_dir_(options.app_dir),
      logger_(options.logger != nullptr ? options.logger : &null_logger_),
      config_(options.app.is_none() ? Config(options.app_dir) : Config(options.app)),
      loader_(options.loader ? options.loader : std::make_shared<Loader>(options.app_dir)) {
    database_path_ = options.database_path.empty() ? config_.database_path(app_dir_) : options.database_path;
    session_.set("vS_id", random_session_id());
    session_.set(std::string(SESSION_KEY_VMODE), std::string(MODE_TERMINAL));
    session_.set("vCrumbs", core::Value::list());
    std::istream& in = options.input != nullptr ? *options.input : std::cin;
    std::ostream& out = options.output != nullptr ? *options.output : std::cout;
    display_ = std::make_unique<TerminalDisplay>(*this, in, out, options.colour, options.interactive);
    display_->show_step_lines = core::truthy(config_.get_environment("PALVAR_STEP_LINES", false));
    auth_ = std::make_unique<AuthService>(*this);
    dispatch_ = std::make_unique<Dispatcher>(*this);
    navigation_ = std::make_unique<CrumbNavigation>(*this);
}

Halcor::~Halcor() = default;

std::string Halcor::safe_json_dumps(const core::Value& value) const { return halcor::safe_json_dumps(value); }

SchemaCache* Halcor::schema_cache() { return dispatch_->data().schema_cache(); }

std::string safe_json_dumps(const core::Value& value) { return core::to_json(value); }

core::Value _mask_passwords_in_dict(const core::Value& mapping) {
    if (mapping.is_dict()) {
        core::Value out = core::Value::dict();
        for (const auto& [k, v] : mapping.as_dict()) {
            out.set(k, password_like(k) ? core::Value("********") : _mask_passwords_in_dict(v));
        }
        return out;
    }
    if (mapping.is_list()) {
        core::Value out = core::Value::list();
        for (const auto& v : mapping.as_list()) out.as_list().push_back(_mask_passwords_in_dict(v));
        return out;
    }
    return mapping;
}

}  // namespace halcor
