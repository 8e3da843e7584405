/*
 * Tests the fields container: record layout, values and null flags in record images, structural
 * changes with their notifications, lookups, and streams. A record holds the fields packed one
 * after another, then a null area in 32-bit words where a set bit means null; the aligned layout
 * rounds the field area up to four bytes first, and version 1 does not. Two helper tables feed
 * most tests, and the literal offsets and lengths in the checks are worked out from them, so
 * changing a table means recalculating those numbers. Damaged streams are built by hand, since the
 * container itself would write matching values.
 */
#include "dictionary/qmsdFieldsDescriptor.h"

#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "platform/WideStrings.h"
#include "qmsdDictionaryTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace qm
{
namespace
{

using test::NewTestDictionary;
using test::Raised;
using test::TChange;
using test::TTestDependant;
using test::TTestDictionaryPtr;

// gtest prints the field names in failure messages, which needs UTF-8 instead of UTF-16.
std::string U8(std::u16string_view s)
{
    return Utf16ToUtf8(s);
}

struct FieldDef
{
    // Just a pointer: the text must outlive the definition, which is why MixedTable keeps its
    // generated names in a static array.
    const char16_t* Name;
    TqmFieldType Type;
    int32_t Units;
    int32_t Length;
    int32_t Offset;
};

// Integers, strings of several widths, Boolean, dates and BLOBs, then bytes up to 35 fields.
std::vector<FieldDef> MixedTable()
{
    // Offsets are running sums of the lengths, without gaps: Name starts at 4 and takes 21 bytes,
    // so Active is at 25 and the four-byte Born at 26. The twelve fields end at 87 + 101 = 188,
    // where the byte fields begin.
    std::vector<FieldDef> defs = {
        {u"ID", qmtInt32, 0, 4, 0},           {u"Name", qmtNullString, 20, 21, 4},
        {u"Active", qmtBoolean, 0, 1, 25},    {u"Born", qmtDate, 0, 4, 26},
        {u"Notes", qmtBlobMemo, 0, 8, 30},    {u"Code", qmtShortString, 10, 11, 38},
        {u"Title", qmtWideString, 5, 12, 49}, {u"Total", qmtInt64, 0, 8, 61},
        {u"Stamp", qmtDateTime, 0, 8, 69},    {u"Photo", qmtBlob, 0, 8, 77},
        {u"Small", qmtInt16, 0, 2, 85},       {u"Remarks", qmtNullString, 100, 101, 87},
    };
    // Static because the definitions keep c_str() pointers into these strings after the function
    // has returned.
    static const std::array<std::u16string, 23> byteNames = []
    {
        std::array<std::u16string, 23> names;
        // The names run from F12 to F34, so the digits match the field number.
        for (int i = 0; i < 23; ++i)
            names[size_t(i)] = u"F" + Utf8ToUtf16(std::to_string(i + 12));
        return names;
    }();
    // The last byte field is at 188 + 22 = 210, so the fields end at 211. That is deliberately no
    // multiple of four, which makes the two layouts differ.
    for (int i = 0; i < 23; ++i)
        defs.push_back({byteNames[size_t(i)].c_str(), qmtByte, 0, 1, 188 + i});
    return defs;
}

void AddFields(TqmFieldsDescriptor& aFields, const std::vector<FieldDef>& aDefs)
{
    // Length and Offset are not passed on; they are the values the container is expected to work
    // out.
    for (const FieldDef& def : aDefs)
        aFields.AddField(def.Name, u"", def.Type, def.Units, 0, false);
}

// Three fields: Int32 (4), NullString 20 (21), Boolean (1).
void AddSmallTable(TqmFieldsDescriptor& aFields)
{
    // The offsets are 0, 4 and 25 and the fields end at 26. Aligned that is 28, and one null word
    // of four bytes makes a record of 32. The record tests use these numbers as literals.
    aFields.AddField(u"ID", u"", qmtInt32, 0, 0, false);
    aFields.AddField(u"Name", u"", qmtNullString, 20, 0, false);
    aFields.AddField(u"Flag", u"", qmtBoolean, 0, 0, false);
}

std::vector<int32_t> Offsets(const TqmFieldsDescriptor& aFields)
{
    std::vector<int32_t> offsets;
    for (int32_t i = 0; i < aFields.FieldCount(); ++i)
        offsets.push_back(aFields.FieldDescriptor(i)->Offset());
    return offsets;
}

std::vector<std::u16string> Names(const TqmFieldsDescriptor& aFields)
{
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < aFields.FieldCount(); ++i)
        names.push_back(aFields.FieldDescriptor(i)->Name());
    return names;
}

// ---------------------------------------------------------------------------------------------
// Record layout

TEST(FieldsLayout, MixedTableInAlignedAndVersion1Layouts)
{
    struct Case
    {
        int32_t Version;
        int32_t NullOffset;
    };
    // The fields end at 211. Versions 3 and 4 move the null area up to 212, while version 1 leaves
    // it at 211.
    for (const Case c : {Case{3, 212}, Case{4, 212}, Case{1, 211}})
    {
        SCOPED_TRACE(c.Version);
        TTestDictionaryPtr dict = NewTestDictionary(c.Version);
        TqmFieldsDescriptor& fields = *dict->Fields;
        const std::vector<FieldDef> defs = MixedTable();
        AddFields(fields, defs);
        ASSERT_EQ(fields.FieldCount(), 35);
        for (int32_t i = 0; i < fields.FieldCount(); ++i)
        {
            const TqmFieldDescriptor* field = fields.FieldDescriptor(i);
            EXPECT_EQ(field->Number(), i);
            EXPECT_EQ(field->Length(), defs[size_t(i)].Length) << U8(field->Name());
            EXPECT_EQ(field->Offset(), defs[size_t(i)].Offset) << U8(field->Name());
        }
        EXPECT_EQ(fields.FieldsOffset(), 0);
        EXPECT_EQ(fields.LogicalRecordLength(), c.NullOffset);
        // Two null words; the record counts from the aligned length in both layouts.
        EXPECT_EQ(fields.RecordLength(), 220);

        // Eight guard bytes follow the record, and the 0xAB filling reveals bytes that InitRecord
        // skips or writes too far.
        std::vector<uint8_t> record(size_t(fields.RecordLength()) + 8, 0xAB);
        fields.InitRecord(record.data());
        for (int32_t i = 0; i < fields.RecordLength(); ++i)
        {
            // 35 null bits fill five bytes, from a null area of two words: 212 + 8 = 220. The
            // bytes after those five are zero in both layouts.
            const bool nullByte = i >= c.NullOffset && i < c.NullOffset + 5;
            EXPECT_EQ(record[size_t(i)], nullByte ? 0xFF : 0x00) << "byte " << i;
        }
        EXPECT_EQ(record[size_t(fields.RecordLength())], 0xAB); // nothing written past the record

        // Field 32 is bit 0 of the second null word.
        const int32_t value = 7;
        fields.SetRecordField(32, record.data(), &value);
        // Writing a value clears the field's bit: 0xFF without bit 0 is 0xFE. Fields 31 and 33 on
        // either side stay null.
        EXPECT_EQ(record[size_t(c.NullOffset + 4)], 0xFE);
        EXPECT_FALSE(fields.IsRecordFieldNull(32, record.data()));
        EXPECT_TRUE(fields.IsRecordFieldNull(31, record.data()));
        EXPECT_TRUE(fields.IsRecordFieldNullFast(33, record.data()));
        // The source is a four-byte integer, but a Byte field copies one byte, the lowest on a
        // little-endian machine.
        EXPECT_EQ(record[size_t(fields.FieldDescriptor(32)->Offset())], 7);
    }
}

TEST(FieldsLayout, SmallTableExample)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldsDescriptor& fields = *dict->Fields;
    AddSmallTable(fields);
    EXPECT_EQ(Offsets(fields), (std::vector<int32_t>{0, 4, 25}));
    EXPECT_EQ(fields.LogicalRecordLength(), 28);
    EXPECT_EQ(fields.RecordLength(), 32);
    // Filled with 0x11 so that a byte InitRecord leaves alone, padding included, would show.
    std::vector<uint8_t> record(32, 0x11);
    fields.InitRecord(record.data());
    EXPECT_EQ(record[28], 0xFF); // whole bytes, although there are three fields
    EXPECT_EQ((std::vector<uint8_t>(record.begin() + 29, record.end())), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ((std::vector<uint8_t>(record.begin(), record.begin() + 28)), std::vector<uint8_t>(28, 0));
}

TEST(FieldsLayout, Version1PutsTheNullWordRightAfterTheFields)
{
    TTestDictionaryPtr dict = NewTestDictionary(1);
    TqmFieldsDescriptor& fields = *dict->Fields;
    fields.AddField(u"A", u"", qmtInt32, 0, 0, false);
    fields.AddField(u"B", u"", qmtBoolean, 0, 0, false);
    // 4 + 1 = 5 bytes of fields, so the null byte is at offset 5. The record is still 12 bytes: 5
    // rounded up to 8, plus a null word of 4.
    EXPECT_EQ(fields.LogicalRecordLength(), 5);
    EXPECT_EQ(fields.RecordLength(), 12);
    std::vector<uint8_t> record(12, 0x11);
    fields.InitRecord(record.data());
    EXPECT_EQ(record, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0}));

    // Upgrading the dictionary aligns the null area.
    fields.UpdateLogRecLenAlign();
    EXPECT_EQ(fields.LogicalRecordLength(), 8);
}

