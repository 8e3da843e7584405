// The field-type mapping: how every engine type is described to the framework, round trips of every
// type through the framework's field buffers, the string, decimal and currency rules, field
// definitions and parameter types.

#include "MemoryDataSet.h"

#include "client/dataset/BlobFields.h"
#include "client/dataset/FieldClasses.h"
#include "client/qmdbBase.h"
#include "client/qmdbConversion.h"
#include "dictionary/qmsdFmtBcd.h"
#include "platform/Guid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace qm::test
{
namespace
{

// Checks the field mapping between the engine's record images and the framework's field buffers at
// two levels. Some tests fetch the pair of routines for one descriptor and run them over raw local
// buffers, so exact bytes and overflow limits can be seen. Others post values through a
// TMemoryDataSet, reopen it and compare both the fields and the stored row image. The rest call
// the static mapping functions alone. The fixture holds one dictionary per test, to which Add
// appends fields, while the dataset tests describe their fields in the dataset's own descriptor
// before opening it.
class ConversionTest : public DictionaryUnitsTest
{
  protected:
    void SetUp() override
    {
        // The base class goes first here and last in TearDown, so the dictionary lives entirely
        // within what the base sets up.
        DictionaryUnitsTest::SetUp();
        fDictionary.reset(qmNew<TqmDataDictionary>());
    }
    void TearDown() override
    {
        fDictionary.reset();
        DictionaryUnitsTest::TearDown();
    }

    TqmFieldDescriptor& Add(TqmFieldType aType, int aUnits = 0, int aDecPl = 0, bool aRequired = false)
    {
        TqmFieldsDescriptor& f = *fDictionary->FieldsDescriptor();
        // The name comes from the field count before the new field is added, so adding the same
        // type twice still gives two different names.
        return *f.AddField(u"f" + IntToStr(f.FieldCount()), u"", aType, aUnits, aDecPl, aRequired);
    }

    // The two routines of a field and their mapper object.
    struct TRoutines
    {
        TqmVclMapperMethod ToVcl, ToQumra;
        // The mapper is released with qmFree, not delete. It starts as null and stays so for a
        // field that gets no mapper.
        std::unique_ptr<TqmBaseVclFieldMapper, void (*)(TqmBaseVclFieldMapper*)> Mapper{
            nullptr, [](TqmBaseVclFieldMapper* p) { qmFree(p); }};
    };
    TRoutines Routines(TqmFieldDescriptor& aField)
    {
        TRoutines r;
        // GetMapperForDescriptor returns the mapper and fills both routines through its reference
        // arguments. Keep the whole TRoutines while calling them, so that the mapper lives as long
        // as its routines.
        r.Mapper.reset(TqmBaseVclFieldMapper::GetMapperForDescriptor(aField, r.ToVcl, r.ToQumra));
        return r;
    }

    TDictionaryPtr fDictionary;
};

TEST_F(ConversionTest, EveryEngineTypeIsDescribedToTheFramework)
{
    // Units and DecPl pick the variant of a string: qmtShortString with 5 and 5 is a fixed-length
    // field and gets faFixed, with 5 and 0 it does not. Size is set for text, byte arrays and
    // GUIDs only; the 38 of a GUID is its text form with braces and hyphens.
    struct
    {
        TqmFieldType Type;
        int Units, DecPl;
        TFieldType Expected;
        uint16_t Size;
        TFieldAttributes Attributes;
    } const cases[] = {
        {qmtBoolean, 0, 0, ftBoolean, 0, {}},
        {qmtChar, 0, 0, ftString, 1, {}},
        {qmtWideChar, 0, 0, ftWideString, 1, {}},
        {qmtByte, 0, 0, ftByte, 0, {}},
        {qmtWord16, 0, 0, ftWord, 0, {}},
        {qmtWord32, 0, 0, ftLongWord, 0, {}},
        {qmtInt8, 0, 0, ftShortint, 0, {}},
        {qmtInt16, 0, 0, ftSmallint, 0, {}},
        {qmtInt32, 0, 0, ftInteger, 0, {}},
        {qmtInt64, 0, 0, ftLargeint, 0, {}},
        {qmtAutoInc, 0, 0, ftAutoInc, 0, {}},
        {qmtSingle, 0, 0, ftFloat, 0, {}},
        {qmtDouble, 0, 0, ftFloat, 0, {}},
        {qmtExtended, 0, 0, ftExtended, 0, {}},
        {qmtCurrency, 0, 0, ftCurrency, 0, {}},
        {qmtDate, 0, 0, ftDate, 0, {}},
        {qmtTime, 0, 0, ftTime, 0, {}},
        {qmtDateTime, 0, 0, ftDateTime, 0, {}},
        {qmtInterval, 0, 0, ftDateTime, 0, {}},
        {qmtBlob, 0, 0, ftBlob, 0, {}},
        {qmtBlobMemo, 0, 0, ftMemo, 0, {}},
        {qmtBlobGraphic, 0, 0, ftGraphic, 0, {}},
        {qmtByteArray, 12, 0, ftBytes, 12, {}},
        {qmtShortString, 5, 0, ftString, 5, {}},
        {qmtShortString, 5, 5, ftString, 5, {faFixed}},
        {qmtNullString, 10, 0, ftString, 10, {}},
        {qmtWideString, 3, 3, ftWideString, 3, {faFixed}},
        {qmtRecRev, 0, 0, ftLongWord, 0, {faReadonly}},
        {qmtGuid, 0, 0, ftGuid, 38, {}},
        {qmtBCD, 10, 2, ftBCD, 0, {}},
        {qmtBlobWideMemo, 0, 0, ftWideMemo, 0, {}},
        {qmtFmtBCD, 12, 3, ftFMTBcd, 0, {}},
    };
    for (const auto& c : cases)
    {
        TqmFieldDescriptor& field = Add(c.Type, c.Units, c.DecPl);
        // Type and size are left unset on purpose of no default: the mapping has to write both for
        // each case.
        TFieldType type;
        uint16_t size;
        TFieldAttributes attributes;
        TqmBaseVclFieldMapper::MapQumraDescriptorToVcl(field, type, size, attributes);
        EXPECT_EQ(type, c.Expected) << int(c.Type);
        EXPECT_EQ(size, c.Size) << int(c.Type);
        EXPECT_EQ(attributes, c.Attributes) << int(c.Type);
        // Looks the mapper up by engine type and asks it for its type again, so an entry filed
        // under the wrong type fails here.
        EXPECT_EQ(TqmBaseVclFieldMapper::ForEngineType(c.Type)->EngineFieldType(), c.Type);
    }

    // A field closed to the client keeps its type mapping but is hidden and read-only, with
    // faRequired still added from the descriptor. It gets neither a mapper nor routines, so code
    // that uses Routines must expect null.
    TqmFieldDescriptor& hidden = Add(qmtInt32, 0, 0, true);
    hidden.SetNoClientAccess(true);
    TFieldType type;
    uint16_t size;
    TFieldAttributes attributes;
    TqmBaseVclFieldMapper::MapQumraDescriptorToVcl(hidden, type, size, attributes);
    EXPECT_EQ(attributes, (TFieldAttributes{faHiddenCol, faReadonly, faRequired}));
    TRoutines none = Routines(hidden);
    EXPECT_FALSE(none.ToVcl);
    EXPECT_FALSE(none.ToQumra);
    EXPECT_EQ(none.Mapper, nullptr);
}

// Every type through a dataset: set through its field, posted, read back from the stored row and
// through the field again after the dataset was reopened.
TEST_F(ConversionTest, EveryTypeRoundTripsThroughItsFieldBuffer)
{
    TOwned<TMemoryDataSet> d(qmNew<TMemoryDataSet>());
    TGUID guid{};
    // The first part and the last byte are both non-zero, so a lost or misplaced end of the GUID
    // changes the compared text.
    guid.D1 = 0x12345678;
    guid.D4[7] = 0xAB;
    const TDateTime day = EncodeDate(2023, 10, 15);
    const TDateTime time = EncodeTime(8, 30, 15, 0);
    // The values allow an exact comparison after the round trip: 1.5, 2.25 and 3.125 are exact in
    // binary, and 1.2346 and 123.456 fit the decimals their fields keep. 60000 and 4000000000 lie
    // above the signed range of their width, so a sign mix-up would show.
    struct
    {
        const char16_t* Name;
        TqmFieldType Type;
        int Units, DecPl;
        Variant Value;
    } const cases[] = {
        {u"boolean", qmtBoolean, 0, 0, Variant(true)},
        {u"char", qmtChar, 0, 0, Variant(u"A")},
        {u"widechar", qmtWideChar, 0, 0, Variant(u"あ")},
        {u"byte", qmtByte, 0, 0, Variant(uint8_t(200))},
        {u"word16", qmtWord16, 0, 0, Variant(uint16_t(60000))},
        {u"word32", qmtWord32, 0, 0, Variant(4000000000u)},
        {u"int8", qmtInt8, 0, 0, Variant(int8_t(-100))},
        {u"int16", qmtInt16, 0, 0, Variant(int16_t(-30000))},
        {u"int32", qmtInt32, 0, 0, Variant(-2000000000)},
        {u"int64", qmtInt64, 0, 0, Variant(-9000000000000000LL)},
        {u"autoinc", qmtAutoInc, 0, 0, Variant(123456)},
        {u"single", qmtSingle, 0, 0, Variant(1.5)},
        {u"double", qmtDouble, 0, 0, Variant(2.25)},
        {u"extended", qmtExtended, 0, 0, Variant(3.125)},
        {u"currency", qmtCurrency, 0, 0, Variant(1.2346)},
        {u"date", qmtDate, 0, 0, Variant::FromDate(day)},
        {u"time", qmtTime, 0, 0, Variant::FromDate(time)},
        {u"datetime", qmtDateTime, 0, 0, Variant::FromDate(day + time)},
        {u"interval", qmtInterval, 0, 0, Variant::FromDate(day + time)},
        {u"bytearray", qmtByteArray, 4, 0, Variant(std::vector<uint8_t>{1, 2, 3, 4})},
        {u"short", qmtShortString, 10, 0, Variant(u"hello")},
        {u"null", qmtNullString, 10, 0, Variant(u"world")},
        {u"wide", qmtWideString, 10, 0, Variant(u"日本語")},
        {u"guid", qmtGuid, 0, 0, Variant(GuidToString(guid))},
        {u"bcd", qmtBCD, 10, 2, Variant::FromCurrency(123400)},
        {u"fmtbcd", qmtFmtBCD, 10, 3, Variant(StrToBcd(u"123.456"))},
        {u"memo", qmtBlobMemo, 0, 0, Variant(u"メモ")},
        {u"widememo", qmtBlobWideMemo, 0, 0, Variant(u"ワイド")},
        {u"blob", qmtBlob, 0, 0, Variant(std::vector<uint8_t>{0, 255, 7})},
        {u"graphic", qmtBlobGraphic, 0, 0, Variant(std::vector<uint8_t>{9, 8})},
    };
    for (const auto& c : cases)
        d->FieldsDescriptor().AddField(c.Name, u"", c.Type, c.Units, c.DecPl, false);
    // The revision is the engine's: the framework reads it and may not write it.
    d->FieldsDescriptor().AddField(u"recrev", u"", qmtRecRev, 0, 0, false);
    d->Open();
    d->Append();
    for (const auto& c : cases)
        d->FieldByName(c.Name)->SetAsVariant(c.Value);
    EXPECT_TRUE(d->FieldByName(u"recrev")->ReadOnly());
    EXPECT_THROW(d->FieldByName(u"recrev")->SetAsInteger(1), EDatabaseError);
    d->Post();
    const uint32_t revision = 77;
    // The row image is written directly because the field refuses the value. The index is the last
    // one since recrev was added after all the cases.
    d->FieldsDescriptor().SetRecordField(d->FieldsDescriptor().FieldCount() - 1, d->Rows[0].Image.data(),
                                         &revision);
    // Reopening makes the following reads come from the stored row and not from what the edit left
    // behind.
    d->Close();
    d->Open();
    for (const auto& c : cases)
    {
        // Narrowing each UTF-16 unit to a char loses nothing here, as the case names are plain
        // ASCII.
        const std::string name(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name));
        EXPECT_TRUE(d->FieldByName(c.Name)->AsVariant() == c.Value) << name;
    }
    EXPECT_EQ(d->FieldByName(u"recrev")->AsLargeInt(), 77);
    // The stored forms of a few types, as the engine reads them.
    EXPECT_EQ(d->RowValue(0, u"currency").AsCurrency(), 12346);
    // Currency and BCD are both read as a count of ten-thousandths: 123400 is 12.34.
    EXPECT_EQ(d->RowValue(0, u"bcd").AsCurrency(), 123400);
    EXPECT_EQ(d->RowValue(0, u"int64").AsInt64(), -9000000000000000LL);
    EXPECT_EQ(d->RowValue(0, u"word32").AsInt64(), 4000000000LL);
    EXPECT_EQ(d->RowValue(0, u"short").AsString(), u"hello");
    EXPECT_EQ(d->RowValue(0, u"wide").AsString(), u"日本語");
    EXPECT_DOUBLE_EQ(d->RowValue(0, u"date").AsDate(), day);
    EXPECT_EQ(d->FieldByName(u"guid")->AsString(), GuidToString(guid));
    EXPECT_EQ(d->FieldByName(u"fmtbcd")->AsString(), u"123.456");
    d->Close();
}

// Integer fields read AsInteger straight from the buffer: the same value as through their Variant, the
// same error past the signed range, and 0 for a null value.
TEST_F(ConversionTest, IntegerFieldsReadAsTheirVariantsDo)
{
    TOwned<TMemoryDataSet> d(qmNew<TMemoryDataSet>());
    // The values sit on the limits of their types. For qmtWord32, 2147483647 is the last value
    // AsInteger can return and 2147483648 the first that must raise.
    struct
    {
        const char16_t* Name;
        TqmFieldType Type;
        Variant Value;
    } const cases[] = {
        {u"int8", qmtInt8, Variant(int8_t(-128))},
        {u"byte", qmtByte, Variant(uint8_t(255))},
        {u"int16", qmtInt16, Variant(int16_t(-32768))},
        {u"word16", qmtWord16, Variant(uint16_t(65535))},
        {u"int32", qmtInt32, Variant(int32_t(-2147483647 - 1))},
        {u"word32low", qmtWord32, Variant(2147483647u)},
        {u"word32high", qmtWord32, Variant(2147483648u)},
        {u"autoinc", qmtAutoInc, Variant(2147483647)},
        {u"empty", qmtInt32, Variant::Null()},
    };
    for (const auto& c : cases)
        d->FieldsDescriptor().AddField(c.Name, u"", c.Type, 0, 0, false);
    d->Open();
    d->Append();
    for (const auto& c : cases)
        d->FieldByName(c.Name)->SetAsVariant(c.Value);
    d->Post();
    for (const auto& c : cases)
    {
        const std::string name(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name));
        TField* field = d->FieldByName(c.Name);
        // The Variant is the yardstick: whatever it gives or raises, the direct read has to match.
        const Variant v = field->AsVariant();
        // Null is settled first, so the Variant is not asked for a number it does not have.
        if (v.IsNull())
            EXPECT_EQ(field->AsInteger(), 0) << name;
        else if (v.AsInt64() > 2147483647)
        {
            // Only word32high gets here. Both paths must raise the same class, so callers need not
            // know which one was taken.
            EXPECT_THROW(v.AsInteger(), EVariantOverflowError) << name;
            EXPECT_THROW(field->AsInteger(), EVariantOverflowError) << name;
        }
        else
            EXPECT_EQ(field->AsInteger(), v.AsInteger()) << name;
    }
    d->Close();
}

