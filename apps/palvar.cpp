// palvar: the one command-line program of the project.
//
//   palvar serve [APP_DIR] [--host 127.0.0.1] [--port 8765] [--threads N]  the app for web browsers
//                [--log-level warning]
//   palvar run [APP_DIR] [--file ui.main] [--block Root] [--log-file F]   a page block in the terminal
//   palvar hash-password                                    a password hash for app.yaml
//   palvar samples [NAME] [--app APP_DIR]                   the workflow engine's worked examples
//
// APP_DIR defaults to the demo app of the source tree the program was built from (an absolute
// path), so that the program finds it wherever it is started.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <string>

#include "bridge_server/bridge_server.hpp"
#include "core/errors.hpp"
#include "core/spd_logger.hpp"
#include "core/utf8.hpp"
#include "host/halcor/auth.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/line_editor.hpp"
#include "host/halcor/terminal_log.hpp"
#include "host/wizard/walker.hpp"
#include "host/wizard/workflow_samples.hpp"

namespace {

// The level of a --log-level word; the option's check has refused every other word.
core::LogLevel parse_level(const std::string& name) { return core::parse_log_level(name).value(); }

// Adds the --log-level option of a subcommand: a word of LOG_LEVEL_WORDS, anything else refused.
void add_log_level_option(CLI::App* command, std::string& level) {
    command->add_option("--log-level", level, "debug, info, warning or error (on standard error)")
        ->capture_default_str()
        ->check([](const std::string& word) -> std::string {
            if (core::parse_log_level(word)) return {};
            return "unknown log level '" + word + "' (use " + std::string(core::LOG_LEVEL_WORDS) + ")";
        });
}

int run_command(const std::string& app_dir, const std::string& file, const std::string& block, const std::string& level,
                const std::string& log_file) {
    // The page owns the terminal: the log shows warnings there (and what --log-level asks for),
    // never a second copy of a failure the page shows; --log-file keeps every line in a file.
    std::shared_ptr<core::SpdLogger> file_logger;
    try {
        if (!log_file.empty()) file_logger = core::SpdLogger::to_file("palvar-file", log_file, parse_level(level));
    } catch (const std::exception& error) {
        std::cerr << "palvar run: the log file cannot be written: " << core::visible_text(core::error_message(error))
                  << "\n";
        return 1;
    }
    const core::LogLevel screen_level = file_logger ? core::LogLevel::Warning : parse_level(level);
    core::SpdLogger screen("palvar", screen_level);
    halcor::TerminalLog logger(screen, screen_level, file_logger.get());
    const bool interactive = ::isatty(STDIN_FILENO) != 0;
    try {
        halcor::Config::require_app_file(app_dir);
        halcor::HalcorOptions options;
        options.app_dir = app_dir;
        options.logger = &logger;
        options.colour = ::isatty(STDOUT_FILENO) != 0;
        options.interactive = interactive;
        halcor::Halcor instance(std::move(options));
        // A person at a terminal edits answers and goes back to earlier ones with the arrow keys.
        if (interactive && ::isatty(STDOUT_FILENO) != 0) {
            instance.display()->use_line_editor(std::make_unique<halcor::LineEditor>());
        }
        halcor::BlockWalker walker(instance);
        instance.display()->write_line(instance.config().app_name() + " - " + file + " / " + block, "VWIZARD");
        try {
            walker.run_file("@.UI." + file, block);
        } catch (const halcor::InputClosed&) {
            // End of input: the run ends here.
        }
        instance.display()->write_line("Goodbye.");
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "palvar run: " << core::visible_text(core::error_message(error)) << "\n";
        return 1;
    }
}

int serve_command(const std::string& app_dir, const std::string& web_dir, const std::string& host, int port,
                  std::size_t threads, const std::string& level, bool allow_trusted_terminal, std::size_t per_address) {
    core::SpdLogger logger("palvar", parse_level(level));
    try {
        if (port < 0 || port > 65535) throw core::ValueError("The port must be from 0 to 65535");
        palvar::host::BridgeServerOptions options;
        options.app_dir = app_dir;
        options.web_dir = web_dir;
        options.host = host;
        options.port = static_cast<std::uint16_t>(port);
        options.threads = threads;
        options.logger = &logger;
        options.handle_signals = true;
        options.terminal.allow_trusted = allow_trusted_terminal;
        options.max_connections_per_address = per_address;
        // Signed-in sessions outlive a restart: they are kept beside the app's database.
        options.auth.session_file =
            halcor::Config(std::filesystem::path(app_dir)).database_path(app_dir).parent_path() / "sessions.db";
        palvar::host::BridgeServer server(std::move(options));
        server.start();
        std::cout << "Palvar is serving " << app_dir << " at " << server.url() << "/  (Ctrl+C stops it)" << std::endl;
        server.run();
        std::cout << "Palvar has stopped." << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "palvar serve: " << core::error_message(error) << "\n";
        return 1;
    }
}

int hash_password_command() {
    std::string password;
    if (::isatty(STDIN_FILENO)) std::cerr << "Password (read from standard input): ";
    if (!std::getline(std::cin, password) || password.empty()) {
        std::cerr << "palvar hash-password: no password given\n";
        return 1;
    }
    std::cout << halcor::hash_password(password) << "\n";
    return 0;
}

int samples_command(const std::string& name, const std::string& app_dir, const std::string& level) {
    namespace ws = vwizard::workflow_samples;
    std::vector<const ws::Sample*> chosen;
    if (name.empty() || name == "all") {
        for (const auto& sample : ws::samples()) chosen.push_back(&sample);
    } else if (const auto* sample = ws::find_sample(name)) {
        chosen.push_back(sample);
    } else {
        std::cerr << "palvar samples: no sample named '" << core::visible_text(name) << "'. The samples are:\n";
        for (std::size_t i = 0; i < ws::samples().size(); ++i) {
            std::cerr << "  " << (i + 1) << ". " << ws::samples()[i].name << "\n";
        }
        return 1;
    }
    try {
        halcor::Config::require_app_file(app_dir);
    } catch (const std::exception& error) {
        std::cerr << "palvar samples: " << core::visible_text(core::error_message(error)) << "\n";
        return 1;
    }
    core::SpdLogger logger("palvar", parse_level(level));
    int status = 0;
    for (const auto* sample : chosen) {
        std::cout << "=== " << sample->title << "\n";
        try {
            ws::run_sample(*sample, app_dir, std::cout, std::cout, &logger);
        } catch (const halcor::InputClosed&) {
            std::cout << "(the sample asked for more input than it was given)\n";
            status = 1;
        } catch (const std::exception& error) {
            std::cout << "The sample failed: " << core::visible_text(core::error_message(error)) << "\n";
            status = 1;
        }
        std::cout << "\n";
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"palvar: declarative YAML user interfaces for the terminal and the browser"};
    app.require_subcommand(0, 1);

    std::string app_dir = PALVAR_DEMO_DIR;
    std::string web_dir = PALVAR_WEB_DIR;
    std::string host = "127.0.0.1";
    int port = 8765;
    std::size_t threads = 0;
    // Warnings and above unless asked: a served page writes no log line of its own, so the
    // default server runs as fast as its benchmark; --log-level info shows every request.
    std::string serve_level = "warning";
    CLI::App* serve = app.add_subcommand("serve", "Serve the app to web browsers (HTTP and WebSocket on one port)");
    serve->add_option("APP_DIR", app_dir, "The app folder (app.yaml, UI/)")->capture_default_str();
    serve->add_option("--host", host, "The address to listen on")->capture_default_str();
    serve->add_option("--port", port, "The port to listen on (0: any free port)")->capture_default_str();
    serve->add_option("--web", web_dir, "The browser front end's folder")->capture_default_str();
    serve->add_option("--threads", threads, "Event loops, one thread each (0: one per core the process may use)")
        ->capture_default_str();
    bool allow_trusted_terminal = false;
    serve->add_flag("--allow-trusted-terminal", allow_trusted_terminal,
                    "Let VTERMINAL_MODE=trusted run shell commands for users with the permission vterminal.trusted");
    std::size_t per_address = palvar::host::BridgeServerOptions{}.max_connections_per_address;
    serve->add_option("--max-connections-per-address", per_address, "Open connections one client address may hold")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    add_log_level_option(serve, serve_level);

    std::string file = "ui.main";
    std::string block = "Root";
    std::string level = "warning";
    std::string log_file;
    CLI::App* run = app.add_subcommand("run", "Run a block of a page file in the terminal");
    run->add_option("APP_DIR", app_dir, "The app folder (app.yaml, UI/)")->capture_default_str();
    run->add_option("--file", file, "The page file inside UI/, without .yaml")->capture_default_str();
    run->add_option("--block", block, "The block to start with")->capture_default_str();
    add_log_level_option(run, level);
    run->add_option("--log-file", log_file,
                    "Write the log to this file (appending) at --log-level; the terminal then shows warnings");

    CLI::App* hash =
        app.add_subcommand("hash-password", "Print an Argon2id hash of a password read from standard input");

    std::string sample_name;
    std::string samples_app = PALVAR_DEMO_DIR;
    CLI::App* samples = app.add_subcommand("samples", "Run the workflow engine's worked examples on the demo app");
    samples->add_option("NAME", sample_name, "One sample (name or number 1-8); all when left out");
    samples->add_option("--app", samples_app, "The app folder they run on")->capture_default_str();
    add_log_level_option(samples, level);

    CLI11_PARSE(app, argc, argv);

    if (serve->parsed())
        return serve_command(app_dir, web_dir, host, port, threads, serve_level, allow_trusted_terminal, per_address);
    if (run->parsed()) return run_command(app_dir, file, block, level, log_file);
    if (hash->parsed()) return hash_password_command();
    if (samples->parsed()) return samples_command(sample_name, samples_app, level);

    std::cout << app.help() << "\n"
              << "Try: palvar serve   (the demo app; then open the URL it prints)\n"
              << "  or palvar run     (the demo app in the terminal; answers may be piped in, one per line)\n"
              << "  or palvar run MY_APP_FOLDER   (a folder holding app.yaml and UI/ui.main.yaml)\n";
    return 0;
}