TEST(FieldsLayout, NoFieldsAndNoDictionary)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    // Without fields there is no null word either, so the record is empty and InitRecord must
    // leave the buffer as it is.
    EXPECT_EQ(dict->Fields->RecordLength(), 0);
    std::array<uint8_t, 4> record{1, 2, 3, 4};
    dict->Fields->InitRecord(record.data());
    EXPECT_EQ(record, (std::array<uint8_t, 4>{1, 2, 3, 4}));

    // The layout depends on the dictionary's version: without one there is none.
    TqmFieldsDescriptor* orphan = qmNew<TqmFieldsDescriptor>(nullptr);
    EXPECT_EQ(Raised([&] { orphan->AddField(u"A", u"", qmtInt32, 0, 0, false); }).Code, 8712u);
    EXPECT_EQ(Raised([&] { (void)orphan->RecordLength(); }).Code, 8712u);
    qmFree(orphan);
}

TEST(FieldsLayout, RecordsBeyondThirtyTwoBitLengthsAreRefused)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldsDescriptor& fields = *dict->Fields;
    // The widest strings: each is almost 2 GB.
    fields.AddField(u"A", u"", qmtNullString, INT32_MAX - 8, 0, false);
    // The first field takes its units and a terminator, INT32_MAX - 7 bytes, so there is no room
    // for a second string.
    const test::TRaised tooLong =
        Raised([&] { fields.AddField(u"B", u"", qmtWideString, INT32_MAX, 0, false); });
    EXPECT_EQ(tooLong.Code, 15495u);
    // A field whose record would just overflow with its null word is refused too.
    const test::TRaised nullWord = Raised([&] { fields.AddField(u"C", u"", qmtByte, 0, 0, false); });
    // The first field ends at 2147483640. One byte more is aligned to 2147483644, and the null
    // word brings that to 2147483648, one above INT32_MAX.
    EXPECT_EQ(nullWord.Code, 15495u);
    // The refused fields must leave no trace: the table still has one field and the record length
    // of that field alone.
    EXPECT_EQ(fields.FieldCount(), 1);
    EXPECT_EQ(fields.RecordLength(), int32_t(qmAlignRecLen(INT32_MAX - 7) + 4));

    // A negative width would place the next fields before this one.
    const test::TRaised negative = Raised([&] { fields.AddField(u"D", u"", qmtByteArray, -5, 0, false); });
    EXPECT_EQ(negative.Code, 10001u);
    EXPECT_EQ(negative.Message, u"Units must be > 0");
    EXPECT_EQ(fields.FieldCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Field values and null flags in record images

class FieldsRecordTest : public ::testing::Test
{
  protected:
    // Runs before each test, so each starts with the small table and a record in which the three
    // fields are null.
    void SetUp() override
    {
        AddSmallTable(fields);
        record.assign(size_t(fields.RecordLength()), 0);
        fields.InitRecord(record.data());
    }

    // Members are initialised in the order they are declared. dict has to stay above fields, which
    // refers to a container that dict owns.
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldsDescriptor& fields = *dict->Fields;
    std::vector<uint8_t> record;
};

TEST_F(FieldsRecordTest, SetGetAndNullFlags)
{
    const int32_t id = 0x01020304;
    // A value pointer stores the bytes and clears the null flag; a null pointer, used further
    // down, makes the field null.
    fields.SetRecordField(0, record.data(), &id);
    EXPECT_FALSE(fields.IsRecordFieldNull(0, record.data()));
    // Byte 28 is the first of the null area. Field 0 owns bit 0, so 0xFF becomes 0xFE.
    EXPECT_EQ(record[28], 0xFE);
    bool isNull = true;
    int32_t read = 0;
    fields.GetRecordField(0, record.data(), isNull, &read);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(read, id);

    // Null zeroes the bytes; "not null" keeps what is there.
    fields.SetRecordField(0, record.data(), nullptr);
    EXPECT_TRUE(fields.IsRecordFieldNull(0, record.data()));
    EXPECT_EQ((std::vector<uint8_t>(record.begin(), record.begin() + 4)), std::vector<uint8_t>(4, 0));
    const char name[21] = "abc";
    fields.SetRecordField(1, record.data(), name); // copies the field's 21 bytes
    fields.SetRecordFieldNull(1, record.data(), true);
    // Name starts at offset 4, so this is its first character, cleared when the flag was set.
    EXPECT_EQ(record[4], 0);
    std::memcpy(record.data() + 4, "xyz", 4);
    fields.SetRecordFieldNull(1, record.data(), false);
    EXPECT_FALSE(fields.IsRecordFieldNull(1, record.data()));
    EXPECT_EQ(record[4], 'x');

    // A nil record is all null and copies nothing.
    read = 42;
    fields.GetRecordField(0, nullptr, isNull, &read);
    EXPECT_TRUE(isNull);
    EXPECT_EQ(read, 42);
    EXPECT_TRUE(fields.IsRecordFieldNull(2, nullptr));
}

TEST_F(FieldsRecordTest, FieldNumbersOutsideTheTableAreRefused)
{
    bool isNull;
    // The nearest numbers on both sides of the valid range 0 to 2. Reading, writing and both flag
    // calls refuse them alike.
    for (int32_t bad : {-1, 3})
    {
        const test::TRaised raised =
            Raised([&] { fields.GetRecordField(bad, record.data(), isNull, nullptr); });
        EXPECT_EQ(raised.Code, 9999u);
        EXPECT_EQ(raised.Message, u"Index out of bounds: " + Utf8ToUtf16(std::to_string(bad)));
        EXPECT_EQ(Raised([&] { fields.SetRecordField(bad, record.data(), nullptr); }).Code, 9999u);
        EXPECT_EQ(Raised([&] { fields.SetRecordFieldNull(bad, record.data(), true); }).Code, 9999u);
        EXPECT_EQ(Raised([&] { fields.IsRecordFieldNull(bad, record.data()); }).Code, 9999u);
    }
    // By name: an unknown name arrives as -1.
    const test::TRaised byName = Raised([&] { fields.fsdGetFieldByNameAsVariant(record.data(), u"Nope"); });
    EXPECT_EQ(byName.Code, 9999u);
    EXPECT_EQ(byName.Message, u"Index out of bounds: -1");
}

TEST_F(FieldsRecordTest, FilterAccess)
{
    TqmFieldType type;
    uint16_t size = 0;
    // Points at a local variable first, so that a result left untouched can be told from one set
    // to null.
    const void* value = &size;
    // A number outside the table gives false here, where GetRecordField raises an error.
    EXPECT_FALSE(fields.GetRecordFieldForFilter(3, record.data(), type, size, value));
    EXPECT_EQ(value, &size); // nothing set
    // A null field also gives false, but type and size are filled in and value becomes null.
    EXPECT_FALSE(fields.GetRecordFieldForFilter(1, record.data(), type, size, value));
    EXPECT_EQ(type, qmtNullString);
    EXPECT_EQ(size, 21);
    EXPECT_EQ(value, nullptr);
    fields.SetRecordFieldNull(1, record.data(), false);
    // Clearing the flag is enough to make the field readable. The returned pointer leads into the
    // record itself, at offset 4, and is not a copy.
    EXPECT_TRUE(fields.GetRecordFieldForFilter(1, record.data(), type, size, value));
    EXPECT_EQ(value, record.data() + 4);
    EXPECT_EQ(fields.GetRecordFieldForFilter(1, record.data()), record.data() + 4);
    // The short form returns the pointer directly, so a null record and a null field look the same
    // to its caller.
    EXPECT_EQ(fields.GetRecordFieldForFilter(1, nullptr), nullptr);
    EXPECT_EQ(fields.GetRecordFieldForFilter(0, record.data()), nullptr);
}

TEST(FieldsRecord, FieldsSourceGivesShortStringsByTheirLengthByte)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldsDescriptor& fields = *dict->Fields;
    fields.AddField(u"ID", u"", qmtInt32, 0, 0, false);
    fields.AddField(u"Short", u"", qmtShortString, 10, 0, false);
    std::vector<uint8_t> record(size_t(fields.RecordLength()));
    fields.InitRecord(record.data());
    // A ShortString starts with its length, here 3; the rest of the array is zero.
    const uint8_t text[11] = {3, 'a', 'b', 'c'};
    fields.SetRecordField(1, record.data(), text);

    IqmFieldsSource& source = fields;
    uint16_t type = 0, size = 0, codePage = 1;
    bool isNull = true;
    const void* value = nullptr;
    ASSERT_TRUE(source.GetFieldForFilter(1, nullptr, record.data(), type, size, isNull, value, codePage));
    EXPECT_EQ(type, qmtShortString);
    // The size comes from the length byte, not from the 10 units. The field is at offset 4 and its
    // length byte is skipped, so the text starts at 5.
    EXPECT_EQ(size, 3);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(value, record.data() + 5);
    ASSERT_TRUE(source.GetFieldForFilter(0, nullptr, record.data(), type, size, isNull, value, codePage));
    EXPECT_EQ(size, 10); // the units
    // Field 0 was never written. The call still succeeds and reports the null through isNull;
    // false is kept for a number outside the table.
    EXPECT_TRUE(isNull);
    EXPECT_FALSE(source.GetFieldForFilter(2, nullptr, record.data(), type, size, isNull, value, codePage));
    EXPECT_FALSE(source.CanReadBlobs());
    EXPECT_EQ(source.GetSourceObject(), nullptr);
    EXPECT_EQ(source.GetFieldCount(), 2);
    TqmIntf<IqmFieldDescriptor> field;
    source.GetFieldDescriptor(1, field);
    EXPECT_EQ(field->GetName(), u"Short");
    EXPECT_EQ(field->GetUnits(), 10);
}

