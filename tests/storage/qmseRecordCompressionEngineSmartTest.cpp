/*
 * Checks the smart record compression engine by comparing exact packed bytes, by sending records
 * through a round trip and by feeding it broken data. The fixture makes five fields of different
 * types and then an engine for them; each test fills record images, packs them with Compress and
 * unpacks them with Decompress. Packed data starts with the null bits and goes on with the fields
 * that are not null, in field order. The random tests use fixed seeds, so a failure can be
 * repeated.
 */
#include "storage/qmseRecordCompressionEngineSmart.h"

#include "RecordTestSupport.h"

#include <memory>
#include <random>
#include <vector>

namespace qm
{
namespace
{

class SmartCompressionTest : public test::RecordTableFixture
{
  protected:
    void SetUp() override
    {
        RecordTableFixture::SetUp();
        MakeFields({{u"Short", qmtShortString, 20},
                    {u"Null", qmtNullString, 10},
                    {u"Wide", qmtWideString, 8},
                    {u"Count", qmtInt32, 0},
                    {u"Price", qmtDouble, 0}});
        fEngine.reset(TqmBaseRecordCompressionEngine::CreateEngine(Compression(), qmEngineVersion));
    }

    std::vector<uint8_t> Compress(const std::vector<uint8_t>& aRecord)
    {
        // CompressRecord returns the number of bytes it wrote, and out is cut to that size so that
        // tests can compare whole vectors.
        std::vector<uint8_t> out(RecordLength() + 4);
        out.resize(fEngine->CompressRecord(aRecord.data(), out.data()));
        return out;
    }
    // Decoded into a buffer of exactly the record's length, so that any write past it is caught.
    std::vector<uint8_t> Decompress(const std::vector<uint8_t>& aData, size_t aSize)
    {
        // The source is a heap block of exactly aSize bytes, so a memory checker can catch a read
        // past its end. aSize may be smaller than aData, which is how a test cuts data short, but
        // it must fit the 16-bit cast below.
        std::unique_ptr<uint8_t[]> source(new uint8_t[aSize]);
        if (aSize) std::memcpy(source.get(), aData.data(), aSize);
        std::vector<uint8_t> record(RecordLength());
        fEngine->DecompressRecord(source.get(), uint16_t(aSize), record.data());
        return record;
    }

