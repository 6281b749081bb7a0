// The digests behind the signature checks: FIPS 180-4's "abc" vectors, and
// every length around the block and padding boundaries against coreutils'
// sha1sum, sha256sum, sha384sum and sha512sum, fed whole and in uneven
// pieces so that the buffering shows.

#include "tools/common/hash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/platform/posix_scratch.h"
#include "tests/tools/tool_runner.h"
#include "tools/common/sha256.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Algorithm {
    const char* name;
    HashAlgorithm algorithm;
    const char* peer;
    const char* abc;  // FIPS 180-4's example digest of "abc"
};

const Algorithm ALGORITHMS[] = {
    {"SHA-1", HashAlgorithm::HASH_SHA1, "sha1sum", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-256", HashAlgorithm::HASH_SHA256, "sha256sum",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-384", HashAlgorithm::HASH_SHA384, "sha384sum",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
     "825a7"},
    {"SHA-512", HashAlgorithm::HASH_SHA512, "sha512sum",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
     "eebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

// Fed in pieces of 1, 2, 3, ... bytes.
std::string in_pieces(HashAlgorithm algorithm, const Bytes& bytes) {
    HashState state;
    hash_start(&state, algorithm);
    size_t at = 0;
    for (size_t piece = 1; at < bytes.size(); ++piece) {
        const size_t take = std::min(piece, bytes.size() - at);
        hash_update(&state, bytes.data() + at, take);
        at += take;
    }
    return hex_text(hash_finish(&state));
}

TEST(HashTest, AbcVectors) {
    const Bytes abc = {'a', 'b', 'c'};
    for (const Algorithm& row : ALGORITHMS) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hex_text(hash_bytes(row.algorithm, abc.data(), abc.size())), row.abc);
        EXPECT_EQ(hash_digest_size(row.algorithm) * 2, std::string(row.abc).size());
    }
    EXPECT_EQ(sha256_hex(abc), ALGORITHMS[1].abc);
}

TEST(HashTest, AgreesWithCoreutilsAtEveryBoundary) {
    posix_scratch::ScratchDirectory scratch;
    std::mt19937 generator(11);
    // Around the 64- and 128-byte blocks, where the length field no longer
    // fits the last block (56, 112), and a longer input.
    for (const size_t size :
         {0, 1, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 255, 256, 1000, 70000}) {
        Bytes input(size);
        for (uint8_t& byte : input) byte = static_cast<uint8_t>(generator());
        tool_test::write_bytes(scratch / "input", input);
        for (const Algorithm& row : ALGORITHMS) {
            SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(size) + " bytes");
            const tool_test::Outcome peer =
                tool_test::run({row.peer, scratch / "input"}, scratch.path());
            ASSERT_EQ(peer.exit_code, 0);
            const std::string expected = peer.out.substr(0, peer.out.find(' '));
            EXPECT_EQ(hex_text(hash_bytes(row.algorithm, input.data(), input.size())), expected);
            EXPECT_EQ(in_pieces(row.algorithm, input), expected);
        }
    }
}

}  // namespace
