/*
 * Runs blake2f on the EIP-152 test inputs, checking four good results by their hex output and that
 * a bad flag or a wrong length is rejected, and checks that blake2fRounds reads the full 32-bit
 * field.
 */
#include "orvex/crypto/blake2f.hpp"

#include <gtest/gtest.h>

#include "orvex/common/hex.hpp"

namespace orvex::crypto {
namespace {

// The EIP-152 vectors: the state is BLAKE2b-512's initial state, the message "abc", t = 3.
std::string vector(const std::string& rounds, const std::string& flag) {
    // Hex lengths: rounds 8, h 128, m 6 + 250 = 256, t 32, flag 2, so 426 hex digits make the 213
    // bytes; an empty flag gives 212 bytes, and "0100" gives 214.
    return rounds +
           "48c9bdf267e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5"
           "d182e6ad7f520e511f6c3e2b8c68059b6bbd41fbabd9831f79217e1319cde05b" +
           "616263" + std::string(250, '0') + "03000000000000000000000000000000" + flag;
}

TEST(Blake2f, Eip152Vectors) {
    struct Case {
        const char* name;
        std::string input;
        const char* expected;  // nullptr: an error
    };
    const Case cases[] = {
        {"0 rounds", vector("00000000", "01"),
         "08c9bcf367e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5"
         "d282e6ad7f520e511f6c3e2b8c68059b9442be0454267ce079217e1319cde05b"},
        // Twelve rounds with the final flag is the whole BLAKE2b-512 of "abc".
        {"12 rounds", vector("0000000c", "01"),
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
         "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
        {"not final", vector("0000000c", "00"),
         "75ab69d3190a562c51aef8d88f1c2775876944407270c42c9844252c26d28752"
         "98743e7f6d5ea2f2d3e8d226039cd31b4e426ac4f2d3d666a610c2116fde4735"},
        {"1 round", vector("00000001", "01"),
         "b63a380cb2897d521994a85234ee2c181b5f844d2c624c002677e9703449d2fb"
         "a551b3a8333bcdf5f2f7e08993d53923de3d64fcc68c034e717b9293fed7a421"},
        {"flag 2", vector("0000000c", "02"), nullptr},
        {"212 bytes", vector("0000000c", ""), nullptr},
        {"214 bytes", vector("0000000c", "0100"), nullptr},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        // The empty case decodes to no bytes and fails the size check before any byte is read.
        auto r = blake2f(fromHex(c.input).value());
        if (c.expected == nullptr) {
            EXPECT_FALSE(r.has_value()) << c.name;
        } else {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
            EXPECT_EQ(toHex(*r), c.expected) << c.name;
        }
    }
    // Only the first four bytes are read, big-endian, so ff ff ff ff gives the largest round count
    // without running it.
    EXPECT_EQ(blake2fRounds(fromHex(vector("ffffffff", "01")).value()), 0xffffffffu);
}

}  // namespace
}  // namespace orvex::crypto