TEST_F(FieldsRecordTest, VariantsInAndOut)
{
    fields.fsdSetFieldByIndexAsVariant(record.data(), 0, Variant(int32_t(7)));
    // The name is given in upper case and read back in lower case, as lookups ignore case.
    fields.fsdSetFieldByNameAsVariant(record.data(), u"NAME", Variant(std::u16string(u"Tanaka")));
    EXPECT_EQ(fields.fsdGetFieldByIndexAsVariant(record.data(), 0).AsInteger(), 7);
    EXPECT_EQ(fields.fsdGetFieldByNameAsVariant(record.data(), u"name").AsString(), u"Tanaka");
    // Flag was not written and is still null from InitRecord. Without a record, each field reads
    // as Null.
    EXPECT_TRUE(fields.fsdGetFieldByIndexAsVariant(record.data(), 2).IsNull());
    EXPECT_TRUE(fields.fsdGetFieldByIndexAsVariant(nullptr, 0).IsNull());
    // Each field gets its own line ending in CR LF, and a null value is printed as <?>.
    EXPECT_EQ(fields.RecordBufferToString(record.data()), u"ID: 7\r\nName: Tanaka\r\nFlag: <?>\r\n");

    // Null sets the flag and zeroes the bytes.
    fields.fsdSetFieldByIndexAsVariant(record.data(), 1, Variant::Null());
    EXPECT_TRUE(fields.IsRecordFieldNull(1, record.data()));
    EXPECT_EQ((std::vector<uint8_t>(record.begin() + 4, record.begin() + 25)), std::vector<uint8_t>(21, 0));

    // A failed conversion leaves zero bytes behind, not null.
    EXPECT_ANY_THROW(fields.fsdSetFieldByIndexAsVariant(record.data(), 0, Variant(std::u16string(u"seven"))));
    // By the time the conversion fails, the null flag is cleared and the bytes are zeroed, so the
    // field reads as 0 and not as its former 7.
    EXPECT_FALSE(fields.IsRecordFieldNull(0, record.data()));
    EXPECT_EQ((std::vector<uint8_t>(record.begin(), record.begin() + 4)), std::vector<uint8_t>(4, 0));
}

