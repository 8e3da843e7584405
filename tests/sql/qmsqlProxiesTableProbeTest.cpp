// Equality probes on an integer key written straight from the number: the rows match those of the key
// built from a record, over ascending and descending keys of every integer width, with NULLs and the
// boundaries of each width present; values a key cannot hold are refused and leave the range as it was.

#include "SqlProxyTestSupport.h"

#include "sql/qmsqlBase.h"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace qm::sqltest
{
namespace
{

class IntegerProbeTest : public ProxyTest
{
  protected:
    static constexpr int64_t cMin16 = std::numeric_limits<int16_t>::min();
    static constexpr int64_t cMax16 = std::numeric_limits<int16_t>::max();
    static constexpr int64_t cMin32 = std::numeric_limits<int32_t>::min();
    static constexpr int64_t cMax32 = std::numeric_limits<int32_t>::max();
    static constexpr int64_t cMin64 = std::numeric_limits<int64_t>::min();
    static constexpr int64_t cMax64 = std::numeric_limits<int64_t>::max();

    void SetUp() override
    {
        ProxyTest::SetUp();
        TDictionary dict = NewDictionary();
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtAutoInc, 0, 0, false);
        fields->AddField(u"s", u"", qmtInt16, 0, 0, false);
        fields->AddField(u"i", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"l", u"", qmtInt64, 0, 0, false);
        fields->AddField(u"b", u"", qmtByte, 0, 0, false);
        fields->AddField(u"name", u"", qmtWideString, 10, 0, false);
        AddIndex(dict.get(), u"ById", idNone, {0});
        dict->EnsureIndicesDescriptor()->SetDefaultIndex(1);
        const std::pair<int32_t, std::u16string> keyed[] = {{1, u"s"}, {2, u"i"}, {3, u"l"}, {4, u"b"}};
        for (const auto& [field, name] : keyed)
        {
            AddIndex(dict.get(), name + u"Asc", idAll, {field});
            Key(AddIndex(dict.get(), name + u"Desc", idAll, {field}))->ckdGetKeyField(0)->SetAscend(false);
        }
        // A second key field, descending, that the probe leaves open.
        Key(AddIndex(dict.get(), u"IL", idAll, {2, 3}))->ckdGetKeyField(1)->SetAscend(false);
        // A null rule the range ignores as the built key does.
        Key(AddIndex(dict.get(), u"INoNull", idAll, {2}))->ckdGetKeyField(0)->SetNullBehaviour(nbFilterNull);
        AddIndex(dict.get(), u"ByName", idAll, {5});
        Build(u"nums", dict.get());
        fNums = Open(u"nums");
        const Variant null = Variant::Null();
        const struct
        {
            Variant S, I, L, B;
        } rows[] = {
            {Variant(int16_t(cMin16)), Variant(int32_t(cMin32)), Variant(cMin64), Variant(uint8_t(0))},
            {Variant(int16_t(-1)), Variant(-5), Variant(-5LL), Variant(uint8_t(1))},
            {Variant(int16_t(0)), Variant(0), Variant(0LL), Variant(uint8_t(255))},
            {Variant(int16_t(1)), Variant(7), Variant(7LL), Variant(uint8_t(7))},
            {Variant(int16_t(cMax16)), Variant(int32_t(cMax32)), Variant(cMax64), null},
            {null, null, null, Variant(uint8_t(7))},
            {Variant(int16_t(1)), Variant(7), Variant(-1LL), Variant(uint8_t(0))},
            {Variant(int16_t(-32767)), Variant(-1), Variant(256LL), Variant(uint8_t(128))},
        };
        int32_t n = 0;
        for (const auto& row : rows)
        {
            fNums->Insert();
            fNums->FieldByName(u"s")->SetValue(row.S, false, false);
            fNums->FieldByName(u"i")->SetValue(row.I, false, false);
            fNums->FieldByName(u"l")->SetValue(row.L, false, false);
            fNums->FieldByName(u"b")->SetValue(row.B, false, false);
            const std::u16string name{u'r', char16_t(u'a' + n++)};
            fNums->FieldByName(u"name")->SetValue(Variant(name), false, false);
            fNums->Post(false);
        }
    }
    void TearDown() override
    {
        fNums.reset();
        ProxyTest::TearDown();
    }
    TqmSqlAbstractCursor& Cursor() { return *fNums->Cursor(); }

    TTable fNums;
};

// Each probe reads the rows, in the index's order, that the key built from a record reads.
TEST_F(IntegerProbeTest, ProbesReadTheRowsOfTheBuiltKey)
{
    const struct
    {
        const char16_t* Index;
        std::vector<int64_t> Values;
    } cases[] = {
        {u"sAsc", {cMin16, cMin16 + 1, -32767, -1, 0, 1, 2, cMax16 - 1, cMax16}},
        {u"sDesc", {cMin16, -32767, -1, 0, 1, 2, cMax16}},
        {u"iAsc", {cMin32, cMin32 + 1, -5, -1, 0, 7, 8, cMax32}},
        {u"iDesc", {cMin32, -5, -1, 0, 7, cMax32 - 1, cMax32}},
        {u"lAsc", {cMin64, cMin64 + 1, -5, -1, 0, 7, 256, 255, cMax64 - 1, cMax64}},
        {u"lDesc", {cMin64, -5, -1, 0, 7, 256, cMax64}},
        {u"bAsc", {0, 1, 7, 127, 128, 255}},
        {u"bDesc", {0, 1, 7, 128, 254, 255}},
        {u"IL", {cMin32, -1, 7, 0, cMax32}},
        {u"INoNull", {-5, 7, 0, 3}},
    };
    for (const auto& c : cases)
    {
        fNums->SetIndex(c.Index);
        for (int64_t value : c.Values)
        {
            SCOPED_TRACE(testing::Message() << Utf16ToUtf8(c.Index) << " = " << value);
            const Variant key[] = {Variant(static_cast<long long>(value))};
            fNums->SetRangeEqual(key, 1);
            const std::u16string built = Column(*fNums, u"name");
            fNums->ClearRange();
            EXPECT_TRUE(Cursor().sbcRangeSetEqualInteger(value)) << "the key is written from the number";
            EXPECT_EQ(Column(*fNums, u"name"), built);
            fNums->ClearRange();
            ASSERT_TRUE(fNums->SetRangeEqualInteger(value));
            EXPECT_EQ(Column(*fNums, u"name"), built);
            fNums->ClearRange();
        }
    }
    fNums->SetIndex(u"IL");
    ASSERT_TRUE(fNums->SetRangeEqualInteger(7));
    EXPECT_EQ(Column(*fNums, u"name"), u"rd,rg") << "the second key field descends: 7 before -1";
    fNums->ClearRange();
    EXPECT_EQ(fNums->GetRecordCount(), 8u) << "the range is cleared";
}

// A value outside the key's width or sign, or a key that is no integer, is refused: nothing is set, and a
// range already set stays.
TEST_F(IntegerProbeTest, RefusedValuesLeaveTheRange)
{
    const struct
    {
        const char16_t* Index;
        int64_t Value;
    } cases[] = {
        {u"sAsc", cMin16 - 1}, {u"sDesc", cMax16 + 1}, {u"iAsc", cMin32 - 1}, {u"iDesc", cMax32 + 1},
        {u"bAsc", -1},         {u"bDesc", 256},        {u"IL", cMax64},       {u"ByName", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << Utf16ToUtf8(c.Index) << " = " << c.Value);
        fNums->SetIndex(c.Index);
        const std::u16string all = Column(*fNums, u"name");
        EXPECT_FALSE(Cursor().sbcRangeSetEqualInteger(c.Value));
        EXPECT_FALSE(fNums->SetRangeEqualInteger(c.Value));
        EXPECT_FALSE(fNums->InSetRange());
        EXPECT_EQ(Column(*fNums, u"name"), all) << "no range was set";
    }
    fNums->SetIndex(u"sAsc");
    ASSERT_TRUE(fNums->SetRangeEqualInteger(1));
    EXPECT_EQ(Column(*fNums, u"name"), u"rd,rg");
    EXPECT_FALSE(Cursor().sbcRangeSetEqualInteger(cMax16 + 1));
    EXPECT_EQ(Column(*fNums, u"name"), u"rd,rg") << "the former range stands";
}

// A run of numbers walks each number's rows in turn, as one probe each would; it ends before a number
// the key refuses, the range then standing on the number walked last, or where the callback stops. The
// rows come by address and the proxy's own record buffer is back afterwards. A run over the keys alone
// hands on the same record numbers without reading the records.
TEST_F(IntegerProbeTest, RunsOfNumbersReadTheRowsOfEachProbe)
{
    auto rowsInRange = [&]
    {
        std::u16string rows;
        for (bool more = fNums->First(); more; more = fNums->Next())
            rows += Text(*fNums, u"name") + u";";
        return rows;
    };
    auto idsInRange = [&]
    {
        std::vector<int64_t> ids;
        for (bool more = fNums->First(); more; more = fNums->Next())
            ids.push_back(fNums->GetCurrentRecordID());
        return ids;
    };
    const struct
    {
        const char16_t* Index;
        std::vector<int64_t> Values;
        size_t Taken;
    } cases[] = {
        {u"sAsc", {1, cMin16, 9, cMax16, -1}, 5},
        {u"sDesc", {0, 1, cMax16 + 1, -1}, 2},
        {u"iAsc", {7, -5, cMax32, 7}, 4},
        {u"lDesc", {256, cMin64, -1, 0}, 4},
        {u"bAsc", {7, 0, -1, 255}, 2},
        {u"IL", {7, cMin32, cMax64, 0}, 2},
        {u"ByName", {0, 1}, 0},
    };
    for (const bool keysOnly : {false, true})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << Utf16ToUtf8(c.Index) << (keysOnly ? " keys" : " records"));
            fNums->SetIndex(c.Index);
            // The rows the range reads afterwards: the last number's, or all when none was taken.
            std::u16string expected, last = rowsInRange();
            std::vector<int64_t> expectedIds;
            for (size_t i = 0; i < c.Taken; ++i)
            {
                ASSERT_TRUE(fNums->SetRangeEqualInteger(c.Values[i]));
                last = rowsInRange();
                expected += last;
                const std::vector<int64_t> ids = idsInRange();
                expectedIds.insert(expectedIds.end(), ids.begin(), ids.end());
            }
            fNums->ClearRange();
            uint8_t* const own = fNums->RecordBuffer();
            std::u16string read;
            std::vector<int64_t> readIds;
            const size_t taken = fNums->IterateEqualIntegers(
                c.Values,
                [&](void*)
                {
                    readIds.push_back(fNums->GetCurrentRecordID());
                    if (keysOnly) return true;
                    EXPECT_NE(fNums->RecordBuffer(), own);
                    read += Text(*fNums, u"name") + u";";
                    return true;
                },
                keysOnly);
            EXPECT_EQ(taken, c.Taken);
            EXPECT_EQ(readIds, expectedIds);
            if (!keysOnly) EXPECT_EQ(read, expected);
            EXPECT_EQ(fNums->RecordBuffer(), own);
            EXPECT_EQ(rowsInRange(), last);
            fNums->ClearRange();
        }
    // A stop in the second number's rows ends the run there: nothing of the third is read.
    fNums->SetIndex(u"sAsc");
    for (const bool keysOnly : {false, true})
    {
        int32_t visits = 0;
        const std::vector<int64_t> values{0, 1, -1};
        EXPECT_EQ(fNums->IterateEqualIntegers(
                      values, [&](void*) { return ++visits < 2; }, keysOnly),
                  2u);
        EXPECT_EQ(visits, 2);
        fNums->ClearRange();
    }
    // No walk wrote a record where the one before it was handed out.
    fNums->SetIndex(u"ById");
    EXPECT_EQ(Column(*fNums, u"name"), u"ra,rb,rc,rd,re,rf,rg,rh");
}