TEST_F(ConversionTest, BooleansCurrencyAndGuidsFollowTheirStoredForms)
{
    TRoutines boolean = Routines(Add(qmtBoolean));
    // True is normalised both ways: a stored 7 becomes 0xFFFF in the framework's 16-bit form, and
    // a 1 from the framework is stored as 0xFF.
    uint8_t stored = 7;
    uint16_t vcl = 0;
    boolean.ToVcl(&stored, &vcl);
    EXPECT_EQ(vcl, 0xFFFF);
    vcl = 1;
    boolean.ToQumra(&vcl, &stored);
    EXPECT_EQ(stored, 0xFF);

    TRoutines currency = Routines(Add(qmtCurrency));
    double value = 1.23456;
    int64_t tenThousandths = 0;
    currency.ToQumra(&value, &tenThousandths);
    // The value is scaled and rounded, not cut: 1.23456 times 10000 is 12345.6, which is stored as
    // 12346 and reads back as 1.2346.
    EXPECT_EQ(tenThousandths, 12346);
    currency.ToVcl(&tenThousandths, &value);
    EXPECT_DOUBLE_EQ(value, 1.2346);
    // Values beyond the 64-bit range raise the BCD overflow error instead of wrapping.
    for (double bad : {1e300, -1e16 * 1000, std::nan("")})
    {
        // The 42 is a marker. Finding it unchanged after the exception proves that a refused value
        // writes nothing to the record.
        tenThousandths = 42;
        try
        {
            currency.ToQumra(&bad, &tenThousandths);
            // ADD_FAILURE lets the loop go on to the remaining values, where FAIL would leave the
            // test at once.
            ADD_FAILURE() << bad;
        }
        catch (const EqmBcdOverflow& e)
        {
            EXPECT_EQ(e.ErrorCode(), 9985u);
        }
        EXPECT_EQ(tenThousandths, 42);
    }

    TRoutines guid = Routines(Add(qmtGuid));
    // The buffer has the full 38 characters and a terminator. The text has its braces but no hex
    // digits, so the parse itself must raise.
    char text[39] = "{not a guid}";
    uint8_t bytes[16];
    EXPECT_THROW(guid.ToQumra(text, bytes), EConvertError);

    TRoutines recRev = Routines(Add(qmtRecRev));
    uint32_t revision = 5;
    try
    {
        // The routine for the engine's own revision field exists but only raises, unlike the
        // hidden field, which has no routine at all.
        recRev.ToQumra(&revision, &revision);
        FAIL();
    }
    catch (const EqmDatabaseError& e)
    {
        EXPECT_EQ(e.ErrorCode(), 10502u);
        // The message ends with the error code twice, in hex and in decimal: $2906 is 10502.
        EXPECT_EQ(e.Message(), u"RecRev fields are read-only [$2906/10502]");
    }
}

