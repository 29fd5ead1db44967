// TEMPORARY stand-in on the form-lifecycle branch: only the parts of the page streamer that form
// handling calls (construction, chunk data, the resume after a gate). The page streamer's own
// branch replaces this file whole when it lands.

#include "bridge/messages/page_stream.hpp"

#include "bridge/render/render.hpp"
#include "core/errors.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/palvar_constants.hpp"
#include "host/server/worker.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace palvar::page_stream {

namespace pc = host::palvar_constants;

struct WalkerEvents::State {};

WalkerEvents::WalkerEvents(core::Logger& logger_ref, halcor::Halcor* halcor_ptr, halcor::Walker* walker_ptr,
                           host::CacheManager* cache_manager, BuildResponse build_response_func,
                           PausedGenerators& paused_generators_dict, SchemaCaches& ws_schema_caches_dict,
                           host::MessageOperations util_methods_dict)
    : logger(&logger_ref),
      halcor(halcor_ptr),
      walker(walker_ptr),
      cache(cache_manager),
      _build_response(std::move(build_response_func)),
      _paused_generators(paused_generators_dict),
      _ws_schema_caches(ws_schema_caches_dict),
      utils(std::move(util_methods_dict)),
      state_(std::make_unique<State>()) {}

WalkerEvents::~WalkerEvents() = default;

core::Value WalkerEvents::_build_chunk_data(const core::Value& block_dict, const core::Value& chunk_keys) const {
    if (!chunk_keys.is_list()) core::throw_argument_type("chunk_keys", "list", chunk_keys);
    core::Value out = core::Value::dict();
    for (const auto key : METADATA_KEYS) {
        if (block_dict.contains(key)) out.set(key, block_dict.get(key));
    }
    for (const auto& key : chunk_keys.as_list()) {
        if (key.is_str() && key.as_str().starts_with("~")) continue;
        if (block_dict.contains(key)) out.set(key, block_dict.get(key));
    }
    return out;
}

void WalkerEvents::_drop_dialog_registry() {
    if (halcor == nullptr) return;
    auto guard = halcor->lock();
    const core::Value session = halcor->session();
    if (session.is_dict()) session.as_dict().erase(core::Value("_dialog_registry"));
}

host::Task<void> WalkerEvents::_resume_generator_after_gate(host::Connection& ws, core::Value form_data) {
    const ConnectionId id = host::connection_identity(ws);
    auto found = _paused_generators.find(id);
    if (found == _paused_generators.end()) co_return;
    auto sequence = found->second.generator.object_as<vwizard::ChunkSequence>();
    const core::Value block_dict = found->second.block_dict;
    const std::string vBlock = found->second.vBlock;
    std::int64_t chunk_num = found->second.chunk_num;
    std::optional<std::string> failure;
    try {
        while (sequence) {
            auto next = [&sequence] { return sequence->next(); };
            std::optional<vwizard::StepChunk> chunk = co_await host::run_in_worker(next);
            if (!chunk) break;
            if (halcor != nullptr && halcor->_shutdown_requested) break;
            ++chunk_num;
            core::Value gate_key;
            if (chunk->is_gate) {
                for (const auto& key : chunk->chunk_keys.as_list()) {
                    if (key.is_str() && key.as_str().find('!') != std::string::npos) {
                        std::string clean = key.as_str();
                        std::erase(clean, '!');
                        gate_key = clean;
                        break;
                    }
                }
            }
            const core::Value message = core::Value::dict(
                {{"event", "render_chunk"},
                 {"chunk_num", chunk_num},
                 {"keys", chunk->chunk_keys},
                 {"data", render::wire_codec_encode(_build_chunk_data(block_dict, chunk->chunk_keys))},
                 {"is_gate", chunk->is_gate},
                 {"gate_key", gate_key},
                 {"vBlock", vBlock},
                 {"_requestId", _paused_generators.at(id).request_id}});
            co_await ws.send(halcor::safe_json_dumps(message));
            if (chunk->is_gate) {
                _paused_generators.at(id).chunk_num = chunk_num;
                co_return;
            }
        }
        if (vBlock.starts_with("^")) {
            {
                std::string text_out =
                    halcor::safe_json_dumps(core::Value::dict({{"event", "navigate_back"},
                                                               {"reason", "bounce_back_block_completed"},
                                                               {"_requestId", form_data.get("_requestId")}}));
                co_await ws.send(std::move(text_out));
            }
        }
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (failure) {
        logger->error(core::exc_info, pc::fill_template(pc::LOG_ERROR_RESUMING,
                                                        {{"prefix", pc::LOG_PREFIX_MESSAGE_HUB}, {"error", *failure}}));
    }
    _paused_generators.erase(id);
}

}  // namespace palvar::page_stream
