// Test program: serves CounterApp over ABCI until SIGINT or SIGTERM, for the end-to-end run
// against the real CometBFT.
//   abci_echo_app <address> [socket|grpc]

#include <csignal>
#include <cstdio>

#include "orvex/abci/server.hpp"
#include "support/abci_counter_app.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <address> [socket|grpc]\n", argv[0]);
        return 2;
    }
    auto transport = orvex::abci::parseTransport(argc == 3 ? argv[2] : "socket");
    if (!transport) {
        std::fprintf(stderr, "%s\n", transport.error().message.c_str());
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before any server thread exists, so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    orvex::abci::testapp::CounterApp app;
    orvex::abci::Server server;
    if (auto st = server.start(argv[1], *transport, app); !st) {
        std::fprintf(stderr, "start: %s\n", st.error().message.c_str());
        return 1;
    }
    std::fprintf(stderr, "serving on %s (%s)\n", server.address().c_str(),
                 std::string(orvex::abci::transportName(*transport)).c_str());
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