TEST_F(ConversionTest, BcdFieldsNormaliseToTheirPrecisionAndDecimals)
{
    // Units of 0 stand for no stated precision, and the mapper then works with 18 digits.
    TqmFieldDescriptor& narrow = Add(qmtBCD, 0, 2);
    TRoutines r = Routines(narrow);
    auto* mapper = static_cast<TqmBcdVclFieldMapper*>(r.Mapper.get());
    EXPECT_EQ(mapper->bcdfmPrecision, 18);
    EXPECT_EQ(mapper->bcdfmDecimals, 2);
    EXPECT_TRUE(mapper->bcdfmNeedNormalize);

    int64_t stored = 0;
    TBcd value = StrToBcd(u"1.239");
    r.ToQumra(&value, &stored);
    EXPECT_EQ(stored, 12300); // the third decimal is dropped, not rounded
    value = StrToBcd(u"12345678901234567");
    // Precision 18 with 2 decimals leaves 16 digits before the point, and this value has 17. As
    // ten-thousandths it would not fit 64 bits either.
    EXPECT_THROW(r.ToQumra(&value, &stored), EqmBcdOverflow);
    stored = -1234567;
    r.ToVcl(&stored, &value);
    // Reading does not cut to the field's two decimals: all four stored ones come back.
    EXPECT_EQ(BcdToStr(value), u"-123.4567");
    EXPECT_EQ(value.Precision, 32);

    // Four decimals are what the stored count of ten-thousandths holds by itself, and 20 digits
    // are more than 64 bits can reach, so there is nothing to normalise.
    TRoutines wide = Routines(Add(qmtBCD, 20, 4));
    EXPECT_FALSE(static_cast<TqmBcdVclFieldMapper*>(wide.Mapper.get())->bcdfmNeedNormalize);

    // Six digits with two decimals leave four before the point: 1234.567 fits once cut to 1234.56,
    // while 12345.6 needs five and must raise.
    TRoutines fmt = Routines(Add(qmtFmtBCD, 6, 2));
    value = StrToBcd(u"1234.567");
    uint8_t fmtStored[34] = {};
    fmt.ToQumra(&value, fmtStored);
    TBcd back;
    fmt.ToVcl(fmtStored, &back);
    EXPECT_EQ(BcdToStr(back), u"1234.56");
    value = StrToBcd(u"12345.6");
    EXPECT_THROW(fmt.ToQumra(&value, fmtStored), EqmBcdOverflow);
}

