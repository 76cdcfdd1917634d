// tintpick studio: a local page on which to pick the sample point and
// radius on the picture itself, see the module's result as controls change,
// and take the exact tintpick render command (and Python call) away.
//
//   tintpick studio INPUT [OUTPUT] [controls]
//
// `tintpick studio` runs this program (tintpick-studio, beside the module);
// it takes the same input, output, --frames, --module and control flags as
// tintpick render. It serves on 127.0.0.1 alone, at a free port unless
// --port names one, under a random token that every request must carry,
// and prints the address. Ctrl-C ends it: a Render running from the page
// first finishes its frames in flight, as the command does.
//
// Exit codes: 0 ended by Ctrl-C (or SIGTERM, SIGHUP) with nothing cut
// short; 1 the server could not start (the port is taken); 2 a usage
// error; 3 the module did not load or start; the command's own code when a
// Render from the page was stopped part-way (130 for SIGINT).

#include "Access.h"
#include "Browser.h"
#include "Engine.h"
#include "FileRender.h"
#include "Server.h"

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace tintpick::studio;

int
main(int argc, char** argv)
{
    // Signals are taken by one thread with sigwait, so they are blocked in
    // every thread from the start (the server's threads inherit the mask).
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A browser that goes away mid-answer is a failed write, not an end.
    ::signal(SIGPIPE, SIG_IGN);

    CLI::App app {"tintpick studio: pick the sample point and radius on the picture, see the "
                  "module's result, and take the tintpick render command with you.\n"
                  "Serves a page on 127.0.0.1 and prints its address; Ctrl-C ends it."};
    app.name("tintpick studio");
    StartOptions options;
    AddStartOptions(app, options);
    int port = 0;
    app.add_option("--port", port, "The port to listen on, on 127.0.0.1 alone: 1 to 65535 (below 1024 only where this user may bind there), or 0 for a free one")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535).description(""))
        ->default_str("a free one");
    bool noBrowser = false;
    app.add_flag("--no-browser", noBrowser,
                 "Do not open a browser; by default one is opened when $BROWSER names one, or "
                 "xdg-open and a display are there");
    // How `tintpick studio` was typed and where tintpick is, from tintpick.
    app.add_option("--tool-as", options.shownTool)->group("");
    app.add_option("--tool", options.tool)->group("");
    app.footer("Exit codes: 0 ended by Ctrl-C, SIGTERM or SIGHUP; 1 the server could not start; "
               "2 usage error; 3 the module did not load or start; 130, 143 or 129 when a Render "
               "from the page was stopped part-way.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::fprintf(stderr, "tintpick studio: %s\nRun 'tintpick studio --help' for usage.\n",
                     e.what());
        return 2;
    }
    if (options.tool.empty())
        options.tool = ToolBeside(argv[0]);

    try {
        Engine engine(options);
        FileRender fileRender;
        Server server(engine, fileRender, NewToken());
        server.bind(port);

        int exitCode = 0;
        std::atomic<bool> ending {false};
        std::thread waiter;
        std::thread signals([&] {
            int signal = 0, count = 0;
            while (sigwait(&stops, &signal) == 0) {
                if (ending)
                    return;
                if (fileRender.stop(signal)) {
                    std::fprintf(stderr, ++count == 1
                                             ? "\ntintpick studio: stopping: the Render's frames "
                                               "in flight finish first (once more to stop at "
                                               "once)\n"
                                             : "\ntintpick studio: stopping the Render at once\n");
                    if (count == 1)
                        waiter = std::thread([&] {
                            exitCode = fileRender.wait();
                            server.stop();
                        });
                    continue;
                }
                std::fprintf(stderr, "\ntintpick studio: stopped by %s\n", strsignal(signal));
                server.stop();
                return;
            }
        });

        std::string address = server.address();
        std::printf("tintpick studio: serving %s at\n  %s\nOpen it in a browser on this machine; "
                    "Ctrl-C stops the studio.\n",
                    options.input.c_str(), address.c_str());
        std::fflush(stdout);
        BrowserPage browser;
        if (!noBrowser)
            browser.open(address);

        server.run();
        // The signal thread may still wait for a signal of its own.
        ending = true;
        pthread_kill(signals.native_handle(), SIGTERM);
        signals.join();
        if (waiter.joinable())
            waiter.join();
        // A render the stop cut short exits as the command does.
        if (exitCode < 128)
            exitCode = 0;
        return exitCode;
    } catch (const StartError& e) {
        std::fprintf(stderr, "tintpick studio: %s\n", e.what());
        return e.exitCode();
    } catch (const BindError& e) {
        std::fprintf(stderr, "tintpick studio: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tintpick studio: %s\n", e.what());
        return 1;
    }
}
