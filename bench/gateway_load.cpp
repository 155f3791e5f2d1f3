// Load test of the JSON-RPC gateway as orvex-abci serves it: a chain of a few thousand blocks is
// built in process (OrvexApp driven block by block, every third block carrying ERC-20 transfers
// that emit logs), the gateway methods are served by the real HTTP server on 127.0.0.1, and a
// Boost.Asio client in the same process keeps 64 keep-alive connections busy (closed loop: each
// connection sends its next request when the previous answer is in) for a fixed time per method.
// Prints requests per second, p50/p99 latency and the process CPU time spent (server and client
// share the machine's cores, so req per CPU second is the figure that survives a loaded machine).
//
//   orvex_gateway_load [seconds per method (default 5)] [blocks (default 3000)] [name filter]
//
// The name filter runs only the cases whose name contains it (e.g. "eth_call", "getLogs").

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/crypto/secp256k1.hpp"
#include "orvex/rpc/gateway.hpp"

namespace {

using namespace orvex;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The same chain id, 1337, is also written literally into the genesis JSON, and every transaction
// is signed for it through core::Signer::london.
constexpr std::uint64_t kChainId = 1337;
// Each sender has its own key from senderKey and its own nonce counter in build. Keeping this far
// below 255 keeps the key byte i + 1 distinct for every sender.
constexpr int kSenders = 64;
// Recipient indices run from 0 to 199, and recipient() writes each index into two address bytes.
constexpr int kRecipients = 200;
constexpr int kTransfersPerTokenBlock = 4;
constexpr int kConnections = 64;
// This sets the block range of both eth_getLogs cases. main also uses it to raise the block count
// to at least kLogBlocks + 3.
constexpr int kLogBlocks = 1000;

/// Runtime code of test/e2e/client/Token.sol (solc 0.8.39, evmVersion london, optimizer 200
/// runs): totalSupply at slot 0, balanceOf at slot 1, allowance at slot 2.
const char* kTokenRuntimeHex =
    "608060405234801561001057600080fd5b50600436106100935760003560e01c8063313ce56711610066578063313ce56714"
    "61012a57806370a082311461014457806395d89b4114610164578063a9059cbb14610186578063dd62ed3e14610199576000"
    "80fd5b806306fdde0314610098578063095ea7b3146100dd57806318160ddd1461010057806323b872dd14610117575b6000"
    "80fd5b6100c76040518060400160405280601081526020016f27b93b32bc102a32b9ba102a37b5b2b760811b81525081565b"
    "6040516100d491906103e2565b60405180910390f35b6100f06100eb36600461044c565b6101c4565b604051901515815260"
    "20016100d4565b61010960005481565b6040519081526020016100d4565b6100f0610125366004610476565b610231565b61"
    "0132601281565b60405160ff90911681526020016100d4565b6101096101523660046104b3565b6001602052600090815260"
    "4090205481565b6100c76040518060400160405280600381526020016213d51560ea1b81525081565b6100f0610194366004"
    "61044c565b6102ee565b6101096101a73660046104d5565b6002602090815260009283526040808420909152908252902054"
    "81565b3360008181526002602090815260408083206001600160a01b038716808552925280832085905551919290917f8c5b"
    "e1e5ebec7d5bd14f71427d1e84f3dd0314c0f7b2291e5b200ac8c7c3b9259061021f9086815260200190565b604051809103"
    "90a35060015b92915050565b6001600160a01b03831660009081526002602090815260408083203384529091528120548281"
    "10156102aa5760405162461bcd60e51b815260206004820152601d60248201527f546f6b656e3a20696e7375666669636965"
    "6e7420616c6c6f77616e636500000060448201526064015b60405180910390fd5b6102b4838261051e565b6001600160a01b"
    "03861660009081526002602090815260408083203384529091529020556102e3858585610304565b50600194935050505056"
    "5b60006102fb338484610304565b50600192915050565b6001600160a01b0383166000908152600160205260409020548181"
    "10156103485760405163cf47918160e01b815260048101829052602481018390526044016102a1565b610352828261051e56"
    "5b6001600160a01b038086166000908152600160205260408082209390935590851681529081208054849290610388908490"
    "610531565b92505081905550826001600160a01b0316846001600160a01b03167fddf252ad1be2c89b69c2b068fc378daa95"
    "2ba7f163c4a11628f55a4df523b3ef846040516103d491815260200190565b60405180910390a350505050565b6020815260"
    "00825180602084015260005b8181101561041057602081860181015160408684010152016103f3565b506000604082850101"
    "526040601f19601f83011684010191505092915050565b80356001600160a01b038116811461044757600080fd5b91905056"
    "5b6000806040838503121561045f57600080fd5b61046883610430565b946020939093013593505050565b60008060006060"
    "848603121561048b57600080fd5b61049484610430565b92506104a260208501610430565b92959294505050604091909101"
    "3590565b6000602082840312156104c557600080fd5b6104ce82610430565b9392505050565b600080604083850312156104"
    "e857600080fd5b6104f183610430565b91506104ff60208401610430565b90509250929050565b634e487b7160e01b600052"
    "601160045260246000fd5b8181038181111561022b5761022b610508565b8082018082111561022b5761022b61050856fea2"
    "64697066735822122048b37c91c98119b69a5e9251b56e566fbe9fca0a090e606bdc166611a9876c2b64736f6c6343000827"
    "0033";

// A fixed contract address with only the first and last bytes set. The rest are left as a
// default-constructed Address holds them.
Address tokenAddr() {
    Address a;
    a[0] = 0x70;
    a[19] = 0x4e;
    return a;
}

// The last byte is i + 1, so sender 0 gets 0x01 and sender 63 gets 0x40. This gives 64 different
// secret keys that share the 0x5e first byte.
Hash senderKey(int i) {
    Hash h;
    h[0] = 0x5e;
    h[31] = static_cast<std::uint8_t>(i + 1);
    return h;
}

// The index is stored big-endian in the last two bytes. For example, i = 199 gives bytes 18 and 19
// equal to 0x00 and 0xc7, so any index below 65536 stays distinct.
Address recipient(int i) {
    Address a;
    a[0] = 0xee;
    a[18] = static_cast<std::uint8_t>(i >> 8);
    a[19] = static_cast<std::uint8_t>(i);
    return a;
}

// Strips the "0x" that hexData puts in front and left-pads to 64 hex digits, one ABI word. A
// 20-byte address (40 digits) gets 24 zeros, and Bytes{5} becomes 62 zeros then "05". The input
// must be at most 32 bytes.
std::string word(BytesView b) {
    std::string hex = hexData(b).substr(2);
    return std::string(64 - hex.size(), '0') + hex;
}

/// keccak256(holder . 1): the balanceOf slot of `holder`.
Hash balanceSlot(const Address& holder) {
    // The holder address fills bytes 12 to 31, making the first word the address left-padded to 32
    // bytes. The second word is the slot number 1 in big-endian, so only byte 63 is set.
    Bytes key(64, 0);
    std::copy(holder.bytes.begin(), holder.bytes.end(), key.begin() + 12);
    key[63] = 1;
    return crypto::keccak256(key);
}

// Sums user and system time of the whole process. This includes the server threads and the client
// thread, since they share one process.
double cpuSeconds() {
    // The seconds and microseconds parts are added separately and only then combined. For example,
    // 2 s + 900000 µs and 1 s + 300000 µs give 3 + 1.2 = 4.2.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the first three whitespace-separated fields of the Linux load average file, the 1, 5 and
// 15 minute averages. If the file can't be read, the result is just " ".
std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

/// The chain: genesis, settings, the application and every block built.
struct Fixture {
    // The directory name includes the process id, so runs started at the same time write their
    // genesis and index files to separate places.
    std::filesystem::path dir;
    std::unique_ptr<app::OrvexApp> app;
    std::vector<Address> senders;
    // Filled in build order, so index k is the k-th transfer. main takes an evenly spaced subset
    // of these for the receipt requests.
    std::vector<Hash> tokenTxs;  // every ERC-20 transfer, in order
    std::int64_t height = 0;

    explicit Fixture(int blocks) {
        dir = std::filesystem::temp_directory_path() /
              ("orvex_gateway_load_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::string alloc, storage;
        // Each sender gets a native balance in alloc and a token balance. The token balance is a
        // storage entry at the sender's balanceSlot, so the token contract sees a funded holder
        // without any minting transaction.
        for (int i = 0; i < kSenders; ++i) {
            senders.push_back(crypto::secretKeyToAddress(senderKey(i)).value());
            alloc += "\"" + hexData(senders.back().view()) +
                     R"(": {"balance": "0x56bc75e2d63100000"},)";
            // Each storage entry starts with a comma, so the entries can be appended straight
            // after the slot-0 entry of the token.
            storage += R"(,"0x)" + word(balanceSlot(senders.back()).view()) +
                       R"(": "0x00000000000000000000000000000000000000000000d3c21bcecceda1000000")";
        }
        // The token account is appended last and without a trailing comma. Every sender entry ends
        // in a comma, so the alloc object stays valid JSON.
        alloc += "\"" + hexData(tokenAddr().view()) + R"(": {"balance": "0x0", "code": "0x)" +
                 kTokenRuntimeHex +
                 R"(", "storage": {"0x0000000000000000000000000000000000000000000000000000000000000000": "0x000000000000000000000000000000000000000000034f086f3b33b684000000")" +
                 storage + "}}";
        const std::string json =
            R"({"config": {"chainId": 1337, "homesteadBlock": 0, "eip150Block": 0,
            "eip155Block": 0, "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0,
            "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0},
            "gasLimit": "0x1c9c380", "difficulty": "0x0", "baseFeePerGas": 1000000000,
            "alloc": {)" +
            alloc + "}}";
        const std::string genesis = (dir / "genesis.json").string();
        std::ofstream(genesis) << json;
        {
            exec::ExecConfig config;
            config.GenesisPath = genesis;
            // An EmbeddedExec is built from the genesis only to check that it loads, and it exits
            // with the message if it doesn't. The braces destroy it before the application is
            // created.
            if (auto e = exec::EmbeddedExec::NewEmbeddedExec(config); !e) {
                std::fprintf(stderr, "genesis: %s\n", e.error().message.c_str());
                std::exit(1);
            }
        }

        ::setenv("ORVEX_GENESIS", genesis.c_str(), 1);
        ::setenv("ORVEX_PBS_REQUIRED", "false", 1);
        ::setenv("ORVEX_QC_ENFORCE", "false", 1);
        ::setenv("ORVEX_RPC_ARCHIVAL", "true", 1);
        ::setenv("ORVEX_RPC_SNAPSHOT_EVERY", "100000000", 1);
        ::setenv("ORVEX_RPC_INDEX", (dir / "rpc-index.json").c_str(), 1);
        ::setenv("ORVEX_DISPUTE_DEDUPE", (dir / "dispute-dedupe.json").c_str(), 1);
        ::setenv("ORVEX_DISPUTE_NONCES", (dir / "dispute-nonces.json").c_str(), 1);
        ::unsetenv("ORVEX_DA_SERVICE_URL");
        // The environment variables above are set before the application is created.
        app = app::OrvexApp::NewOrvexApp();
        build(blocks);
    }
    ~Fixture() {
        // The application is destroyed first, so the directory it was pointed at through the
        // environment is removed only once nothing is using it.
        app.reset();
        std::filesystem::remove_all(dir);
    }

    /// Blocks 3k carry four ERC-20 transfers, 3k+1 one native transfer, 3k+2 nothing.
    void build(int blocks) {
        // The signer, each nonce and the fee caps use the same chain id. Nonces are counted per
        // sender, so each sender's transactions are numbered 0, 1, 2 … in the order they are put
        // into blocks.
        const core::Signer signer = core::Signer::london(uint256{kChainId});
        std::vector<std::uint64_t> nonces(kSenders, 0);
        int next = 0;
        auto sign = [&](bool token, int n) {
            // Senders are taken round-robin over both kinds of transaction, because `next`
            // advances on every call whatever kind is signed.
            const int s = next++ % kSenders;
            core::TxData d;
            d.type = core::TxType::DynamicFee;
            d.chainId = uint256{kChainId};
            d.nonce = nonces[static_cast<std::size_t>(s)]++;
            d.gasTipCap = uint256{1'000'000'000};
            d.gasFeeCap = uint256{10'000'000'000};
            if (token) {
                d.gas = 100000;
                d.to = tokenAddr();
                // The call data is the 4-byte selector followed by two ABI words: the recipient n
                // mod 200, and an amount of 1 + n mod 200, which is always between 1 and 200.
                d.data = fromHex("a9059cbb" + word(recipient(n % kRecipients).view()) +
                                 word(Bytes{static_cast<std::uint8_t>(1 + n % 200)}))
                             .value();
            } else {
                d.gas = 21000;
                d.to = recipient(n % kRecipients);
                d.value = uint256{7};
            }
            return core::signTransaction(d, signer, senderKey(s)).value();
        };
        int tokenTransfers = 0;
        // With the default 3000 blocks, blocks 3, 6 … 3000 carry 4 transfers each, 4000 in all,
        // and 1000 blocks carry one native transfer.
        for (int b = 1; b <= blocks; ++b) {
            abci::FinalizeBlockRequest req;
            req.height = b;
            req.time.seconds = 1'700'000'000 + b;
            // The block hash is keccak256 of the height as 8 little-endian bytes, so every height
            // gets a different hash. The block time advances one second per block.
            Bytes hb(8);
            for (int i = 0; i < 8; ++i)
                hb[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b >> (8 * i));
            req.hash = crypto::keccak256(hb).toBytes();
            if (b % 3 == 0) {
                for (int t = 0; t < kTransfersPerTokenBlock; ++t) {
                    auto tx = sign(true, tokenTransfers++);
                    tokenTxs.push_back(tx.hash());
                    req.txs.push_back(tx.encode());
                }
            } else if (b % 3 == 1) {
                req.txs.push_back(sign(false, b).encode());
            }
            auto r = app->FinalizeBlock(req);
            if (!r) {
                std::fprintf(stderr, "block %d: %s\n", b, r.error().message.c_str());
                std::exit(1);
            }
            // Any transaction with a nonzero code ends the run. This way, every recorded transfer
            // hash has a receipt and a log to query later.
            for (const auto& t : r->txResults)
                if (t.code != 0) {
                    std::fprintf(stderr, "block %d: tx failed: %s %s\n", b, t.log.c_str(),
                                 t.info.c_str());
                    std::exit(1);
                }
            // Each block is committed before the next FinalizeBlock.
            app->Commit({});
        }
        height = blocks;
        // The fixture is only worth measuring when the blocks really executed.
        auto st = app->openState();
        // A zero balance for sender 0 after the build counts as state that was never written,
        // because genesis gave that sender a nonzero balance.
        if (!st || (*st)->getBalance(senders[0]).isZero()) {
            std::fprintf(stderr, "the built chain has no state: %s\n",
                         st ? "sender balance 0" : st.error().message.c_str());
            std::exit(1);
        }
    }
};

// There is no Connection header, so HTTP/1.1 keeps the connection open. This lets one socket carry
// the whole run of requests.
std::string httpPost(const std::string& body) {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

/// Bytes of the first complete answer in `buf` and where its body starts; 0 when incomplete.
std::size_t completeAnswer(std::string_view buf, std::size_t& bodyAt) {
    // Without the blank line that ends the header, nothing is complete yet.
    const auto headEnd = buf.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return 0;
    const auto head = buf.substr(0, headEnd);
    std::size_t len = 0;
    for (std::size_t at = 0; at < head.size();) {
        const auto eol = head.find("\r\n", at);
        const auto line = head.substr(at, eol == std::string_view::npos ? head.npos : eol - at);
        // Only these two spellings of the header are recognised. The size check makes sure there
        // are characters after the colon, and strtoull skips the space before the number.
        if (line.size() > 15 && (line[0] == 'C' || line[0] == 'c') &&
            (line.starts_with("Content-Length:") || line.starts_with("content-length:")))
            len = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
        if (eol == std::string_view::npos)
            break;
        at = eol + 2;
    }
    // For example, if the header ends at index 100 and Content-Length is 50, the body starts at
    // 104. The answer counts as complete once the buffer holds 154 bytes, and 154 is returned.
    // Without a Content-Length, the answer ends with the header.
    bodyAt = headEnd + 4;
    return buf.size() >= bodyAt + len ? bodyAt + len : 0;
}

bool answerOk(std::string_view answer, std::size_t bodyAt) {
    // The check is byte-exact. The body must start with jsonrpc then result, in that order and
    // without spaces, so an answer carrying "error" counts as a failure.
    return answer.starts_with("HTTP/1.1 200") &&
           answer.substr(bodyAt).starts_with(R"({"jsonrpc":"2.0","result":)");
}

// A single LoadResult is shared by every connection of one run.
struct LoadResult {
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;
    std::uint64_t bytes = 0;
    std::string firstError;
    // Holds one entry per answered request, in nanoseconds, capped at 0xffffffff, so any latency
    // above that cap is recorded as the cap.
    std::vector<std::uint32_t> latencyNs;
};

/// One closed-loop connection: write a request, read its answer, repeat until the deadline.
class LoadConn : public std::enable_shared_from_this<LoadConn> {
  public:
    LoadConn(asio::io_context& io, const std::vector<std::string>& requests, std::size_t first,
             Clock::time_point deadline, LoadResult& out)
        : sock_(io), requests_(requests), next_(first), deadline_(deadline), out_(out) {
        buf_.reserve(1 << 16);
    }
    void start(const tcp::endpoint& ep) {
        // The connect is synchronous. Only the writes and reads after it are queued on the
        // io_context.
        sock_.connect(ep);
        // Disabling Nagle's algorithm sends each small request at once instead of holding it back
        // for more data.
        sock_.set_option(tcp::no_delay(true));
        send();
    }

  private:
    void send() {
        // The buffer refers to a string owned by requests_, which must stay unchanged until
        // io.run() returns. sentAt_ is taken before the write, so the measured latency includes
        // the write.
        const std::string& req = requests_[next_++ % requests_.size()];
        sentAt_ = Clock::now();
        asio::async_write(sock_, asio::buffer(req),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec)
                                  return self->fail(ec);
                              self->read();
                          });
    }
    void read() {
        const std::size_t have = buf_.size();
        // The buffer is grown by chunk_ and read into its tail. The handler then trims it to the
        // bytes actually received, before looking at the error, so buf_ never holds unfilled
        // bytes.
        buf_.resize(have + chunk_);
        sock_.async_read_some(
            asio::buffer(buf_.data() + have, chunk_),
            [self = shared_from_this(), have](boost::system::error_code ec, std::size_t n) {
                self->buf_.resize(have + n);
                if (ec)
                    return self->fail(ec);
                self->onData();
            });
    }
    void onData() {
        std::size_t bodyAt = 0;
        const std::size_t total = completeAnswer(buf_, bodyAt);
        if (total == 0) {
            // The read size doubles while an answer is incomplete: 16 KiB, 32 KiB and so on up to
            // 1 MiB. This lets large getLogs answers arrive in fewer reads. It is never reduced
            // again.
            chunk_ = std::min<std::size_t>(chunk_ * 2, 1 << 20);
            return read();
        }
        const auto now = Clock::now();
        out_.latencyNs.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - sentAt_).count(),
            0xffffffff)));
        ++out_.requests;
        // Only body bytes are counted, which gives the "answer B" column in main.
        out_.bytes += total - bodyAt;
        if (!answerOk(buf_, bodyAt)) {
            // Only the first failure is kept: its status line plus at most 300 body bytes.
            if (out_.errors++ == 0)
                out_.firstError = buf_.substr(0, buf_.find("\r\n")) + " " +
                                  buf_.substr(bodyAt, std::min<std::size_t>(total - bodyAt, 300));
        }
        // Only this answer's bytes are erased, and anything received after it stays for the next
        // parse.
        buf_.erase(0, total);
        // A request answered after the deadline is still counted. Once every socket is closed and
        // no operation is pending, io.run() returns.
        if (now < deadline_)
            send();
        else
            sock_.close();
    }
    // Nothing new is queued after a failure, so that connection stops while the others carry on.
    void fail(boost::system::error_code ec) {
        if (out_.errors++ == 0)
            out_.firstError = "connection: " + ec.message();
    }

    tcp::socket sock_;
    // This is a reference into main's request vector, which outlives the run.
    const std::vector<std::string>& requests_;
    std::size_t next_;
    Clock::time_point deadline_;
    // All connections write here without locking. Every handler runs on the single thread that
    // calls io.run().
    LoadResult& out_;
    std::string buf_;
    std::size_t chunk_ = 16 * 1024;
    Clock::time_point sentAt_;
};