TEST_F(ConversionTest, StringsArePaddedCutAndTerminated)
{
    // Equal Units and DecPl make the field fixed-length. Its two stored characters are padded to
    // five for the client, and on the way back the blanks are trimmed, so the length byte is 2
    // again.
    TRoutines fixed = Routines(Add(qmtShortString, 5, 5));
    const uint8_t stored[6] = {2, 'a', 'b', 0, 0, 0};
    char vcl[6];
    fixed.ToVcl(stored, vcl);
    EXPECT_STREQ(vcl, "ab   ");
    uint8_t back[6];
    fixed.ToQumra(vcl, back);
    EXPECT_EQ(back[0], 2);
    // A damaged length byte stays inside the field.
    const uint8_t damaged[6] = {200, 'a', 'b', 'c', 'd', 'e'};
    fixed.ToVcl(damaged, vcl);
    EXPECT_STREQ(vcl, "abcde");

    TRoutines wide = Routines(Add(qmtWideString, 3));
    const char16_t longer[] = u"abcdef";
    // Three units and the terminator, which the routine must still write when it cuts the text.
    char16_t wideStored[4];
    wide.ToQumra(longer, wideStored);
    EXPECT_EQ(std::u16string(wideStored), u"abc");

    // Record images pack their fields without alignment: a wide text may start at an odd address.
    TRoutines padded = Routines(Add(qmtWideString, 3, 3));
    // The even alignment of the array makes image + 1 certainly odd. Eight bytes follow it: three
    // units and a terminator of two bytes each.
    alignas(2) uint8_t image[1 + 8] = {};
    const char16_t ab[] = u"ab ";
    padded.ToQumra(ab, image + 1);
    char16_t shown[4];
    padded.ToVcl(image + 1, shown);
    EXPECT_EQ(std::u16string(shown), u"ab ");
    EXPECT_EQ(image[1], 'a');
    // The units start at bytes 1, 3 and 5, so a stored blank would show as 0x20 here. The read
    // above gets its blank from padding.
    EXPECT_EQ(image[5], 0) << "the trailing blank is not stored";

    TRoutines null = Routines(Add(qmtNullString, 4));
    char nullStored[5];
    null.ToQumra("toolong", nullStored);
    EXPECT_STREQ(nullStored, "tool");
}