// Rows another cursor writes while a run is under way are read by the run's later numbers, with the
// records or over the keys alone, also where the writes split the tree the run walks.
TEST_F(IntegerProbeTest, RunsReadRowsWrittenDuringTheRun)
{
    for (const bool keysOnly : {false, true})
    {
        SCOPED_TRACE(keysOnly ? "keys" : "records");
        fNums->SetIndex(u"iAsc");
        TTable writer = Open(u"nums");
        const int32_t number = keysOnly ? 41 : 42;
        int64_t written = 0;
        std::vector<int64_t> read;
        const std::vector<int64_t> values{-5, number, 0};
        const size_t taken = fNums->IterateEqualIntegers(
            values,
            [&](void*)
            {
                read.push_back(fNums->GetCurrentRecordID());
                if (written == 0)
                {
                    for (int32_t i = 0; i < 1000; ++i)
                    {
                        writer->Insert();
                        writer->FieldByName(u"i")->SetValue(Variant(1000 + i), false, false);
                        writer->Post(false);
                    }
                    writer->Insert();
                    writer->FieldByName(u"i")->SetValue(Variant(number), false, false);
                    writer->FieldByName(u"name")->SetValue(Variant(std::u16string(u"rw")), false, false);
                    writer->Post(false);
                    written = writer->GetCurrentRecordID();
                }
                return true;
            },
            keysOnly);
        writer.reset();
        EXPECT_EQ(taken, 3u);
        ASSERT_EQ(read.size(), 3u);
        EXPECT_EQ(read[1], written) << "the row written after the first number is read at its own";
        fNums->ClearRange();
    }
}