LoadResult runLoad(std::uint16_t port, const std::vector<std::string>& requests,
                   std::chrono::milliseconds duration) {
    LoadResult res;
    // Reserves room for about 4 million latencies up front, so the vector doesn't reallocate
    // during the timed run.
    res.latencyNs.reserve(1 << 22);
    asio::io_context io(1);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    const auto deadline = Clock::now() + duration;
    // All connections share one deadline and one io_context. io(1) tells Asio that one thread runs
    // it.
    for (std::size_t i = 0; i < kConnections; ++i)
        std::make_shared<LoadConn>(io, requests, i, deadline, res)->start(ep);
    io.run();
    return res;
}

/// One request on a fresh connection, for the sample answer printed before each run.
std::string sampleAnswer(std::uint16_t port, const std::string& request) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(request));
    std::string buf;
    std::size_t bodyAt = 0;
    char chunk[65536];
    // Reads until a full answer is in or the read fails. If the header never ends, bodyAt stays 0
    // and everything received is returned.
    while (completeAnswer(buf, bodyAt) == 0) {
        boost::system::error_code ec;
        const std::size_t n = s.read_some(asio::buffer(chunk), ec);
        buf.append(chunk, n);
        if (ec)
            break;
    }
    return buf.substr(bodyAt);
}