TEST_F(ConversionTest, TextTranslatesBetweenTheStorageAndTheClientCodePage)
{
    // Code page 1252 stores "×" in one byte, the client's 932 in two.
    TOwned<TMemoryDataSet> d(qmNew<TMemoryDataSet>());
    TqmFieldDescriptor* text = d->FieldsDescriptor().AddField(u"text", u"", qmtNullString, 4, 0, false);
    text->AddLocaleDescriptor()->SetLocale(1033);
    // The byte counts below hold only if locale 1033 gives code page 1252, so the test stops here
    // if it does not.
    ASSERT_EQ(text->UsedStorageCodePage(), 1252);
    std::vector<uint8_t> image = d->NewImage();
    const char storedBytes[] = "\xD7\xD7\xD7\xD7";
    // The bytes go into the image without passing through a field, so no translation touches them
    // before the first read.
    d->FieldsDescriptor().SetRecordField(0, image.data(), storedBytes);
    d->Rows.push_back({1, image});
    d->Open();
    // Four stored characters need eight client bytes: the text is cut between characters and ends
    // inside the field's buffer.
    EXPECT_EQ(d->FieldByName(u"text")->AsString(), u"××");
    d->Edit();
    d->FieldByName(u"text")->SetAsString(u"×");
    d->Post();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->Rows[0].Image.data())), "\xD7");
    d->Edit();
    d->FieldByName(u"text")->SetAsString(u"×××");
    // Switched off in the middle of the edit: the bytes set next replace the three characters
    // above before Post, so only they reach the row.
    d->FieldByName(u"text")->SetTransliterate(false);
    // Without transliteration the client's bytes are stored as they are.
    d->FieldByName(u"text")->SetAsAnsiString("\x81\x7E");
    d->Post();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->Rows[0].Image.data())), "\x81\x7E");
    d->Close();

    // Two client characters need six bytes of UTF-8.
    TqmFieldDescriptor* utf8 = d->FieldsDescriptor().AddField(u"utf8", u"", qmtNullString, 4, 0, false);
    utf8->AddLocaleDescriptor()->SetLocale(1033);
    // The override takes precedence over the locale's 1252, so the field stores UTF-8.
    utf8->LocaleDescriptor()->SetOverrideStorageCodepage(65001);
    TRoutines r = Routines(*utf8);
    ASSERT_NE(r.Mapper, nullptr);
    TField* field = qmNew<TStringField>(nullptr);
    // No dataset opens this field, so a field object is made and bound by hand. It has no owner
    // and is freed at the end.
    r.Mapper->Bind(field);
    char stored5[5];
    try
    {
        // Each character takes three bytes in UTF-8, and the field holds four in all. Text that
        // outgrows the field in translation raises on writing, whereas on reading it is cut.
        r.ToQumra("\x82\xA0\x82\xA0", stored5);
        FAIL();
    }
    catch (const EqmDatabaseError& e)
    {
        EXPECT_EQ(e.Message(),
                  u"Insufficient field size after translation into storage codepage [no error code]");
    }
    qmFree(field);
}

