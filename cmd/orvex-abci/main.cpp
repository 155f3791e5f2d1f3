// orvex-abci: the blockchain application CometBFT drives, with its HTTP front door.

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <boost/json.hpp>

#include "orvex/abci/server.hpp"
#include "orvex/app/app.hpp"
#include "orvex/app/metrics.hpp"
#include "orvex/common/flags.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/http_url.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/common/log.hpp"
#include "orvex/common/settings.hpp"
#include "orvex/core/system_addresses.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/rpc/comet_client.hpp"
#include "orvex/rpc/dispute_callback.hpp"
#include "orvex/rpc/dispute_nonces.hpp"
#include "orvex/rpc/filters.hpp"
#include "orvex/rpc/finality_streams.hpp"
#include "orvex/rpc/gateway.hpp"
#include "orvex/rpc/http_server.hpp"
#include "orvex/rpc/jsonrpc.hpp"
#include "orvex/rpc/settings.hpp"
#include "orvex/rpc/slash_webhook.hpp"
#include "orvex/rpc/sync_watch.hpp"
#include "orvex/rpc/ws_hub.hpp"

namespace {

using namespace orvex;

/// A member usable as an address: a string of at least 40 characters.
std::optional<Address> addressMember(const boost::json::object& obj, std::string_view key) {
    // Absent keys and non-string values yield no address rather than an error.
    const auto* v = obj.if_contains(key);
    if (v == nullptr || !v->is_string())
        return std::nullopt;
    const auto& s = v->get_string();
    // Longer strings, such as a 42-character one with a 0x prefix, are passed to hexToAddress
    // unchanged.
    if (s.size() < 40)
        return std::nullopt;
    return hexToAddress(std::string_view(s.data(), s.size()));
}

// A missing file logs a warning and leaves `system` untouched; unparsable JSON or a non-object
// document returns without any log; otherwise each recognised key is applied on its own.
void loadSystemAddresses(const std::string& path, core::SystemAddresses& system) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The message is put together here from the path, worded as an open error.
        logf("[boot] warning: could not read system-addresses.json: %v",
             "open " + path + ": no such file or directory");
        return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(ss.str(), ec);
    if (ec || !doc.is_object())
        return;
    const auto& obj = doc.get_object();
    // Each entry pairs a JSON key with the SystemAddresses setter to call and the boot line to
    // log, so one loop handles every address key.
    struct Setter {
        const char* key;
        void (core::SystemAddresses::*set)(const Address&);
        const char* line;
    };
    const Setter setters[] = {
        {"EmissionController", &core::SystemAddresses::SetOrvexEmissionController,
         "[boot] NativeMinter EmissionController set: %s"},
        {"ProtocolPaymaster", &core::SystemAddresses::SetOrvexProtocolPaymaster,
         "[boot] ProtocolPaymaster set: %s"},
        {"StableGasRegistry", &core::SystemAddresses::SetOrvexStableGasRegistry,
         "[boot] StableGasRegistry set: %s"},
        {"FXOracle", &core::SystemAddresses::SetOrvexFXOracle, "[boot] FXOracle set: %s"},
        {"StableDirectory", &core::SystemAddresses::SetOrvexStableDirectory,
         "[boot] StableDirectory set: %s"},
    };
    for (const auto& s : setters) {
        // A key that is absent or not usable as an address skips its setter, keeping whatever
        // value `system` already had.
        if (auto a = addressMember(obj, s.key)) {
            (system.*s.set)(*a);
            logf(s.line, crypto::toChecksumHex(*a));
        }
    }
    // When the array is present it replaces the token list outright, even if it is empty; elements
    // that are not strings, or are empty strings, are skipped.
    if (const auto* v = obj.if_contains("SupportedGasTokens"); v != nullptr && v->is_array()) {
        std::vector<Address> tokens;
        for (const auto& el : v->get_array())
            if (el.is_string() && !el.get_string().empty())
                tokens.push_back(
                    hexToAddress(std::string_view(el.get_string().data(), el.get_string().size())));
        // The count is taken before the move, since `tokens` is moved into the setter on the next
        // line.
        const std::size_t n = tokens.size();
        system.SetOrvexSupportedGasTokens(std::move(tokens));
        logf("[boot] SupportedGasTokens set: %d", n);
    }
}