std::string rpcBody(std::string_view method, std::string_view params) {
    // The id is always 1, and params is pasted in as raw text, so it must already be a JSON array.
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + std::string(method) +
           R"(","params":)" + std::string(params) + "}";
}

std::string quantity(std::uint64_t v) {
    char b[24];
    // The number is written as a JSON-RPC quantity, with no leading zeros, so 0 gives "0x0" and
    // 3000 gives "0xbb8". 24 bytes hold "0x", 16 digits and the terminator.
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // The minimum of kLogBlocks + 3 = 1003 blocks puts the getLogs range at blocks 4 to 1003 at
    // the smallest.
    const int blocks = argc > 2 ? std::max(kLogBlocks + 3, std::atoi(argv[2])) : 3000;
    // An empty filter is found in every name, so it runs all cases.
    const std::string only = argc > 3 ? argv[3] : "";
    // The application logs per block; ORVEX_GATEWAY_LOAD_LOG=1 keeps its lines.
    if (std::getenv("ORVEX_GATEWAY_LOAD_LOG") == nullptr)
        setLogSink([](std::string_view) {});

    std::printf("load average at start: %s\n", loadAverage().c_str());
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    Fixture fx(blocks);
    std::printf("chain: %d blocks, %zu ERC-20 transfers, built in %.1f s (%.1f s CPU)\n", blocks,
                fx.tokenTxs.size(),
                std::chrono::duration<double>(Clock::now() - t0).count(), cpuSeconds() - c0);

    rpc::Gateway gateway{*fx.app, nullptr, "", "", {}, nullptr};
    auto dispatcher = std::make_shared<rpc::RpcDispatcher>();
    rpc::registerGatewayMethods(*dispatcher, gateway);
    // orvex-abci serves with the default options; ORVEX_GATEWAY_LOAD_BLOCKING_THREADS tries
    // another size of the pool that runs the blocking methods (eth_call, receipts, logs).
    rpc::HttpServerOptions serverOptions;
    if (const char* n = std::getenv("ORVEX_GATEWAY_LOAD_BLOCKING_THREADS"); n && std::atoi(n) > 0)
        serverOptions.blockingThreads = static_cast<unsigned>(std::atoi(n));
    rpc::HttpServer server(serverOptions);
    rpc::addGatewayRoutes(server, dispatcher, gateway);
    // Port 0 lets the system choose a free port, which is read back through server.port().
    if (auto st = server.start("127.0.0.1:0"); !st) {
        std::fprintf(stderr, "http server: %s\n", st.error().message.c_str());
        return 1;
    }
    const std::uint16_t port = server.port();

    // Each method gets a set of requests that the connections take in turn.
    const std::string token = hexData(tokenAddr().view());
    const std::string transferTopic =
        "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef";
    struct Case {
        std::string name;
        std::vector<std::string> bodies;
    };
    std::vector<Case> cases;
    cases.push_back({"eth_blockNumber", {rpcBody("eth_blockNumber", "[]")}});
    // There is one balance body and one eth_call body per sender, 64 each. The call data is the
    // selector plus the sender as one ABI word.
    Case balance{"eth_getBalance", {}}, call{"eth_call balanceOf", {}}, receipt{"eth_getTransactionReceipt", {}};
    for (const auto& s : fx.senders) {
        balance.bodies.push_back(rpcBody("eth_getBalance", R"([")" + hexData(s.view()) + R"(","latest"])"));
        call.bodies.push_back(rpcBody("eth_call", R"([{"to":")" + token + R"(","data":"0x70a08231)" +
                                                      word(s.view()) + R"("},"latest"])"));
    }
    // The stride is the transfer count divided by 256, at least 1. For 4000 transfers it is 15,
    // giving indices 0, 15 … 3990, which is 267 receipts spread over the whole chain.
    for (std::size_t i = 0; i < fx.tokenTxs.size(); i += std::max<std::size_t>(1, fx.tokenTxs.size() / 256))
        receipt.bodies.push_back(rpcBody("eth_getTransactionReceipt", R"([")" + hexData(fx.tokenTxs[i].view()) + R"("])"));
    cases.push_back(balance);
    cases.push_back(call);
    cases.push_back(receipt);
    // For 3000 blocks the range is 0x7d1 to 0xbb8, blocks 2001 to 3000. These hold 334 token
    // blocks and 1336 transfers, numbered 2664 to 3999.
    const std::string range = R"("fromBlock":")" + quantity(static_cast<std::uint64_t>(fx.height - kLogBlocks + 1)) +
                              R"(","toBlock":")" + quantity(static_cast<std::uint64_t>(fx.height)) + R"(")";
    // The null matches any sender topic, and the third topic matches recipient 7. In the
    // 3000-block example, transfers 2807, 3007 … 3807 match, which is 6 logs out of 1336.
    cases.push_back({"eth_getLogs 1000 blocks, one recipient",
                     {rpcBody("eth_getLogs", R"([{)" + range + R"(,"address":")" + token +
                                                 R"(","topics":[")" + transferTopic + R"(",null,"0x)" +
                                                 word(recipient(7).view()) + R"("]}])")}});
    cases.push_back({"eth_getLogs 1000 blocks, every Transfer",
                     {rpcBody("eth_getLogs", R"([{)" + range + R"(,"address":")" + token +
                                                 R"(","topics":[")" + transferTopic + R"("]}])")}});

    std::printf("%d connections, %d s per method, server: %u I/O threads, %u blocking threads\n\n",
                kConnections, seconds, serverOptions.ioThreads, serverOptions.blockingThreads);
    std::printf("%-40s %10s %9s %9s %8s %8s %11s %9s\n", "method", "req/s", "p50 ms", "p99 ms",
                "errors", "CPU s", "req/CPU-s", "answer B");
    int failures = 0;
    for (const auto& c : cases) {
        if (c.name.find(only) == std::string::npos)
            continue;
        std::vector<std::string> requests;
        for (const auto& b : c.bodies)
            requests.push_back(httpPost(b));
        // The sample request is sent before the clocks start, so it isn't part of the measured
        // figures.
        const std::string sample = sampleAnswer(port, requests.front());
        const auto w0 = Clock::now();
        // CPU time is taken over the whole process, so it counts the server's threads as well as
        // the client thread.
        const double cpu0 = cpuSeconds();
        LoadResult r = runLoad(port, requests, std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        const double cpu = cpuSeconds() - cpu0;
        std::sort(r.latencyNs.begin(), r.latencyNs.end());
        auto pct = [&](double p) {
            if (r.latencyNs.empty())
                return 0.0;
            // The percentile is taken at index p × (n − 1), rounded down. For example, p99 of 1000
            // samples is index 989. Nanoseconds are converted to milliseconds.
            return r.latencyNs[static_cast<std::size_t>(p * static_cast<double>(r.latencyNs.size() - 1))] / 1e6;
        };
        std::printf("%-40s %10.0f %9.3f %9.3f %8llu %8.2f %11.0f %9llu\n", c.name.c_str(),
                    static_cast<double>(r.requests) / wall, pct(0.5), pct(0.99),
                    static_cast<unsigned long long>(r.errors), cpu,
                    cpu > 0 ? static_cast<double>(r.requests) / cpu : 0.0,
                    static_cast<unsigned long long>(r.requests ? r.bytes / r.requests : 0));
        std::printf("    sample answer: %.160s%s\n", sample.c_str(), sample.size() > 160 ? " ..." : "");
        // Any error in a case makes the process exit with 1 once all cases have run.
        if (r.errors) {
            std::printf("    first error: %s\n", r.firstError.c_str());
            ++failures;
        }
        std::fflush(stdout);
    }
    // The server is shut down within a 500 ms limit before the closing load average is printed.
    server.shutdown(std::chrono::milliseconds(500));
    std::printf("\nload average at end: %s\n", loadAverage().c_str());
    return failures == 0 ? 0 : 1;
}