// An integer field takes every integer form alike: its bytes, its null flag cleared, its neighbours
// untouched; what does not fit is refused as before.
TEST_F(FieldsRecordTest, IntegerFieldTakesEveryIntegerForm)
{
    struct Case
    {
        const char* name;
        Variant value;
        int32_t stored;
        bool refused = false;
    } cases[] = {
        {"int", Variant(int32_t(7)), 7},
        {"negative int", Variant(int32_t(-2)), -2},
        {"lowest int", Variant(INT32_MIN), INT32_MIN},
        {"highest int", Variant(INT32_MAX), INT32_MAX},
        {"int64", Variant(int64_t(-40000)), -40000},
        {"text", Variant(std::u16string(u"123")), 123},
        {"8-bit text", Variant(std::string("456")), 456},
        {"int64 too wide", Variant(int64_t(1) << 40), 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh image for each case makes field 0 null again, so a cleared flag must come from
        // this case.
        fields.InitRecord(record.data());
        // Name lies right behind the integer, so a write that is too wide would damage this text.
        fields.fsdSetFieldByIndexAsVariant(record.data(), 1, Variant(std::u16string(u"kept")));
        const std::vector<uint8_t> before = record;
        if (c.refused)
            EXPECT_ANY_THROW(fields.fsdSetFieldByIndexAsVariant(record.data(), 0, c.value));
        else
            fields.fsdSetFieldByIndexAsVariant(record.data(), 0, c.value);
        int32_t raw = 0;
        std::memcpy(&raw, record.data(), sizeof raw);
        // The refused case expects 0 as well, because the bytes are cleared before the conversion
        // fails.
        EXPECT_EQ(raw, c.stored);
        EXPECT_FALSE(fields.IsRecordFieldNull(0, record.data()));
        EXPECT_TRUE(fields.IsRecordFieldNull(2, record.data()));
        EXPECT_EQ(fields.fsdGetFieldByIndexAsVariant(record.data(), 1).AsString(), u"kept");
        // Compares bytes 4 to 27, which are Name, Flag and the padding. The null byte at 28 is
        // left out because the bit of field 0 has changed there.
        EXPECT_TRUE(std::equal(record.begin() + 4, record.begin() + 28, before.begin() + 4));
    }
}

// ---------------------------------------------------------------------------------------------
// Structural changes and notifications

class FieldsStructureTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The same shape as the small table: offsets 0, 4 and 25, ending at 26 and aligned to 28.
        fields.AddField(u"A", u"", qmtInt32, 0, 0, false);
        fields.AddField(u"B", u"", qmtNullString, 20, 0, false);
        fields.AddField(u"C", u"", qmtBoolean, 0, 0, false);
        dependant = qmNew<TTestDependant>(dict.get());
    }
    // TearDown runs before the fixture's members are destroyed, so the dependant unregisters while
    // the dictionary and its containers still exist.
    void TearDown() override { qmFree(dependant); }

    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldsDescriptor& fields = *dict->Fields;
    TTestDependant* dependant = nullptr;
};