// An empty value, which is what an unset environment variable gives here, is shown as the given
// default text.
std::string orDefault(const std::string& v, const char* def) {
    return v.empty() ? std::string(def) : v;
}

// Reads the environment variables again only for display; chain prints as "unknown" when the app
// has no chain id yet.
void logBootSummary(app::OrvexApp& a, const std::string& nonceFile) {
    const auto chain = a.chainId();
    logf(
        "[boot] orvex-abci chain=%s cometbft=%s genesis=%s daService=%s slashWebhook=%s "
        "rpcIndex=%s dedupe=%s nonceFile=%s",
        chain ? toDecimal(*chain) : std::string("unknown"), getEnv("COMETBFT_RPC"),
        orDefault(getEnv("ORVEX_GENESIS"), "(embedded default)"),
        orDefault(getEnv("ORVEX_DA_SERVICE_URL"), "(local)"),
        orDefault(getEnv("ORVEX_SLASH_WEBHOOK"), "(disabled)"),
        orDefault(getEnv("ORVEX_RPC_INDEX"), "(default:/app/data/rpc-index.json)"),
        orDefault(getEnv("ORVEX_DISPUTE_DEDUPE"), "/app/data/dispute-dedupe.json"), nonceFile);
    const auto qc = a.QCConfig();
    const auto pbs = a.PBSConfig();
    logf(
        "[boot] qc enforce=%v thresholdBps=%d activateAt=%d within=%d | pbs required=%v "
        "activateAt=%d within=%d allowFallback=%v",
        qc.enforce, qc.thresholdBps, qc.activateAt, qc.activateWithin, pbs.required, pbs.activateAt,
        pbs.activateWithin, pbs.allowFallback);
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken by sigwait below; block them before any thread starts.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // Threads created later inherit this mask, so SIGINT and SIGTERM reach only the sigwait at the
    // end of main.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    // Buffers of large requests and answers are mapped on their own and returned to the system
    // when freed; left to itself the allocator raises this threshold after the first such free
    // and keeps every later one in its arenas, so one burst of large answers would stay
    // resident for good.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);

    FlagSet flags("Usage of orvex-abci:\n");
    // Loopback unless the operator opens them: ABCI has no authentication, and the gateway's
    // methods are meant for the node's own clients.
    flags.addString("abci.laddr", "tcp://127.0.0.1:26658", "ABCI listen address");
    flags.addString("abci.transport", "socket", "ABCI transport: socket|grpc");
    flags.addString("genesis", "", "Path to genesis.json (overrides ORVEX_GENESIS)");
    flags.addString("http.addr", "127.0.0.1:8080", "HTTP listen address for health endpoints");
    flags.addBool("ws.finality", false, "Enable websocket push for finalized/invalidated blocks");
    // A returned exit code means parsing ended the program, for help or a bad flag; no code means
    // continue.
    if (auto exitCode = flags.parseCommandLine(argc, argv))
        return *exitCode;

    // The genesis flag is exported with overwrite set, so anything later that reads ORVEX_GENESIS
    // sees the flag over an inherited value.
    if (const std::string& g = flags.getString("genesis"); !g.empty()) {
        if (::setenv("ORVEX_GENESIS", g.c_str(), 1) != 0) {
            logf("failed to set ORVEX_GENESIS: %v", std::string(std::strerror(errno)));
            return 1;
        }
    }
    // Checked before any server starts, so a bad outgoing URL stops the node before it listens
    // anywhere.
    if (auto st = rpc::checkOutgoingUrls(); !st) {
        logf("[boot] cannot call out: %v", st.error());
        return 1;
    }
    core::SystemAddresses system;
    // The system addresses must be filled before the application is created, because NewOrvexApp
    // receives them.
    if (const std::string path = getEnv("ORVEX_SYSTEM_ADDRESSES"); !path.empty())
        loadSystemAddresses(path, system);

    auto application = app::OrvexApp::NewOrvexApp(system);

    const std::string& laddr = flags.getString("abci.laddr");
    const std::string& transportText = flags.getString("abci.transport");
    // Text other than the accepted transports fails here, before any listener is opened.
    auto transport = abci::parseTransport(transportText);
    if (!transport) {
        logf("failed to create ABCI server: %v", transport.error());
        return 1;
    }
    abci::Server abciServer;
    if (auto st = abciServer.start(laddr, *transport, *application); !st) {
        logf("failed to start ABCI server: %v", st.error());
        return 1;
    }
    logf("orvex-abci serving on %s (%s)", abciServer.address(), transportText);

    // Every client connection takes a descriptor: the usual soft limit of 1024 is far too low.
    const std::uint64_t openFiles = rpc::raiseOpenFileLimit();
    // HTTP limits derive from the open-file limit just raised, so the connection cap follows what
    // the process can really hold.
    const rpc::HttpServerOptions httpOptions = rpc::readHttpServerOptions(openFiles);
    logf("[boot] http open-file limit=%d maxConnections=%d", openFiles,
         httpOptions.maxConnections);
    rpc::HttpServer http(httpOptions);
    http.handle("/health", [](rpc::HttpContext& ctx) {
        auto& r = ctx.response();
        r.setHeader("Content-Type", "text/plain");
        r.body = "ok";
    });
    // Handlers capture this raw pointer; `http` is declared after `application`, so it is
    // destroyed first and the pointer stays valid while it runs.
    app::OrvexApp* appPtr = application.get();
    // `system` is captured by value, so this route reports the addresses as loaded at boot.
    http.handle("/debug/emission-controller", [system](rpc::HttpContext& ctx) {
        auto& r = ctx.response();
        r.setHeader("Content-Type", "application/json");
        r.body = "{\"emissionController\":\"" +
                 crypto::toChecksumHex(system.emissionController) + "\"}";
    });

    // The CometBFT client serves /consensus-key and transaction submission.
    const rpc::GatewaySettings gatewaySettings = rpc::readGatewaySettings();
    // Shared because the sync watcher's status callback holds its own reference.
    auto comet = std::make_shared<rpc::CometClient>(gatewaySettings.comet);

    // Until the application has caught up with CometBFT's stored blocks (the replay after a
    // restart), its answers are old: /healthz says so with 503 and eth_syncing reports progress.
    auto sync = std::make_shared<rpc::SyncWatch>(
        [comet, statusUrl = gatewaySettings.cometBase + "/status"]()
            -> std::optional<rpc::CometSyncInfo> {
            // A failed status call gives no sync info rather than an error.
            auto status =
                rpc::callCometBFT(*comet, rpc::CancelToken{}, "GET", statusUrl, std::nullopt);
            if (!status)
                return std::nullopt;
            return rpc::parseCometSyncInfo(*status);
        },
        [appPtr] { return appPtr->Height(); });
    sync->start();
    http.handle("/healthz", [appPtr, sync](rpc::HttpContext& ctx) {
        auto [height, hash] = appPtr->Status();
        const rpc::SyncWatch::View v = sync->view();
        JsonWriter w;
        w.beginObject().key("status").string(v.syncing ? "syncing" : "ok");
        w.key("height").int64(height).key("appHash").string(toHex(hash));
        if (v.syncing)
            w.key("highestBlock").int64(v.highestBlock);
        w.endObject();
        auto& r = ctx.response();
        // While syncing the body still carries height and hash, but the 503 tells load balancers
        // not to send traffic yet.
        r.status = v.syncing ? 503 : 200;
        r.setHeader("Content-Type", "application/json");
        r.body = w.take();
    });

    std::shared_ptr<rpc::FinalityStreams> finality;
    // Without the flag no finality routes exist and publishFinality stays unset, so drained
    // dispute verdicts go nowhere extra.
    if (flags.getBool("ws.finality")) {
        rpc::FinalityOptions fo;
        fo.maxConnections = gatewaySettings.ws.maxConnections;
        fo.maxMessageBytes = gatewaySettings.ws.maxMessageBytes;
        fo.writeTimeout = gatewaySettings.ws.writeTimeout;
        finality = std::make_shared<rpc::FinalityStreams>(fo);
        finality->addRoutes(http);
    }
    rpc::Gateway gateway{*application, comet, gatewaySettings.cometBase,
                         gatewaySettings.disputeToken, gatewaySettings.options, sync};

    gateway.adminToken = gatewaySettings.dispute.adminToken;
    if (finality) {
        // Verdicts drained by orvex_getDisputeEvents go out on the finality streams too.
        gateway.publishFinality = [finality](std::vector<app::DisputeEvent> events,
                                             std::int64_t sampleN) {
            // Each dispute event is converted one to one, so `out` is sized to `events` up front.
            std::vector<rpc::FinalityEvent> out;
            out.reserve(events.size());
            for (const auto& e : events)
                out.push_back(rpc::finalityEventOf(e));
            finality->publishFinalityEvents(out, sampleN);
        };
    }

    const rpc::DisputeSettings& disputes = gatewaySettings.dispute;
    logf("[dispute] nonce file=%s ttlSec=%d", disputes.nonceFile, disputes.nonceTtlSec);
    auto nonces = std::make_shared<rpc::DisputeNonces>(disputes.nonceFile, disputes.nonceTtlSec);
    // load() returns the number of cached nonce entries it read from the file, and that count is
    // logged.
    logf("[dispute] nonce cache entries=%d", nonces->load());

    logBootSummary(*application, disputes.nonceFile);

    // The callback handler shares the nonce cache loaded above, along with the dispute token and
    // signer.
    http.handle("/dispute/callback",
                rpc::makeDisputeCallbackHandler(
                    *application, rpc::DisputeAuth{disputes.token, disputes.signer}, nonces),
                rpc::disputeCallbackRouteOptions());

    // Slashes are reported from the start, whether or not anyone uses /rpc: a node that only
    // receives verdicts through the callback must still deliver them.
    std::unique_ptr<rpc::SlashWebhook> webhook;
    // An empty webhook setting means no webhook; a URL that does not parse is logged and the
    // webhook stays off, while the node carries on.
    if (!disputes.webhook.empty()) {
        if (auto target = parseHttpUrl(disputes.webhook); !target) {
            logf("[dispute] slash webhook disabled: %v", target.error());
        } else {
            rpc::SlashWebhookSettings ws;
            ws.url = disputes.webhook;
            ws.token = disputes.webhookToken;
            ws.interval = std::chrono::seconds(disputes.webhookIntervalSec);
            ws.timeout = std::chrono::milliseconds(disputes.webhookTimeoutMs);
            webhook = std::make_unique<rpc::SlashWebhook>(*application, std::move(ws),
                                                          std::move(*target));
            webhook->start();
        }
    }

    // Gateway, filter and subscription methods are registered on one shared dispatcher, which the
    // /rpc routes here and the /ws hub below both use.
    auto dispatcher = std::make_shared<rpc::RpcDispatcher>();
    rpc::registerGatewayMethods(*dispatcher, gateway);
    rpc::FilterRegistry filters(*application, gatewaySettings.filters);
    rpc::registerFilterMethods(*dispatcher, filters);
    rpc::registerSubscriptionMethods(*dispatcher);
    rpc::RpcHandlerOptions rpcOptions;
    rpcOptions.limits = gatewaySettings.limits;
    rpc::addGatewayRoutes(http, dispatcher, gateway, rpcOptions);

    // /ws answers every method as /rpc does, and pushes new heads and logs.
    rpc::WsHub wsHub(*application, dispatcher, gatewaySettings.limits, gatewaySettings.ws);
    // Routes are added before start(), the same order the finality streams follow above.
    wsHub.addRoutes(http);
    wsHub.start();

    prometheus::Registry& registry = application->MetricsRegistry();
    // The registry is captured by reference; it belongs to the application, which outlives the
    // HTTP server.
    http.handle("/metrics", [&registry](rpc::HttpContext& ctx) {
        auto& r = ctx.response();
        r.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        r.body = app::serializeMetrics(registry);
    });

    (void)rpc::runHTTPServer(http, flags.getString("http.addr"));

    int sig = 0;
    // Blocks here until SIGINT or SIGTERM arrives; the servers keep working on their own threads
    // meanwhile.
    sigwait(&sigs, &sig);
    // Upgraded connections are not the HTTP server's to wait for: close them first.
    wsHub.stop();
    if (finality)
        finality->stop();
    // Waits at most five seconds for HTTP requests in flight to finish.
    http.shutdown(std::chrono::seconds(5));
    if (webhook)
        webhook->stop();
    // The ABCI server stops last, so CometBFT can keep driving the application until the front
    // door has closed.
    abciServer.stop();
    return 0;
}