TEST_F(ConversionTest, FieldDefinitionsBecomeEngineFields)
{
    TOwned<TMemoryDataSet> d(qmNew<TMemoryDataSet>());
    // The dataset only supplies the definitions and is never opened; the engine fields are added
    // to the fixture's dictionary.
    TFieldDefs& defs = d->FieldDefs();
    defs.Add(u"code", ftFixedChar, 8);
    defs.Add(u"name", ftString, 30, true);
    // For ftBCD the size of a definition is its number of decimals and the precision is separate.
    // They become DecPl 2 and Units 12.
    defs.Add(u"amount", ftBCD, 2)->SetPrecision(12);
    defs.Add(u"cursor", ftCursor);
    TqmFieldsDescriptor& fields = *fDictionary->FieldsDescriptor();
    TqmFieldDescriptor* code = TqmBaseVclFieldMapper::AddDescriptorForFieldDef(fields, *defs.Items(0));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->FieldType(), qmtNullString);
    EXPECT_EQ(code->Units(), 8);
    // A fixed-length definition is marked by DecPl equal to Units, the same form that maps back to
    // faFixed.
    EXPECT_EQ(code->DecPl(), 8);
    TqmFieldDescriptor* name = TqmBaseVclFieldMapper::AddDescriptorForFieldDef(fields, *defs.Items(1));
    EXPECT_EQ(name->DecPl(), 0);
    EXPECT_TRUE(name->Required());
    TqmFieldDescriptor* amount = TqmBaseVclFieldMapper::AddDescriptorForFieldDef(fields, *defs.Items(2));
    EXPECT_EQ(amount->FieldType(), qmtBCD);
    EXPECT_EQ(amount->Units(), 12);
    EXPECT_EQ(amount->DecPl(), 2);
    // A type without an engine counterpart gives null instead of raising, so callers have to check
    // the result.
    EXPECT_EQ(TqmBaseVclFieldMapper::AddDescriptorForFieldDef(fields, *defs.Items(3)), nullptr);
}

