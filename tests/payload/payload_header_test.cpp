/*
 * Checks which container headers are accepted, what the parser stores for them, and that a
 * rejected header leaves the caller's record as it was. Most cases start from a valid container of
 * 22 bytes and break one rule at a time, with values on both sides of a limit. The record is
 * filled with a sentinel before the call, so an unwanted write shows up in the comparison. Further
 * tests cover the order in which rules are checked and the little-endian readers beneath.
 */
#include "payload/payload_header.h"

#include <gtest/gtest.h>

#include "tests/payload/payload_fixtures.h"

namespace {

using payload_fixtures::Bytes;
using payload_fixtures::container;

// A record full of a recognisable pattern, to show what was not written.
PayloadHeader sentinel_record() {
    // No accepted header can produce these values: the dictionary and unpacked size are both above
    // 128 MiB. A match with the sentinel therefore means the fields were left alone.
    PayloadHeader record;
    record.lc = 0x77;
    record.lp = 0x66;
    record.pb = 0x55;
    record.dictionary_size = 0x12345678;
    record.unpacked_size = 0x1122334455667788;
    record.probability_bytes = 0x0102030405060708;
    return record;
}

// Compares field by field, since any padding bytes in the struct have no defined value and would
// make memcmp unreliable.
bool same_record(const PayloadHeader& a, const PayloadHeader& b) {
    return a.lc == b.lc && a.lp == b.lp && a.pb == b.pb && a.dictionary_size == b.dictionary_size &&
           a.unpacked_size == b.unpacked_size && a.probability_bytes == b.probability_bytes;
}

// With the 17 header bytes this makes 22, the shortest length that is accepted.
const Bytes FIVE_STREAM_BYTES = {0, 0, 0, 0, 0};

struct HeaderRow {
    const char* name;
    Bytes data;
    bool accepted;
    PayloadHeader want;  // checked when accepted
};

// Cuts the data or pads it with zeros; the 21-byte row uses it to drop the last stream byte.
Bytes with_length(Bytes data, size_t length) {
    data.resize(length, 0);
    return data;
}

// Everything but the magic stays valid, so the letters are the sole reason for rejection. The
// fourth magic byte is a digit and has no lower case.
Bytes lower_case_magic() {
    Bytes data = container(93, 1u << 24, 100, FIVE_STREAM_BYTES);
    data[0] = 'q';
    data[1] = 'm';
    data[2] = 'z';
    return data;
}

// The last number of an accepted row is 2 * (1847 + 768 * 2^(lc + lp)) bytes: 5230 for a sum of 0,
// 15982 for 3 and 28270 for 4. Properties decode as lc + 9 * (lp + 5 * pb), so 13 is lc 4 with lp
// 1, a sum of 5 and too large. 216 is lp 4 with pb 4 and passes; 217 to 224 add lc 1 to 8 and
// break the same sum, while 225 is the first value outside the packing.
TEST(PayloadHeaderTest, AcceptsExactlyTheDeclaredLimits) {
    const Bytes s = FIVE_STREAM_BYTES;
    const uint32_t d = 1u << 24;
    const HeaderRow rows[] = {
        {"LZMA's usual properties 93",
         container(93, d, 1229312, s),
         true,
         {3, 0, 2, d, 1229312, 15982}},
        {"21 bytes", with_length(container(93, d, 100, s), 21), false, {}},
        {"22 bytes", container(93, d, 100, s), true, {3, 0, 2, d, 100, 15982}},
        {"header alone, 17 bytes", container(93, d, 100, {}), false, {}},
        {"properties 0", container(0, d, 100, s), true, {0, 0, 0, d, 100, 5230}},
        {"properties 45: pb 1", container(45, d, 100, s), true, {0, 0, 1, d, 100, 5230}},
        {"properties 4: lc 4", container(4, d, 100, s), true, {4, 0, 0, d, 100, 28270}},
        {"properties 36: lp 4", container(36, d, 100, s), true, {0, 4, 0, d, 100, 28270}},
        {"properties 5: lc 5", container(5, d, 100, s), false, {}},
        {"properties 13: lc 4 lp 1", container(13, d, 100, s), false, {}},
        {"properties 216: lp 4 pb 4", container(216, d, 100, s), true, {0, 4, 4, d, 100, 28270}},
        {"properties 217", container(217, d, 100, s), false, {}},
        {"properties 218", container(218, d, 100, s), false, {}},
        {"properties 219", container(219, d, 100, s), false, {}},
        {"properties 220", container(220, d, 100, s), false, {}},
        {"properties 221", container(221, d, 100, s), false, {}},
        {"properties 222", container(222, d, 100, s), false, {}},
        {"properties 223", container(223, d, 100, s), false, {}},
        {"properties 224", container(224, d, 100, s), false, {}},
        {"properties 225", container(225, d, 100, s), false, {}},
        {"properties 255", container(255, d, 100, s), false, {}},
        {"dictionary 4095", container(93, 4095, 100, s), false, {}},
        {"dictionary 4096", container(93, 4096, 100, s), true, {3, 0, 2, 4096, 100, 15982}},
        {"dictionary 128 MiB",
         container(93, 134217728, 100, s),
         true,
         {3, 0, 2, 134217728, 100, 15982}},
        {"dictionary 128 MiB + 1", container(93, 134217729, 100, s), false, {}},
        {"dictionary 0xFFFFFFFF", container(93, 0xFFFFFFFF, 100, s), false, {}},
        {"dictionary 0", container(93, 0, 100, s), false, {}},
        {"unpacked 0", container(93, d, 0, s), false, {}},
        {"unpacked 1", container(93, d, 1, s), true, {3, 0, 2, d, 1, 15982}},
        {"unpacked 128 MiB", container(93, d, 134217728, s), true, {3, 0, 2, d, 134217728, 15982}},
        {"unpacked 128 MiB + 1", container(93, d, 134217729, s), false, {}},
        {"unpacked 2^32 + 1: high half alone too large",
         container(93, d, 0x100000001, s),
         false,
         {}},
        {"unpacked all FF: unknown size", container(93, d, UINT64_MAX, s), false, {}},
        {"magic in lower case", lower_case_magic(), false, {}},
        {"stream starting with 1 passes here",
         container(93, d, 100, {1, 0, 0, 0, 0}),
         true,
         {3, 0, 2, d, 100, 15982}},
    };
    for (const HeaderRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh sentinel for each row, so that fields stored by an accepted row cannot hide a
        // missing or stray write in the next.
        PayloadHeader record = sentinel_record();
        EXPECT_EQ(parse_payload_header(row.data.data(), row.data.size(), &record), row.accepted);
        // A rejected row has to leave the sentinel in place, so its own empty want is never used.
        const PayloadHeader want = row.accepted ? row.want : sentinel_record();
        EXPECT_TRUE(same_record(record, want))
            << "lc " << int{record.lc} << " lp " << int{record.lp} << " pb " << int{record.pb}
            << " dictionary " << record.dictionary_size << " unpacked " << record.unpacked_size
            << " probability bytes " << record.probability_bytes;
    }
}

// Each call gets one null pointer and is otherwise valid, so the null alone must cause the
// rejection. For the null record, returning false without a crash is all there is to check.
TEST(PayloadHeaderTest, RejectsNullPointersWithoutTouchingTheRecord) {
    const Bytes data = container(93, 1u << 24, 100, FIVE_STREAM_BYTES);
    PayloadHeader record = sentinel_record();
    EXPECT_FALSE(parse_payload_header(nullptr, data.size(), &record));
    EXPECT_TRUE(same_record(record, sentinel_record()));
    EXPECT_FALSE(parse_payload_header(data.data(), data.size(), nullptr));
}

TEST(PayloadHeaderTest, LengthBelowTwentyTwoRejectsAValidHeader) {
    // The bytes behind the stated length would make a valid container.
    const Bytes data = container(93, 1u << 24, 100, FIVE_STREAM_BYTES);
    PayloadHeader record = sentinel_record();
    // Tries 0 to 21, each one short of the minimum. The record is not reset between calls, so the
    // single comparison after the loop covers them all.
    for (uint64_t length = 0; length < 22; ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(parse_payload_header(data.data(), length, &record));
    }
    EXPECT_TRUE(same_record(record, sentinel_record()));
}

// Containers that break more than one rule: the verdict names the first in
// the order the header is read, and parse_payload_header agrees with it.
TEST(PayloadHeaderTest, TheVerdictNamesTheFirstRuleBroken) {
    const Bytes s = FIVE_STREAM_BYTES;
    const uint32_t d = 1u << 24;
    Bytes short_and_lower_case = lower_case_magic();
    // Now both too short and wrong in its magic; the length has to win.
    short_and_lower_case.resize(21);
    Bytes lower_case_and_bad_properties = lower_case_magic();
    // Byte 4 is the properties byte, right behind the four magic bytes.
    lower_case_and_bad_properties[4] = 225;
    const struct {
        const char* name;
        Bytes data;
        PayloadVerdict verdict;
    } rows[] = {
        {"LZMA's usual properties 93", container(93, d, 1229312, s), PAYLOAD_ACCEPTED},
        {"21 bytes with a lower-case magic", short_and_lower_case, PAYLOAD_TOO_SHORT},
        {"lower-case magic and properties 225", lower_case_and_bad_properties, PAYLOAD_BAD_MAGIC},
        {"properties 225 and dictionary 0", container(225, 0, 0, s), PAYLOAD_BAD_PROPERTIES},
        {"lc 4 lp 1 and dictionary 0", container(13, 0, 0, s), PAYLOAD_BAD_LITERAL_BITS},
        {"dictionary 4095 and unpacked 0", container(93, 4095, 0, s), PAYLOAD_BAD_DICTIONARY},
        {"dictionary 2^27 + 1", container(93, (1u << 27) + 1, 100, s), PAYLOAD_BAD_DICTIONARY},
        {"unpacked 2^27 + 1", container(93, d, (1u << 27) + 1, s), PAYLOAD_BAD_UNPACKED_SIZE},
    };
    // Both functions run on the same bytes, so a rule added to one but not the other fails here,
    // provided a row covers it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PayloadHeader record = sentinel_record();
        EXPECT_EQ(check_payload_header(row.data.data(), row.data.size(), &record), row.verdict)
            << payload_verdict_text(
                   check_payload_header(row.data.data(), row.data.size(), &record));
        EXPECT_EQ(parse_payload_header(row.data.data(), row.data.size(), &record),
                  row.verdict == PAYLOAD_ACCEPTED);
    }
    PayloadHeader record = sentinel_record();
    // The length 22 would be enough by itself, so the verdict can come only from the null pointer.
    EXPECT_EQ(check_payload_header(nullptr, 22, &record), PAYLOAD_NO_DATA);
}

// Eight successive offsets cover each alignment of a 64-bit value. All value bytes differ and the
// rest are 0xEE, so a wrong order or a read from the wrong place changes the result. The last
// offset ends at byte 15, inside the buffer.
TEST(PayloadHeaderTest, LittleEndianReadersWorkAtEveryAlignment) {
    const uint8_t value[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    for (size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        uint8_t buffer[16];
        for (uint8_t& byte : buffer) byte = 0xEE;
        for (size_t i = 0; i < 8; ++i) buffer[offset + i] = value[i];
        EXPECT_EQ(read_le32(buffer + offset), 0x04030201u);
        EXPECT_EQ(read_le64(buffer + offset), 0x0807060504030201u);
    }
    // Top bits stay unsigned: no sign extension from either half.
    const uint8_t high[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(read_le32(high), 0xFFFFFFFFu);
    // If the low half were sign-extended before the halves are joined, its ones would fill the
    // high half and give all FF.
    EXPECT_EQ(read_le64(high), 0x80000000FFFFFFFFu);
}

}  // namespace
