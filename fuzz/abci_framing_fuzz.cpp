// The ABCI socket stream as CometBFT would send it: varint-length-prefixed protobuf requests,
// read and answered frame by frame the way the socket server does, against a small application.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvex/abci/framing.hpp"
#include "orvex/abci/server.hpp"
#include "orvex/abci/wire.hpp"
#include "support/abci_counter_app.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex::abci;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    testapp::CounterApp app;
    wire::pb::Request req;
    wire::pb::Response resp;
    std::string out;
    // The socket server's default bound on one message.
    const std::uint64_t maxMessage = ServerOptions{}.maxMessageBytes;
    while (!in.empty()) {
        const VarintRead len = readUvarint(in);
        if (len.status != VarintStatus::Ok || len.value > maxMessage)
            break;
        if (in.size() - len.length < len.value)
            break;
        const auto body = static_cast<std::size_t>(len.value);
        if (!req.ParseFromArray(in.data() + len.length, static_cast<int>(body)))
            break;
        in.remove_prefix(len.length + body);
        wire::handle(app, req, resp);
        appendUvarint(out, resp.ByteSizeLong());
        out += resp.SerializeAsString();
        if (resp.has_exception())
            break;
    }
    return 0;
}
