#include "dictionary/qmsdRecordLayout.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qm
{
namespace
{

// ---------------------------------------------------------------------------------------------
// Record length

struct LengthRow
{
    int64_t LogRecLen;
    int64_t LogRecLenAlign;
    int64_t FieldCount;
    bool Version1;
    int64_t Expected;
};

TEST(RecordLayout, RecordLengthFollowsAlignmentAndNullWords)
{
    const LengthRow rows[] = {
        {26, 28, 3, false, 32},                        // Int32, NullString(20), Boolean
        {5, 5, 2, true, 12},                           // version 1: null word at 5, length counted from 8
        {5, 8, 2, false, 12},   {8, 8, 32, false, 12}, // 32 fields still fit one word
        {8, 8, 33, false, 16},                         // the 33rd field needs a second word
        {0, 0, 0, false, 0},                           // no fields: no null area
        {7, 7, 0, true, 7},     {INT32_MAX, qmAlignRecLen(INT32_MAX), 1, false, qmAlignRecLen(INT32_MAX) + 4},
    };
    for (const LengthRow& r : rows)
        EXPECT_EQ(qmRecordLength(r.LogRecLen, r.LogRecLenAlign, r.FieldCount, r.Version1), r.Expected)
            << r.LogRecLen << " " << r.FieldCount << " " << r.Version1;
    // The widest record overflows 32 bits: callers see it beyond the maximum.
    EXPECT_GT(qmRecordLength(INT32_MAX, qmAlignRecLen(INT32_MAX), 1, false), qmMaxRecordLength);
}

// ---------------------------------------------------------------------------------------------
// Null flags

TEST(RecordLayout, InitRecordSetsWholeNullBytesAndZerosTheRest)
{
    struct Row
    {
        int32_t Fields;
        int32_t NullOffset;
        int32_t RecordLength;
        int32_t FfBytes;
    };
    const Row rows[] = {{3, 28, 32, 1}, {8, 8, 12, 1}, {9, 8, 12, 2}, {33, 8, 16, 5}, {2, 5, 12, 1}};
    for (const Row& r : rows)
    {
        std::vector<uint8_t> rec(size_t(r.RecordLength) + 4, 0xAB);
        qmInitRecordImage(rec.data(), r.RecordLength, r.NullOffset, r.Fields);
        for (int32_t i = 0; i < r.RecordLength; ++i)
        {
            const bool ff = i >= r.NullOffset && i < r.NullOffset + r.FfBytes;
            EXPECT_EQ(rec[size_t(i)], ff ? 0xFF : 0x00) << "fields " << r.Fields << " byte " << i;
        }
        // Nothing beyond the record is touched.
        for (size_t i = size_t(r.RecordLength); i < rec.size(); ++i)
            EXPECT_EQ(rec[i], 0xAB);
        for (int32_t f = 0; f < r.Fields; ++f)
            EXPECT_TRUE(qmRecordNullBit(rec.data(), r.NullOffset, f));
    }
}

TEST(RecordLayout, InitRecordWithoutRecordOrFieldsDoesNothing)
{
    qmInitRecordImage(nullptr, 16, 8, 3);
    std::array<uint8_t, 4> rec{1, 2, 3, 4};
    qmInitRecordImage(rec.data(), 4, 4, 0);
    EXPECT_EQ(rec, (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

TEST(RecordLayout, NullBitsAreLittleEndianWordsAtAnyOffset)
{
    // Field 32 is bit 0 of the second word; at an unaligned null offset (version 1) the bytes shift.
    for (int32_t nullOffset : {8, 5})
    {
        std::vector<uint8_t> rec(24, 0);
        qmSetRecordNullBit(rec.data(), nullOffset, 32, true);
        qmSetRecordNullBit(rec.data(), nullOffset, 9, true);
        qmSetRecordNullBit(rec.data(), nullOffset, 31, true);
        const auto word = [&](int w)
        {
            const uint8_t* p = rec.data() + nullOffset + 4 * w;
            return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        };
        EXPECT_EQ(word(0), (1u << 9) | (1u << 31));
        EXPECT_EQ(word(1), 1u);
        EXPECT_TRUE(qmRecordNullBit(rec.data(), nullOffset, 32));
        EXPECT_FALSE(qmRecordNullBit(rec.data(), nullOffset, 33));
        qmSetRecordNullBit(rec.data(), nullOffset, 9, false);
        EXPECT_EQ(word(0), 1u << 31);
        EXPECT_FALSE(qmRecordNullBit(rec.data(), nullOffset, 9));
    }
}

// ---------------------------------------------------------------------------------------------
// Key lengths

TEST(KeyLayout, KeyFieldLengthAppliesOverridesByType)
{
    struct Row
    {
        TqmFieldType Type;
        int32_t Length;
        int32_t Units;
        int32_t Bytes;
        int32_t Chars;
        int32_t Expected;
    };
    const Row rows[] = {
        {qmtNullString, 21, 20, 0, 10, 11},  // character limit
        {qmtNullString, 21, 20, 40, 10, 40}, // the byte override may lengthen
        {qmtNullString, 21, 20, 0, 20, 21},  // a limit not below the units does not apply
        {qmtNullString, 21, 20, 0, -3, 21},
        {qmtShortString, 21, 20, 0, 5, 6},
        {qmtShortString, 21, 20, 8, 0, 21}, // a shorter byte override does not cut
        {qmtWideString, 42, 20, 0, 10, 22},
        {qmtWideString, 42, 20, 100, 0, 42}, // no byte override for wide strings
        {qmtByteArray, 16, 16, 8, 0, 8},
        {qmtByteArray, 16, 16, 32, 0, 16},
        {qmtByteArray, 16, 16, 0, 4, 16}, // characters mean nothing to bytes
        {qmtInt32, 4, 10, 2, 1, 4},
        {qmtBlobMemo, 8, 0, 0, 3, 8},
    };
    for (const Row& r : rows)
        EXPECT_EQ(qmKeyFieldLength(r.Type, r.Length, r.Units, r.Bytes, r.Chars), r.Expected)
            << int(r.Type) << " bytes " << r.Bytes << " chars " << r.Chars;
}

TEST(KeyLayout, KeyCharsAndNullFlagBytes)
{
    EXPECT_EQ(qmKeyFieldChars(qmtNullString, 20, 0), 20);
    EXPECT_EQ(qmKeyFieldChars(qmtWideString, 20, 10), 10);
    EXPECT_EQ(qmKeyFieldChars(qmtShortString, 20, 30), 20);
    EXPECT_EQ(qmKeyFieldChars(qmtByteArray, 20, 10), 0);
    EXPECT_EQ(qmKeyFieldChars(qmtChar, 1, 0), 0);

    EXPECT_EQ(qmKeyNullFlagBytes(1), 1);
    EXPECT_EQ(qmKeyNullFlagBytes(8), 1);
    EXPECT_EQ(qmKeyNullFlagBytes(9), 2);
    EXPECT_EQ(qmKeyNullFlagBytes(0), 0);
}

// ---------------------------------------------------------------------------------------------
// Renumbering

TEST(FieldRenumbering, DependantsFollowInsertMoveAndRemove)
{
    struct Row
    {
        int32_t Field;
        int32_t Old;
        int32_t New;
        int32_t Expected;
    };
    const Row rows[] = {
        {3, -1, 1, 4}, // insert before
        {3, -1, 3, 4}, // insert at its place
        {3, -1, 4, 3}, // insert after
        {3, 3, 0, 0},  // its own field moves
        {3, 1, -1, 2}, // a field before it removed
        {3, 5, -1, 3}, // a field after it removed
        {3, 1, 5, 2},  // a field from before to after
        {3, 1, 3, 2},  // a field from before onto its place
        {3, 5, 1, 4},  // a field from after to before
        {3, 5, 3, 4},  // a field from after onto its place
        {3, 4, 6, 3},  // a move behind it
        {3, 0, 2, 3},  // a move in front of it
        {0, -1, 0, 1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(qmRenumberedField(r.Field, r.Old, r.New), r.Expected)
            << r.Field << " (" << r.Old << " -> " << r.New << ")";
}

TEST(FieldRenumbering, AgreesWithMovingAnArray)
{
    // For every move in a list of 6 fields, the renumbered position of each field is where the move
    // put it.
    constexpr int n = 6;
    for (int from = 0; from < n; ++from)
        for (int to = 0; to < n; ++to)
        {
            if (from == to) continue;
            std::vector<int> order(n);
            for (int i = 0; i < n; ++i)
                order[size_t(i)] = i;
            const int moved = order[size_t(from)];
            order.erase(order.begin() + from);
            order.insert(order.begin() + to, moved);
            for (int pos = 0; pos < n; ++pos)
                EXPECT_EQ(qmRenumberedField(order[size_t(pos)], from, to), pos)
                    << "field " << order[size_t(pos)] << " move " << from << "->" << to;
        }
}

} // namespace
} // namespace qm