TEST_F(FieldsStructureTest, AddingRefusesBadAndDuplicateNames)
{
    // The name b collides with B because case is ignored; the message repeats the name as it was
    // given.
    const test::TRaised duplicate = Raised([&] { fields.AddField(u"b", u"", qmtInt32, 0, 0, false); });
    EXPECT_EQ(duplicate.Code, 10009u);
    EXPECT_EQ(duplicate.Message, u"Duplicated field name: b");
    EXPECT_EQ(Raised([&] { fields.AddField(u"", u"", qmtInt32, 0, 0, false); }).Code, 10038u);
    EXPECT_EQ(Raised([&] { fields.AddField(u"A:B", u"", qmtInt32, 0, 0, false); }).Code, 10038u);
    // With three fields, position 3 would still mean the end, so 4 is the first one refused.
    EXPECT_EQ(Raised([&] { fields.InsertFieldAt(4, u"D", u"", qmtInt32, 0, 0, false); }).Message,
              u"Index out of bounds: 4");
    EXPECT_EQ(fields.FieldCount(), 3);
    EXPECT_TRUE(dependant->FieldChanges.empty()); // AddField tells nobody

    // Adding, moving and removing check the read-only flag, and none of them may change the table
    // first.
    dict->ReadOnly = true;
    EXPECT_EQ(Raised([&] { fields.AddField(u"D", u"", qmtInt32, 0, 0, false); }).Code, 15500u);
    EXPECT_EQ(Raised([&] { fields.MoveField(0, 1); }).Code, 15500u);
    EXPECT_EQ(Raised([&] { fields.RemoveField(0); }).Code, 15500u);
    EXPECT_EQ(fields.FieldCount(), 3);
}

TEST_F(FieldsStructureTest, InsertRecomputesOffsetsAndNotifies)
{
    fields.InsertFieldAt(1, u"X", u"", qmtInt64, 0, 0, false);
    EXPECT_EQ(Names(fields), (std::vector<std::u16string>{u"A", u"X", u"B", u"C"}));
    // The eight bytes of X at offset 4 push B to 12 and C to 12 + 21 = 33. The fields end at 34,
    // aligned to 36.
    EXPECT_EQ(Offsets(fields), (std::vector<int32_t>{0, 4, 12, 33}));
    EXPECT_EQ(fields.FieldDescriptor(2)->Number(), 2);
    EXPECT_EQ(fields.LogicalRecordLength(), 36);
    // An insertion is reported as old number -1 and the new position, once before and once after
    // the change.
    EXPECT_EQ(dependant->FieldChanges, (std::vector<TChange>{{true, -1, 1}, {false, -1, 1}}));

    // At the end it behaves as AddField but still tells dependants before.
    dependant->FieldChanges.clear();
    fields.InsertFieldAt(4, u"Y", u"", qmtInt16, 0, 0, false);
    EXPECT_EQ(fields.FieldDescriptor(4)->Offset(), 34);
    // No existing field gets a new number, and no call after the change is made.
    EXPECT_EQ(dependant->FieldChanges, (std::vector<TChange>{{true, -1, 4}}));
}

TEST_F(FieldsStructureTest, MoveKeepsTheTotalAndRenumbers)
{
    // The second argument is the field's final number. A ends up behind C at 21 + 1 = 22, and the
    // end stays at 26, aligned to 28.
    fields.MoveField(0, 2);
    EXPECT_EQ(Names(fields), (std::vector<std::u16string>{u"B", u"C", u"A"}));
    EXPECT_EQ(Offsets(fields), (std::vector<int32_t>{0, 21, 22}));
    EXPECT_EQ(fields.LogicalRecordLength(), 28);
    EXPECT_EQ(fields.FieldDescriptor(2)->Number(), 2);
    EXPECT_EQ(dependant->FieldChanges, (std::vector<TChange>{{true, 0, 2}, {false, 0, 2}}));

    dependant->FieldChanges.clear();
    // Moving a field to its own place is no change, so nobody is told.
    fields.MoveField(1, 1);
    EXPECT_TRUE(dependant->FieldChanges.empty());
    // Unlike an insertion, a move cannot go to position 3 of three fields, since the last number
    // is 2.
    EXPECT_EQ(Raised([&] { fields.MoveField(0, 3); }).Message, u"Index out of bounds: 3");
    EXPECT_EQ(Raised([&] { fields.MoveField(-1, 0); }).Message, u"Index out of bounds: -1");
}