    std::unique_ptr<TqmBaseRecordCompressionEngine> fEngine;
};

TEST_F(SmartCompressionTest, EachFieldTypeHasItsCompressedForm)
{
    // The byte patterns below hold for this engine only, so the test stops if the factory made
    // another one.
    ASSERT_TRUE(dynamic_cast<TqmSmartRecordCompressionEngine*>(fEngine.get()));
    std::vector<uint8_t> record = NewRecord();
    // The null area's first byte as it stands: the bits past the last field are set too.
    EXPECT_EQ(Compress(record), std::vector<uint8_t>{0xFF}) << "all null: the null bits only";

    SetText(record, 0, "abc");
    SetText(record, 1, "");
    SetWide(record, 2, u"hi");
    SetValue<int32_t>(record, 3, 0x01020304);
    // 0xF0 clears bits 0 to 3 for the four fields set and leaves bit 4 for the null Price, with
    // bits 5 to 7 set as unused. Then come length 3 and "abc", the lone terminator of the empty
    // string, "hi" in two-byte units with a two-byte zero, and the integer with its low byte
    // first. Price adds nothing.
    const std::vector<uint8_t> expected{0xF0, 3, 'a', 'b', 'c', 0, 'h', 0, 'i', 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(Compress(record), expected);
    EXPECT_EQ(Decompress(expected, expected.size()), record);
}

TEST_F(SmartCompressionTest, DecodingRestoresZerosAfterEachString)
{
    std::vector<uint8_t> record = NewRecord();
    SetText(record, 0, "abc");
    SetText(record, 1, "xy");
    // Garbage behind the terminators is not stored.
    const TqmFieldDescriptor* shortField = Fields()->FieldDescriptor(0);
    const TqmFieldDescriptor* nullField = Fields()->FieldDescriptor(1);
    std::vector<uint8_t> dirty = record;
    // Byte 10 lies behind the length byte and "abc", and byte 7 below lies behind "xy" and its
    // terminator, so neither belongs to its string.
    dirty[size_t(shortField->Offset()) + 10] = 0xEE;
    dirty[size_t(nullField->Offset()) + 7] = 0xEE;
    EXPECT_EQ(Decompress(Compress(dirty), Compress(dirty).size()), record);
}

// Strings that fill their fields without a terminator, and a length byte past the field, stay inside
// their fields in both directions.
TEST_F(SmartCompressionTest, StringsWithoutTerminatorStayInsideTheirFields)
{
    std::vector<uint8_t> record = NewRecord();
    const auto length = [&](int32_t aField) { return size_t(Fields()->FieldDescriptor(aField)->Length()); };
    Set(record, 1, std::string(length(1), 'n').data());
    Set(record, 2, std::string(length(2), 'w').data());
    std::vector<uint8_t> overlong(length(0), 'o');
    overlong[0] = 0xFF;
    Set(record, 0, overlong.data());
    std::vector<uint8_t> packed = Compress(record);
    // One byte of null bits and the three full fields, with no terminator added; Count and Price
    // are null and take no room. The length byte 0xFF is stored as it stands, since the record
    // must come back equal.
    EXPECT_EQ(packed.size(), 1 + length(0) + length(1) + length(2));
    EXPECT_EQ(Decompress(packed, packed.size()), record);
}

TEST_F(SmartCompressionTest, RandomRecordsSurviveTheRoundTrip)
{
    std::mt19937 random(5);
    for (int round = 0; round < 500; ++round)
    {
        std::vector<uint8_t> record = NewRecord();
        for (int32_t field = 0; field < Fields()->FieldCount(); ++field)
        {
            if (random() % 4 == 0) continue;
            // About a third of the bytes are zero, so terminators fall at random places or are
            // missing.
            std::vector<uint8_t> value(size_t(Fields()->FieldDescriptor(field)->Length()));
            for (uint8_t& b : value)
                b = uint8_t(random() % 3 == 0 ? 0 : random());
            // Keeps the length byte between 0 and the field's length less one, so it never points
            // past the field.
            if (field == 0) value[0] = uint8_t(random() % value.size());
            Set(record, field, value.data());
        }
        std::vector<uint8_t> packed = Compress(record);
        std::vector<uint8_t> back = Decompress(packed, packed.size());
        // What comes back compresses the same: only bytes behind terminators were dropped.
        EXPECT_EQ(Compress(back), packed);
        for (int32_t field = 0; field < Fields()->FieldCount(); ++field)
            EXPECT_EQ(Fields()->IsRecordFieldNull(field, back.data()),
                      Fields()->IsRecordFieldNull(field, record.data()));
    }
}

TEST_F(SmartCompressionTest, DataCutShortOrGarbledIsDamageNeverAnOverrun)
{
    std::vector<uint8_t> record = NewRecord();
    SetText(record, 0, "hello");
    SetText(record, 1, "world");
    SetWide(record, 2, u"ab");
    SetValue<double>(record, 4, 2.5);
    std::vector<uint8_t> packed = Compress(record);
    // The full form takes 27 bytes: 1 for the null bits, 6 for each string and 8 for the double.
    // Each shorter size, from 0 to 26, must be refused, even when only the last byte of the double
    // is missing.
    for (size_t size = 0; size < packed.size(); ++size)
        test::ExpectCode(qmDamagedRecordErrorCode, [&] { Decompress(packed, size); });

    std::mt19937 random(9);
    for (int round = 0; round < 2000; ++round)
    {
        std::vector<uint8_t> garbage(random() % 60);
        for (uint8_t& b : garbage)
            b = uint8_t(random());
        try
        {
            // Garbage may happen to decode, which is accepted. If it is refused, the error must be
            // the damaged record code, and an exception of another type fails the test.
            Decompress(garbage, garbage.size());
        }
        catch (const EqmBaseException& e)
        {
            EXPECT_EQ(e.ErrorCode(), qmDamagedRecordErrorCode);
        }
    }
}

} // namespace
} // namespace qm