TEST_F(ConversionTest, ParameterTypesMapToEngineTypesAndStoredSizes)
{
    // The stored size is the engine's and may differ from the parameter's: a BCD comes in 34 bytes
    // and is stored in 8. ftSingle and ftVarBytes have no mapping here and are told by the size 0,
    // not by the type.
    struct
    {
        TFieldType Param;
        int Size;
        TqmFieldType Type;
        uint32_t Stored;
    } const cases[] = {
        {ftString, 11, qmtNullString, 11},
        {ftWideString, 22, qmtWideString, 22},
        {ftBytes, 16, qmtByteArray, 16},
        {ftInteger, 4, qmtInt32, 4},
        {ftBCD, 34, qmtBCD, 8},
        {ftDateTime, 8, qmtDateTime, 8},
        {ftGuid, 16, qmtGuid, 16},
        {ftSingle, 4, qmtChar, 0},
        {ftVarBytes, 10, qmtChar, 0},
    };
    for (const auto& c : cases)
    {
        TqmFieldType type = qmtChar;
        // The 99 would show through if the call left the size alone for a type it does not map.
        uint32_t stored = 99;
        TqmBaseVclFieldMapper::MapParamTypeAndSizeToQumra(c.Param, c.Size, type, stored);
        EXPECT_EQ(type, c.Type) << int(c.Param);
        EXPECT_EQ(stored, c.Stored) << int(c.Param);
    }
    EXPECT_EQ(TqmBaseVclFieldMapper::MapQumraToParamType(qmtRecRev), ftLongWord);
    // The way back is not an exact inverse: qmtInterval becomes ftDateTime, but ftDateTime becomes
    // qmtDateTime.
    EXPECT_EQ(TqmBaseVclFieldMapper::MapQumraToParamType(qmtInterval), ftDateTime);
    EXPECT_EQ(TqmBaseVclFieldMapper::MapQumraToParamType(qmtShortString), ftString);
    // A number outside the engine's types yields ftUnknown and does not raise.
    EXPECT_EQ(TqmBaseVclFieldMapper::MapQumraToParamType(TqmFieldType(200)), ftUnknown);
}

} // namespace
} // namespace qm::test