TEST_F(FieldsStructureTest, RemoveRenumbersAndSkipsTheAfterCallForTheLastField)
{
    // Numbers outside the table are ignored without an error or a notification, unlike in
    // MoveField.
    fields.RemoveField(-1);
    fields.RemoveField(3);
    EXPECT_TRUE(dependant->FieldChanges.empty());

    fields.RemoveField(0);
    EXPECT_EQ(Names(fields), (std::vector<std::u16string>{u"B", u"C"}));
    EXPECT_EQ(Offsets(fields), (std::vector<int32_t>{0, 21}));
    // B and C take 21 + 1 = 22 bytes, aligned to 24; the null word makes the record 28.
    EXPECT_EQ(fields.LogicalRecordLength(), 24);
    EXPECT_EQ(fields.RecordLength(), 28);
    EXPECT_EQ(dependant->FieldChanges, (std::vector<TChange>{{true, 0, -1}, {false, 0, -1}}));

    dependant->FieldChanges.clear();
    // C is number 1 by now and the last field, so no remaining field is renumbered.
    fields.RemoveField(1);
    EXPECT_EQ(dependant->FieldChanges, (std::vector<TChange>{{true, 1, -1}}));
    // The remaining 21 bytes still round up to 24.
    EXPECT_EQ(fields.LogicalRecordLength(), 24);
}

TEST_F(FieldsStructureTest, ARefusedRemovalChangesNothing)
{
    // The dependant throws in the call before the change, so numbers and offsets must be as they
    // were. Its own error code reaches the caller.
    dependant->Protected = 1;
    EXPECT_EQ(Raised([&] { fields.RemoveField(1); }).Code, 15502u);
    EXPECT_EQ(Names(fields), (std::vector<std::u16string>{u"A", u"B", u"C"}));
    EXPECT_EQ(Offsets(fields), (std::vector<int32_t>{0, 4, 25}));
}

TEST_F(FieldsStructureTest, ClearTellsEveryFieldLastFirst)
{
    // The calls before the change come for all three fields, from 2 down to 0, and then the calls
    // after it in the same order. The last field gets one too, unlike in RemoveField.
    fields.Clear(true);
    EXPECT_EQ(fields.FieldCount(), 0);
    EXPECT_EQ(fields.RecordLength(), 0);
    EXPECT_EQ(
        dependant->FieldChanges,
        (std::vector<TChange>{
            {true, 2, -1}, {true, 1, -1}, {true, 0, -1}, {false, 2, -1}, {false, 1, -1}, {false, 0, -1}}));
}

TEST_F(FieldsStructureTest, CopyingAFieldTakesItsSettingsButKeepsItsPlace)
{
    TTestDictionaryPtr other = NewTestDictionary();
    TqmFieldDescriptor* source = other->Fields->AddField(u"Price", u"unit price", qmtInt16, 0, 0, true);
    source->SetNoClientAccess(true);
    // Without a class argument the default value is a constant one, which the cast relies on.
    static_cast<TqmConstDefaultValueDescriptor*>(source->AddDefaultValue())
        ->SetAsVariant(Variant(int32_t(7)));

    TqmFieldDescriptor* copy = fields.AddField(source);
    // The copy is appended as number 3 and starts at 26, where C ends. It takes the source's
    // settings but not its identifier.
    EXPECT_EQ(copy->Number(), 3);
    EXPECT_EQ(copy->Offset(), 26);
    EXPECT_EQ(copy->Length(), 2);
    EXPECT_TRUE(copy->Required());
    EXPECT_TRUE(copy->NoClientAccess());
    EXPECT_EQ(copy->Desc(), u"unit price");
    EXPECT_NE(copy->ID(), source->ID());
    auto* value = dynamic_cast<TqmConstDefaultValueDescriptor*>(copy->DefaultValue());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->AsVariant().AsInteger(), 7);
    EXPECT_TRUE(copy->IsEqual(source) == false); // offsets differ
}

// ---------------------------------------------------------------------------------------------
// Lookups

TEST(FieldsLookup, NamesIgnoreCaseThroughTheLowerCaseKeyWithAndWithoutCache)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldsDescriptor& fields = *dict->Fields;
    AddFields(fields, MixedTable());
    // The first pass searches without a cache and the second with it; both must give the same
    // answers for the same table.
    for (bool cached : {false, true})
    {
        SCOPED_TRACE(cached);
        if (cached) fields.ActivateCache();
        for (int32_t i = 0; i < fields.FieldCount(); ++i)
        {
            const std::u16string& name = fields.FieldDescriptor(i)->Name();
            EXPECT_EQ(fields.GetFieldFromName(name), i);
            EXPECT_EQ(fields.GetFieldFromName(CharUpper(name)), i);
            // The fast lookup expects a name that is already in lower case and does not convert
            // it, which is why NAME is not found below.
            EXPECT_EQ(fields.GetFieldFromNameFast(CharLower(name)), i);
        }
        EXPECT_EQ(fields.GetFieldFromNameFast(u"NAME"), -1);
        EXPECT_EQ(fields.GetFieldFromName(u"missing"), -1);
        EXPECT_EQ(fields.RecordLength(), 220);
    }
    fields.DeactivateCache();
    // Lookups still work once the cache is gone.
    EXPECT_EQ(fields.GetFieldFromName(u"remarks"), 11);

    TStringList list;
    // The old entry shows that GetFields replaces the list's content: 35 entries remain, not 36.
    list.Add(u"old");
    fields.GetFields(list);
    ASSERT_EQ(list.Count(), 35);
    EXPECT_EQ(list.Strings(1), u"Name");
    // Each name is paired with a pointer to the container's own descriptor, so the list does not
    // own these objects.
    EXPECT_EQ(list.Objects(1), fields.FieldDescriptor(1));
}

