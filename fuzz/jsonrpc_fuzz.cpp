// JSON-RPC bodies as a client sends them to /rpc, through the transport (request and batch
// decoding, notifications) into every gateway method's parameter readers, against a small chain
// of two blocks. Only the network is left out: eth_sendRawTransaction decodes and stops there.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/rpc/eth_params.hpp"
#include "orvex/rpc/gateway.hpp"
#include "support/test_env.hpp"
#include "support/test_tx.hpp"

namespace {

using namespace orvex;

struct Node {
    ScopedLogCapture quiet;
    app::testing::ScopedEnv env;
    std::unique_ptr<app::OrvexApp> app;
    std::unique_ptr<rpc::Gateway> gateway;
    rpc::RpcDispatcher dispatcher;

    Node()
        : env({{"ORVEX_GENESIS",
                app::testing::writeLondonGenesis(
                    "fuzz-jsonrpc", "\"" + hexData(app::testing::testAddress(1)) +
                                        R"(": {"balance": "1000000000000000000000"}, )"
                                        R"("0xc000000000000000000000000000000000000001": )"
                                        R"({"balance": "0", "code": "0x6002600160016000a200"})")},
               {"ORVEX_PBS_REQUIRED", "false"},
               {"ORVEX_QC_ENFORCE", "false"}}) {
        app = app::OrvexApp::NewOrvexApp();
        gateway = std::make_unique<rpc::Gateway>(rpc::Gateway{*app, nullptr, "", "", {}, nullptr});
        rpc::registerGatewayMethods(dispatcher, *gateway);
        dispatcher.add("eth_sendRawTransaction", [](const rpc::RpcParams& p, rpc::RpcCallContext&) {
            const auto raw = rpc::dataParam(p, 0);
            if (!raw)
                return raw.error();
            const auto tx = core::Transaction::decode(*raw);
            return tx ? rpc::RpcOutcome::null() : rpc::RpcOutcome::error(tx.error());
        });
        finalize(1, {app::testing::signedTx(1, 0, core::TxType::DynamicFee).encode()});
        finalize(2, {});
    }

    void finalize(std::int64_t height, std::vector<Bytes> txs) {
        abci::FinalizeBlockRequest req;
        req.height = height;
        req.txs = std::move(txs);
        req.hash = Bytes(32, static_cast<std::uint8_t>(0xa0 + height));
        req.time.seconds = 1'700'000'000 + height;
        if (!app->FinalizeBlock(req))
            std::abort();
        app->Commit({});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Node* node = new Node();
    rpc::RpcCallContext ctx;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)rpc::serveRpcBody(node->dispatcher, body, ctx);
    node->quiet.clear();  // the log lines of the methods, kept from growing over the run
    return 0;
}
