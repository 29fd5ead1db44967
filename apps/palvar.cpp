// palvar: the one command-line program of the project.
#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
    CLI::App app{"palvar: declarative YAML user interfaces for the terminal and the browser"};
    app.require_subcommand(0, 1);
    CLI11_PARSE(app, argc, argv);

    if (app.get_subcommands().empty()) {
        std::cout << app.help() << "\n"
                  << "Built so far: the core runtime and the workflow step machinery (library and tests).\n"
                  << "Commands to run a page in the terminal or serve it to a browser come next.\n";
    }
    return 0;
}