TEST(FieldsLookup, SpecialFieldsAndSameFields)
{
    TTestDictionaryPtr a = NewTestDictionary();
    TTestDictionaryPtr b = NewTestDictionary();
    // A value no lookup would give, so that an untouched output shows.
    int32_t field = -5;
    EXPECT_FALSE(a->Fields->HasSameFields(b->Fields)); // no fields on either side
    a->Fields->AddField(u"N", u"", qmtWord32, 0, 0, false);
    b->Fields->AddField(u"N", u"", qmtAutoInc, 0, 0, false);
    EXPECT_TRUE(a->Fields->HasSameFields(b->Fields));
    EXPECT_FALSE(a->Fields->HasAutoIncField(field));
    // Without a match the output still changes, here to the field count of 1, so the return value
    // has to be checked before it is used.
    EXPECT_EQ(field, 1);
    EXPECT_TRUE(b->Fields->HasAutoIncField(field));
    EXPECT_EQ(field, 0);

    // Two different BLOB types under one name; the comparison counts them as a BLOB field they
    // have in common.
    a->Fields->AddField(u"M", u"", qmtBlobMemo, 0, 0, false);
    b->Fields->AddField(u"M", u"", qmtBlobGraphic, 0, 0, false);
    a->Fields->AddField(u"R", u"", qmtRecRev, 0, 0, false);
    b->Fields->AddField(u"R", u"", qmtInt32, 0, 0, false);
    TqmList blobs;
    EXPECT_FALSE(a->Fields->HasSameFields(b->Fields, &blobs)); // RecRev and Int32 differ in meaning
    // M was collected before the pair R failed, so the list is filled even though the result is
    // false.
    EXPECT_EQ(blobs.Count(), 1);
    EXPECT_TRUE(a->Fields->HasRecRevField(field));
    EXPECT_EQ(field, 2);

    EXPECT_TRUE(a->Fields->HasBlobFields());
    a->Fields->AddField(u"P", u"", qmtBlob, 0, 0, false);
    EXPECT_TRUE(a->Fields->HasBlobFields(&blobs));
    // The list held one entry from the comparison above. Two now, and not three, means it is
    // emptied before it is filled.
    ASSERT_EQ(blobs.Count(), 2);
    // The entries are field numbers stored in the pointer slots, here 1 for M and 3 for P, and
    // must not be dereferenced.
    EXPECT_EQ(blobs.Items(0), reinterpret_cast<void*>(intptr_t(1)));
    EXPECT_EQ(blobs.Items(1), reinterpret_cast<void*>(intptr_t(3)));
    EXPECT_FALSE(b->Fields->HasSameFields(a->Fields)); // different counts
}

TEST(FieldsLookup, OriginalFieldCount)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldsDescriptor& fields = *dict->Fields;
    AddSmallTable(fields);
    // While no count is stored, the current number of fields is the answer; setting 0 goes back to
    // that.
    EXPECT_EQ(fields.OriginalFieldCount(), 3);
    fields.SetOriginalFieldCount(2);
    EXPECT_EQ(fields.OriginalFieldCount(), 2);
    // The count is kept as text among the item's custom strings.
    EXPECT_EQ(fields.CustomStrings().Values(u"OriginalFieldCount"), u"2");
    fields.SetOriginalFieldCount(0);
    EXPECT_EQ(fields.OriginalFieldCount(), 3);
    fields.CustomStrings().SetValues(u"OriginalFieldCount", u"two");
    // The text is converted when the count is read, so a bad value raises its error here and not
    // when it is stored.
    EXPECT_THROW(fields.OriginalFieldCount(), EConvertError);
}

// ---------------------------------------------------------------------------------------------
// Streams and checks

struct StreamField
{
    std::u16string Name;
    std::u16string TypeName;
    int32_t Units;
    int32_t Offset;
    int32_t Length;
    // Placed last with a default, so that a row names a class only when it needs an unusual one.
    std::u16string ClassName = u"TqmFieldDescriptor";
};

// A fields body as the engine writes it, with the offsets and lengths given.
std::vector<uint8_t> FieldsBody(const std::vector<StreamField>& aFields, int32_t aLogRecLen,
                                int32_t aLogRecLenAlign, int32_t aVersion = 2)
{
    // Offsets and lengths are written exactly as given, without a check, so that a test can store
    // values that contradict each other.
    return test::WriteValues(
        [&](TqmWriter& w)
        {
            test::WriteItemHeader(w);
            w.WriteInteger(aVersion);
            w.WriteInteger(int32_t(aFields.size()));
            for (const StreamField& f : aFields)
            {
                // What is needed to create the field comes first, from class name to required
                // flag; its item header and body follow.
                w.WriteString(f.ClassName);
                w.WriteString(f.Name);
                w.WriteString(u"");
                w.WriteString(f.TypeName);
                w.WriteInteger(f.Units);
                w.WriteInteger(0);
                w.WriteBoolean(false);
                test::WriteItemHeader(w);
                w.WriteInteger(3);
                // The stored offset and length, which CheckValid later compares with what type and
                // units give.
                w.WriteInteger(f.Offset);
                w.WriteInteger(f.Length);
                w.WriteBoolean(false); // no default value
                w.WriteBoolean(false); // client access
                w.WriteInteger(1);     // locale part: no own locale
                w.WriteBoolean(false);
                w.WriteBoolean(false); // no validations
            }
            // The two record lengths follow the fields: the plain sum of the lengths, then the
            // position of the null area.
            w.WriteInteger(aLogRecLen);
            w.WriteInteger(aLogRecLenAlign);
            w.WriteBoolean(false);
        });
}