// The key's range, kept between probes of one cursor, follows the index switches: each probe takes or
// refuses the number as the index in force does, and reads what the key built from a record reads, also
// after another cursor wrote rows between two probes.
TEST_F(IntegerProbeTest, ProbesFollowTheIndexInForce)
{
    auto builtRows = [&](int64_t aValue)
    {
        const Variant key[] = {Variant(static_cast<long long>(aValue))};
        fNums->SetRangeEqual(key, 1);
        std::u16string rows = Column(*fNums, u"name");
        fNums->ClearRange();
        return rows;
    };
    const struct
    {
        const char16_t* Index;
        int64_t Value;
        bool Taken;
    } steps[] = {
        {u"sAsc", 1, true},    {u"sAsc", cMax16 + 1, false},  {u"iAsc", cMax16 + 1, true},
        {u"iAsc", 7, true},    {u"sAsc", cMax16 + 1, false},  {u"bAsc", 255, true},
        {u"bAsc", 256, false}, {u"lAsc", 256, true},          {u"ByName", 0, false},
        {u"sDesc", -1, true},  {u"iDesc", cMin32 - 1, false}, {u"lDesc", cMin32 - 1, true},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(testing::Message() << Utf16ToUtf8(step.Index) << " = " << step.Value);
        if (fNums->CurrentIndexName() != step.Index) fNums->SetIndex(step.Index);
        const std::u16string expected = step.Taken ? builtRows(step.Value) : Column(*fNums, u"name");
        EXPECT_EQ(fNums->SetRangeEqualInteger(step.Value), step.Taken);
        EXPECT_EQ(Column(*fNums, u"name"), expected);
        fNums->ClearRange();
    }

    fNums->SetIndex(u"iAsc");
    ASSERT_TRUE(fNums->SetRangeEqualInteger(7));
    EXPECT_EQ(Column(*fNums, u"name"), u"rd,rg");
    fNums->ClearRange();
    TTable writer = Open(u"nums");
    writer->Insert();
    writer->FieldByName(u"i")->SetValue(Variant(7), false, false);
    writer->FieldByName(u"name")->SetValue(Variant(std::u16string(u"ri")), false, false);
    writer->Post(false);
    writer.reset();
    ASSERT_TRUE(fNums->SetRangeEqualInteger(7));
    const std::u16string after = Column(*fNums, u"name");
    fNums->ClearRange();
    EXPECT_EQ(after, builtRows(7));
    EXPECT_NE(after.find(u"ri"), std::u16string::npos) << "the row another cursor wrote is read";
}

} // namespace
} // namespace qm::sqltest