TEST(FieldsStream, RoundTripKeepsEverything)
{
    TTestDictionaryPtr source = NewTestDictionary();
    AddFields(*source->Fields, MixedTable());
    source->Fields->FieldDescriptor(1)->SetDesc(u"family name");
    TTestDictionaryPtr copy = NewTestDictionary();
    // Saved for the copy version, which also carries what an old client would not get.
    test::LoadBody(*copy->Fields, test::SaveBody(*source->Fields, qmClientVersionCopy));
    EXPECT_TRUE(copy->Fields->IsEqual(source->Fields));
    EXPECT_EQ(copy->Fields->FieldDescriptor(1)->Desc(), u"family name");
    // Loading keeps the identifiers, where copying a field with AddField gives a new one.
    EXPECT_EQ(copy->Fields->FieldDescriptor(20)->ID(), source->Fields->FieldDescriptor(20)->ID());
    EXPECT_EQ(copy->Fields->RecordLength(), 220);
    copy->Fields->CheckValid(false);

    // The container has no old form at all, even for a table of plain fields, whereas a single
    // field can be saved for client version 19999.
    EXPECT_EQ(Raised([&] { test::SaveBody(*source->Fields, 19999); }).Code, 12039u);
}

TEST(FieldsStream, DamagedStreamsAreRefused)
{
    struct Case
    {
        const char* What;
        std::vector<StreamField> Fields;
        uint32_t Code;
        std::u16string Message;
    };
    const std::vector<Case> cases = {
        {"unknown type name", {{u"A", u"qmtInt33", 0, 0, 4}}, 15498, u"Incompatible stream"},
        {"unknown class",
         {{u"A", u"qmtInt32", 0, 0, 4, u"TqmOtherField"}},
         15499,
         u"FieldDescriptor class is not supported: TqmOtherField"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        TTestDictionaryPtr dict = NewTestDictionary();
        const test::TRaised raised =
            Raised([&] { test::LoadBody(*dict->Fields, FieldsBody(c.Fields, 4, 4)); });
        EXPECT_EQ(raised.Code, c.Code);
        EXPECT_EQ(raised.Message, c.Message);
    }

    TTestDictionaryPtr dict = NewTestDictionary();
    EXPECT_EQ(Raised(
                  [&] {
                      // The body is correct apart from its version, 3 instead of the 2 that
                      // FieldsBody writes by default.
                      test::LoadBody(*dict->Fields, FieldsBody({{u"A", u"qmtInt32", 0, 0, 4}}, 4, 4, 3));
                  })
                  .Code,
              15498u);
}

TEST(FieldsStream, CheckValidVerifiesWhatAStreamStored)
{
    // These two fields form a correct table: 4 + 21 = 25 bytes, aligned to 28. Several rows use
    // them and spoil one value.
    const StreamField id{u"ID", u"qmtInt32", 0, 0, 4};
    const StreamField name{u"Name", u"qmtNullString", 20, 4, 21};
    struct Case
    {
        const char* What;
        std::vector<StreamField> Fields;
        int32_t LogRecLen;
        int32_t LogRecLenAlign;
        uint32_t Code;
        std::u16string Message;
    };
    // The stored totals agree with the stored offsets and lengths in the rows about fields, so
    // that the intended error is the one found: a Name moved to offset 5 ends at 26 and is aligned
    // to 28. The last two rows spoil the totals instead. The null area may start at the plain
    // length or at the aligned one, so 25 and 28 both pass.
    const std::vector<Case> cases = {
        {"valid", {id, name}, 25, 28, 0, u""},
        {"valid unaligned, as version 1 stores it", {id, name}, 25, 25, 0, u""},
        {"no fields", {}, 0, 0, 10003, u"FieldsDescriptor requires a minimum of one field"},
        {"wrong offset",
         {id, {u"Name", u"qmtNullString", 20, 5, 21}},
         26,
         28,
         10003,
         u"fdOffset is wrong for field 1 (Name). Expected 4 found 5."},
        {"wrong length",
         {{u"ID", u"qmtInt32", 0, 0, 8}},
         8,
         8,
         10003,
         u"fdLength is wrong for field 0 (ID). Expected 4 found 8."},
        {"duplicate name", {id, {u"id", u"qmtInt32", 0, 4, 4}}, 8, 8, 10009, u"Duplicated field name: id"},
        {"two autoinc fields",
         {{u"A", u"qmtAutoInc", 10, 0, 4}, {u"B", u"qmtAutoInc", 10, 4, 4}},
         8,
         8,
         15501,
         u"Duplicated autoinc field"},
        {"two recrev fields",
         {{u"A", u"qmtRecRev", 10, 0, 4}, {u"B", u"qmtRecRev", 10, 4, 4}},
         8,
         8,
         15506,
         u"Duplicated RecRev field"},
        {"interval",
         {{u"A", u"qmtInterval", 0, 0, 8}},
         8,
         8,
         10001,
         u"Interval is not supported as a field type"},
        {"empty string", {{u"A", u"qmtNullString", 0, 0, 1}}, 1, 4, 10001, u"Units must be > 0"},
        // The stored lengths place the null flags; they must fit the fields.
        {"logical length too long",
         {id, name},
         100,
         100,
         10003,
         u"fsdLogRecLen is wrong. Expected 25 found 100."},
        {"null area misplaced",
         {id, name},
         25,
         40,
         10003,
         u"fsdLogRecLenAlign is wrong. Expected 28 found 40."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        TTestDictionaryPtr dict = NewTestDictionary();
        // Loading stands outside Raised because it must accept each of these bodies; the
        // contradictions come up only in CheckValid.
        test::LoadBody(*dict->Fields, FieldsBody(c.Fields, c.LogRecLen, c.LogRecLenAlign));
        const test::TRaised raised = Raised([&] { dict->Fields->CheckValid(false); });
        // The valid rows expect code 0 and an empty message, which is what Raised returns when
        // nothing is thrown.
        EXPECT_EQ(raised.Code, c.Code);
        EXPECT_EQ(raised.Message, c.Message);
    }
}

} // namespace
} // namespace qm
