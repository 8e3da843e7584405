// The field values of a table dataset over the in-process engine against a model, over seeded random
// steps: a table with a column of each stored type (text in three code pages and counted, wide text,
// integers of every width at and past their limits, floats, currency, both packed decimals, dates,
// times, time stamps, booleans and the four BLOB kinds), with calculated fields and a lookup field
// computed from another table. Records are appended, edited, posted, cancelled, refused by the key
// and deleted; the values go in through the typed setters, variants, texts and BLOB streams (writes at
// offsets, truncation, empty values, a large value replaced by a small one and back), and every value
// and every BLOB's bytes must be the model's after each step, after a cancel (nothing changed), after a
// refused post (nothing lost), after refreshes and after the table was closed and opened again.

#include "StudyEngine.h"

#include "client/qmdbBase.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbFields.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllWideString.h"
#include "platform/Format.h"
#include "platform/WideStrings.h"
#include "storage/StorageTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::test
{
namespace
{

// The kind decides how a column's random values are made, which member of TValue keeps them and
// how they are compared. Two stored types may share a kind: qmtDouble and qmtExtended are both
// Float, and qmtBlob and qmtBlobGraphic are both Bytes. A new kind needs a branch in SetRandom and
// one in CheckValue, since both end in a fallback that would pass over it.
enum class TKind
{
    Text,     // single-byte text of a code page
    Wide,     // UTF-16 text
    Integer,  // any integer width
    Float,    // a double
    Currency, // ten-thousandths, held as a double by the framework
    Bcd,      // ten-thousandths in a packed decimal
    FmtBcd,   // millionths in a packed decimal
    Boolean,
    Date,     // the day number
    Time,     // milliseconds of the day
    DateTime, // milliseconds since 0001-01-01
    Bytes,    // BLOB or graphic
    Fixed,    // a byte array of the field's size
    Memo,     // single-byte text in a BLOB
    WideMemo, // UTF-16 text in a BLOB
};

// One row describes a column twice over: what CreateTables stores, and the limits that
// RandomInteger draws from. A column added here is created, filled and checked without further
// code if its kind is already handled.
struct TColumn
{
    const char16_t* Name;
    TqmFieldType Type;
    TKind Kind;
    // Units and DecPl go to AddField unchanged. The expected cut of texts and byte arrays is taken
    // from the Size of the created field instead, so the model follows the length the field
    // reports.
    int32_t Units = 0;
    int32_t DecPl = 0;
    // The storage code page of a text (0: the client's).
    uint16_t CodePage = 0;
    // Both limits are inclusive and have a meaning for the Integer kind alone. Other rows leave
    // them at zero.
    int64_t Min = 0;
    int64_t Max = 0;
};

// These two also mark a side on which nothing wrong can be tried: a limit equal to one of them has
// no int64_t value beyond it.
constexpr int64_t cI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t cI64Max = std::numeric_limits<int64_t>::max();

// The key must stay the first row, because cIdColumn is 0 and the loops over the other columns
// start at 1. In the integer rows the three zeros before the limits are Units, DecPl and CodePage.
// The "cat" column has the full 32-bit range here, but SetRandom narrows its values to 0 to 8.
const TColumn cColumns[] = {
    {u"id", qmtInt32, TKind::Integer, 0, 0, 0, INT32_MIN, INT32_MAX},
    {u"s_client", qmtNullString, TKind::Text, 16},
    {u"s_1252", qmtNullString, TKind::Text, 10, 0, 1252},
    {u"s_utf8", qmtNullString, TKind::Text, 14, 0, 65001},
    {u"s_counted", qmtShortString, TKind::Text, 9},
    {u"w", qmtWideString, TKind::Wide, 8},
    {u"i8", qmtInt8, TKind::Integer, 0, 0, 0, INT8_MIN, INT8_MAX},
    {u"u8", qmtByte, TKind::Integer, 0, 0, 0, 0, UINT8_MAX},
    {u"i16", qmtInt16, TKind::Integer, 0, 0, 0, INT16_MIN, INT16_MAX},
    {u"u16", qmtWord16, TKind::Integer, 0, 0, 0, 0, UINT16_MAX},
    {u"i32", qmtInt32, TKind::Integer, 0, 0, 0, INT32_MIN, INT32_MAX},
    {u"u32", qmtWord32, TKind::Integer, 0, 0, 0, 0, UINT32_MAX},
    {u"i64", qmtInt64, TKind::Integer, 0, 0, 0, cI64Min, cI64Max},
    {u"cat", qmtInt32, TKind::Integer, 0, 0, 0, INT32_MIN, INT32_MAX},
    {u"f", qmtDouble, TKind::Float},
    {u"x", qmtExtended, TKind::Float},
    {u"raw", qmtByteArray, TKind::Fixed, 8},
    {u"cur", qmtCurrency, TKind::Currency},
    {u"bcd", qmtBCD, TKind::Bcd, 18, 4},
    {u"fmt", qmtFmtBCD, TKind::FmtBcd, 24, 6},
    {u"b", qmtBoolean, TKind::Boolean},
    {u"d", qmtDate, TKind::Date},
    {u"t", qmtTime, TKind::Time},
    {u"dt", qmtDateTime, TKind::DateTime},
    {u"blob", qmtBlob, TKind::Bytes},
    {u"fig", qmtBlobGraphic, TKind::Bytes},
    {u"memo", qmtBlobMemo, TKind::Memo, 0, 0, 1252},
    {u"wmemo", qmtBlobWideMemo, TKind::WideMemo},
};
constexpr size_t cColumnCount = std::size(cColumns);
// This index picks the key in CreateTables and is skipped when random values are set, so that ids
// change through Step alone.
constexpr size_t cIdColumn = 0;

// A value of a column: null, or the integer (integers, currency, packed decimals, dates and times), the
// float, the text or the bytes its kind keeps.
struct TValue
{
    // A default TValue is a null, so a fresh TRecord starts as a record of nulls, and TValue{} is
    // what SetRandom answers after clearing a field. An empty text is different: it has Null false
    // and S empty.
    bool Null = true;
    // The unit depends on the kind. A currency or Bcd value of 12.3456 is kept as 123456, and an
    // FmtBcd value of 1.5 as 1500000.
    int64_t I = 0;
    double F = 0;
    std::u16string S;
    // Memos are kept here as encoded bytes too, not in S, because stream writes can put bytes into
    // them that were never a text.
    std::vector<uint8_t> B;
};
using TRecord = std::vector<TValue>;

// These are the kinds SetBlob changes and CheckValue reads through streams. Fixed is left out: it
// also keeps bytes, but its length never varies and its nulls are compared strictly.
bool IsBlobKind(TKind aKind)
{
    return aKind == TKind::Bytes || aKind == TKind::Memo || aKind == TKind::WideMemo;
}

// The model takes 932 as the client's code page wherever a row gives 0. If the client page of the
// engine setup changed, the byte cuts and the expected ANSI texts would no longer agree with the
// fields.
uint16_t TextPage(const TColumn& aColumn)
{
    return aColumn.CodePage ? aColumn.CodePage : uint16_t(932);
}

std::string Encode(std::u16string_view aText, uint16_t aCodePage)
{
    std::string bytes;
    qmWideStringToString(aText, aCodePage, bytes);
    return bytes;
}

// The longest run of whole characters from the start whose bytes fit.
std::u16string FitBytes(const std::u16string& aText, uint16_t aCodePage, size_t aBytes)
{
    // The loop adds up the encoded size character by character and stops before the first one that
    // would pass the limit. With nine bytes in page 932, five two-byte kana reach 8 after the
    // fourth, and the fifth would make 10, so four are kept.
    size_t used = 0, end = 0;
    while (end < aText.size())
    {
        // A surrogate pair is encoded as one piece of two units, because half a pair has no
        // encoding of its own. In UTF-8 such a character counts four bytes and is either kept
        // whole or dropped whole.
        const size_t units = (aText[end] >= 0xD800 && aText[end] <= 0xDBFF && end + 1 < aText.size()) ? 2 : 1;
        const size_t bytes = Encode(std::u16string_view(aText).substr(end, units), aCodePage).size();
        if (used + bytes > aBytes) break;
        used += bytes;
        end += units;
    }
    return aText.substr(0, end);
}

// The first units, without half of a surrogate pair at the end.
std::u16string FitUnits(const std::u16string& aText, size_t aUnits)
{
    if (aText.size() <= aUnits) return aText;
    size_t end = aUnits;
    // If the cut falls between the halves of a pair, the first half goes too. With a limit of 8
    // and a pair at units 7 and 8 counted from zero, the result has 7 units.
    if (end > 0 && aText[end - 1] >= 0xD800 && aText[end - 1] <= 0xDBFF) --end;
    return aText.substr(0, end);
}

std::u16string FmtBcdText(int64_t aMillionths)
{
    const bool negative = aMillionths < 0;
    // The subtraction is done unsigned so that even the smallest int64_t has a magnitude; negating
    // it as a signed number would overflow.
    const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(aMillionths) : uint64_t(aMillionths);
    std::string fraction = std::to_string(magnitude % 1000000);
    // The leading zeros of the fraction have to be put back. For -1000050 the remainder is 50,
    // which becomes "000050" and gives "-1.000050". The sign is written separately because a value
    // such as -50 has a whole part of 0, which could not carry it.
    fraction.insert(0, 6 - fraction.size(), '0');
    return Utf8ToUtf16((negative ? "-" : "") + std::to_string(magnitude / 1000000) + "." + fraction);
}

TBcd BcdOf(const std::u16string& aText)
{
    // A text that cannot be parsed records a test failure and the function goes on with whatever
    // the value then holds. The separator is passed explicitly, so regional settings play no part.
    TBcd value;
    EXPECT_TRUE(TryStrToBcd(aText, value, u'.')) << Utf16ToUtf8(aText);
    return value;
}

// This text goes into failure traces. BLOBs are given by their byte count, as their contents can
// run to hundreds of thousands of bytes.
std::string Show(const TValue& aValue)
{
    if (aValue.Null) return "null";
    return "I=" + std::to_string(aValue.I) + " F=" + std::to_string(aValue.F) +
           " S=" + Utf16ToUtf8(aValue.S) + " B#" + std::to_string(aValue.B.size());
}

std::vector<uint8_t> StreamBytes(TDataSet& aDataSet, TField* aField)
{
    // The caller owns a stream made by CreateBlobStream, and here it is destroyed on return. While
    // a record is being edited the tests expect this to give the pending bytes, not the stored
    // ones. An empty BLOB answers an empty vector without a read.
    std::unique_ptr<TStream> stream(aDataSet.CreateBlobStream(aField, bmRead));
    std::vector<uint8_t> bytes(size_t(stream->Size()));
    if (!bytes.empty()) stream->ReadBuffer(bytes.data(), int64_t(bytes.size()));
    return bytes;
}

// The fixture keeps the table and its model, fRows, side by side. Each random step works on the
// fields, notes the expected values in a record and compares the two; fRows itself changes after a
// successful post or delete. As the map is ordered by id, walking it must meet the records in the
// same order as the table's key index.
class FieldValueModelTest : public StudyEngineTest
{
  protected:
    // The order matters. The tables must exist before they are opened, fFieldOwner must exist
    // before MakeFields hands it the fields, and the categories must be open before fTable,
    // because its calculations look names up in them.
    void SetUp() override
    {
        StudyEngineTest::SetUp();
        CreateTables();
        fFieldOwner.reset(qmNew<TComponent>(nullptr));
        fCats = Table(u"cats", u"tblCats");
        fCats->Open();
        // Categories 1 to 6 exist, while the "cat" column is given 0 to 8. Codes 0, 7 and 8
        // therefore test a lookup that finds nothing.
        for (int32_t code = 1; code <= 6; ++code)
        {
            fCats->Append();
            fCats->FieldByName(u"code")->SetAsInteger(code);
            fCats->FieldByName(u"name")->SetAsString(CategoryName(code, 0));
            fCats->Post();
            fCatNames[code] = CategoryName(code, 0);
        }
        fTable = Table(u"values", u"tblValues");
        MakeFields();
        fTable->Open();
    }
    // The table goes first, since its calculation handler uses both fCats and the fields that
    // fFieldOwner holds. The base class closes down the rest once no component of the test
    // remains.
    void TearDown() override
    {
        fTable.reset();
        fCats.reset();
        fFieldOwner.reset();
        StudyEngineTest::TearDown();
    }

    // Version 0 gives the bare name, and later versions add a suffix: code 3 is "分類3" at first and
    // "分類3版2" at version 2. Every rename therefore yields a text not used before, so a stale
    // lookup value can't pass for a new one.
    static std::u16string CategoryName(int32_t aCode, int aVersion)
    {
        return u"分類" + IntToStr(aCode) + (aVersion ? u"版" + IntToStr(aVersion) : u"");
    }

    void CreateTables()
    {
        fDatabase->Open();
        {
            // The inner block frees this dictionary as soon as the table has been made from it.
            // The deleter is TFreeObject, not plain delete, to match creation through qmNew.
            std::unique_ptr<TqmDataDictionary, TFreeObject> dictionary(qmNew<TqmDataDictionary>());
            TqmFieldsDescriptor& fields = *dictionary->FieldsDescriptor();
            for (const TColumn& column : cColumns)
            {
                // Comparing the row's address with that of the key row makes the last argument
                // true for the id and false for the others.
                TqmFieldDescriptor* field = fields.AddField(column.Name, u"", column.Type, column.Units,
                                                            column.DecPl, &column == &cColumns[cIdColumn]);
                // A row with page 0 gets no locale descriptor and so keeps the client's page. A
                // 1252 row gets the locale alone, and a UTF-8 row gets the same locale with its
                // code page overridden.
                if (column.CodePage)
                {
                    field->AddLocaleDescriptor()->SetLocale(1033);
                    if (column.CodePage != 1252)
                        field->LocaleDescriptor()->SetOverrideStorageCodepage(column.CodePage);
                }
            }
            AddKeyIndex(*dictionary, u"id");
            fDatabase->CreateTable(true, u"values", u"", dictionary.get(), tsPersistent);
        }
        std::unique_ptr<TqmDataDictionary, TFreeObject> dictionary(qmNew<TqmDataDictionary>());
        dictionary->FieldsDescriptor()->AddField(u"code", u"", qmtInt32, 0, 0, true);
        dictionary->FieldsDescriptor()->AddField(u"name", u"", qmtWideString, 20, 0, false);
        AddKeyIndex(*dictionary, u"code");
        fDatabase->CreateTable(true, u"cats", u"", dictionary.get(), tsPersistent);
    }
    static void AddKeyIndex(TqmDataDictionary& aDictionary, const char16_t* aField)
    {
        TqmMainIndicesDescriptor& indices = *aDictionary.EnsureIndicesDescriptor();
        // The index is asked for with the compound key class, which is what makes the cast two
        // lines below valid; the two must change together. The tests rely on this key to refuse a
        // second record with the same value.
        TqmIndexDescriptor* key =
            indices.AddIndex(u"ByKey", 0, idNone, u"", TqmCompKeyDescriptor::StaticClass());
        static_cast<TqmCompKeyDescriptor*>(key->KeyDescriptor())->Add(std::u16string(aField));
        // As the default index it also sets the order in which the table is walked. CheckAll needs
        // ascending ids.
        indices.SetDefaultIndex(key->Number());
    }

    // Persistent data fields from the definitions, and the calculated and lookup fields after them.
    void MakeFields()
    {
        // The definitions are read from the stored table while the dataset is still closed, and
        // each becomes a field object owned by fFieldOwner. Such fields outlive a Close, so the
        // pointers to the calculated fields stay good when Step reopens the table.
        fTable->FieldDefs().Update();
        for (int i = 0; i < fTable->FieldDefs().Count(); ++i)
            fTable->FieldDefs().Items(i)->CreateField(fFieldOwner.get());
        // A field is given its name, size and kind before it joins the dataset. The 24 units set
        // for the wide texts are also the limit to which CheckCalculated cuts the expected label,
        // so both places must agree.
        const auto calculated = [&](TField* aField, const char16_t* aName, TFieldKind aKind)
        {
            aField->SetFieldName(aName);
            if (aField->DataType() == ftWideString) aField->SetSize(24);
            aField->SetFieldKind(aKind);
            aField->SetDataSet(fTable.get());
            return aField;
        };
        fSum = calculated(qmNew<TLargeintField>(fFieldOwner.get()), u"c_sum", fkCalculated);
        fLabel = calculated(qmNew<TWideStringField>(fFieldOwner.get()), u"c_label", fkCalculated);
        fBlobSize = calculated(qmNew<TIntegerField>(fFieldOwner.get()), u"c_blob_size", fkCalculated);
        // This field has the lookup kind, but no lookup dataset or key is set on it. Its value
        // comes from the calculation handler below, like those of the other three.
        fCatName = calculated(qmNew<TWideStringField>(fFieldOwner.get()), u"c_cat", fkLookup);
        // The handler writes a field only when its sources have values and relies on the field
        // being null otherwise, which CheckCalculated expects. It captures the fixture, so it must
        // not run after fCats or the fields are gone.
        fTable->OnCalcFields = [this](TDataSet& aDataSet)
        {
            ++fCalcRuns;
            TField* i32 = aDataSet.FieldByName(u"i32");
            TField* i16 = aDataSet.FieldByName(u"i16");
            // The sum is made in 64 bits because it can leave the 32-bit range: 2147483647 + 32767
            // is 2147516414.
            if (!i32->IsNull() && !i16->IsNull()) fSum->SetAsLargeInt(i32->AsLargeInt() + i16->AsLargeInt());
            TField* w = aDataSet.FieldByName(u"w");
            if (!w->IsNull())
                fLabel->SetAsString(w->AsString() + u"・" + aDataSet.FieldByName(u"id")->AsString());
            {
                // The size is always written, so a null BLOB gives 0 here and not a null field.
                // Opening the stream inside the handler also tests BLOB reads in the middle of a
                // calculation.
                std::unique_ptr<TStream> stream(
                    aDataSet.CreateBlobStream(aDataSet.FieldByName(u"blob"), bmRead));
                fBlobSize->SetAsInteger(int32_t(stream->Size()));
            }
            TField* cat = aDataSet.FieldByName(u"cat");
            if (!cat->IsNull())
            {
                // A code without a category gives a null variant, and the field is then left null.
                const Variant name = fCats->Lookup(u"code", Variant(cat->AsInteger()), u"name");
                if (!name.IsNull()) fCatName->SetAsString(name.AsString());
            }
        };
    }

    // The field is looked up by name on each call, so the order of the dataset's fields need not
    // match that of cColumns.
    TField* F(size_t aColumn) const { return fTable->FieldByName(cColumns[aColumn].Name); }

    // ---- Random values

    std::u16string RandomText(std::mt19937& aRandom, const std::u16string& aPool, size_t aMaxChars)
    {
        // The length counts characters, from 0 up to and including the limit. A pair adds two
        // units, so the text can hold up to twice as many units as aMaxChars.
        std::u16string text;
        const size_t length = aRandom() % (aMaxChars + 1);
        for (size_t i = 0; i < length; ++i)
        {
            // The index may fall on either half of a pair. From the second half it steps back to
            // the first, and both are then appended. A pool must therefore not begin with a second
            // half or end with a first one.
            size_t at = aRandom() % aPool.size();
            // Keep surrogate pairs whole.
            if (aPool[at] >= 0xDC00 && aPool[at] <= 0xDFFF) --at;
            text += aPool[at];
            if (aPool[at] >= 0xD800 && aPool[at] <= 0xDBFF) text += aPool[at + 1];
        }
        return text;
    }
    const std::u16string& PoolOf(const TColumn& aColumn) const
    {
        // The characters of a pool can be encoded in the pages it serves, so what is read back can
        // equal what was set. They mix encoded lengths to strain the byte cut: half-width kana
        // take one byte in page 932 and kanji two, while the UTF-8 pool has characters of one,
        // two, three and four bytes.
        static const std::u16string client = u"abcXYZ019 -あいう漢字試験ｱｲ×";
        static const std::u16string western = u"abcXYZ019 -éüß×€ÆøÅ";
        static const std::u16string any = u"abcXYZ019 -é漢あ€𠮷";
        static const std::u16string wide = u"abcXYZ019 -あ漢○×𠮷😀";
        switch (aColumn.Kind)
        {
        case TKind::Wide:
        case TKind::WideMemo:
            return wide;
        default:
            return aColumn.CodePage == 1252 ? western : aColumn.CodePage == 65001 ? any : client;
        }
    }
    std::vector<uint8_t> RandomBytes(std::mt19937& aRandom)
    {
        // Of a hundred draws, 10 give an empty value, 50 a size from 0 to 299, 37 a size from 1000
        // to 20999 and 3 a size from 530000 to 629999. Small and huge values thus replace one
        // another on the same column.
        const uint32_t size = aRandom() % 100;
        size_t n = size < 10   ? 0
                   : size < 60 ? aRandom() % 300
                   : size < 97 ? 1000 + aRandom() % 20000
                               : 530000 + aRandom() % 100000;
        std::vector<uint8_t> bytes(n);
        const uint8_t seed = uint8_t(aRandom());
        // The shifted term makes each run of 256 bytes differ from the one before. Without it the
        // bytes would repeat every 256, as 31 * 256 is a multiple of 256, and a block read from
        // the wrong offset could still compare equal.
        for (size_t i = 0; i < n; ++i)
            bytes[i] = uint8_t(seed + i * 31 + (i >> 8));
        return bytes;
    }
    int64_t RandomInteger(std::mt19937& aRandom, const TColumn& aColumn)
    {
        // Each limit and zero comes up in one draw of six, and the remaining half is spread over
        // the whole range. Zero is clamped in case a column's range leaves it out.
        switch (aRandom() % 6)
        {
        case 0:
            return aColumn.Min;
        case 1:
            return aColumn.Max;
        case 2:
            return std::clamp<int64_t>(0, aColumn.Min, aColumn.Max);
        default:
        {
            // The span is computed unsigned because Max - Min of the 64-bit column does not fit
            // int64_t. For that column span + 1 would wrap to 0 and the modulo would divide by it,
            // so the raw 64 bits are used. For i8 the span is 255, and r % 256 is added to -128.
            const uint64_t span = uint64_t(aColumn.Max) - uint64_t(aColumn.Min);
            const uint64_t r = (uint64_t(aRandom()) << 32) | aRandom();
            return int64_t(uint64_t(aColumn.Min) + (span == UINT64_MAX ? r : r % (span + 1)));
        }
        }
    }

    // A new value of the column, set through one of the routes its field class takes, or a refused value
    // (the error checked, the value kept). Answers the value the field holds afterwards.
    TValue SetRandom(std::mt19937& aRandom, size_t aColumn, const TValue& aNow, const std::string& aWhere)
    {
        const TColumn& column = cColumns[aColumn];
        TField* field = F(aColumn);
        SCOPED_TRACE(aWhere + " set " + Utf16ToUtf8(column.Name));
        Log("set " + Utf16ToUtf8(column.Name));
        TValue v;
        v.Null = false;
        // The route is drawn before anything else for every kind, even those that ignore it. The
        // seed repeats a run only while the number and order of the draws stay the same.
        const uint32_t route = aRandom() % 4;
        // The text kinds are excluded because setting an empty text there stores an empty value,
        // not a null. They have their own draw for Clear further down.
        if (aRandom() % 10 == 0 && column.Kind != TKind::Text && column.Kind != TKind::Wide)
        {
            // Cleared: Clear, a Null variant or an empty text.
            switch (route)
            {
            case 0:
                field->Clear();
                break;
            case 1:
                field->SetAsVariant(Variant::Null());
                break;
            default:
                // For the kinds that are not BLOBs, setting an empty text must leave a null, and
                // this branch tests it. BLOB kinds are cleared directly here; SetBlob covers their
                // empty texts and byte arrays.
                if (column.Kind == TKind::Memo || column.Kind == TKind::WideMemo ||
                    column.Kind == TKind::Bytes)
                    field->Clear();
                else
                    field->SetAsString(u"");
            }
            return TValue{};
        }
        switch (column.Kind)
        {
        case TKind::Text:
        case TKind::Wide:
        {
            if (aRandom() % 12 == 0)
            {
                field->Clear();
                return TValue{};
            }
            // Up to three characters more than the field's size are drawn, so that some texts have
            // to be cut. The size counts UTF-16 units for a wide field and bytes for the others,
            // which is why two fitting functions are used afterwards.
            const std::u16string text = RandomText(aRandom, PoolOf(column), size_t(field->Size()) + 3);
            if (route == 0)
                field->SetAsVariant(Variant(text));
            else if (route == 1)
                field->SetAsWideString(text);
            else
                field->SetAsString(text);
            v.S = column.Kind == TKind::Wide ? FitUnits(text, size_t(field->Size()))
                                             : FitBytes(text, TextPage(column), size_t(field->Size()));
            return v;
        }
        case TKind::Integer:
        {
            // Both limits of i64 are those of int64_t, so that column never comes in here, and
            // neither subtraction nor addition below can overflow. For u8 the values tried are -1
            // and 256.
            if (aRandom() % 8 == 0 && (column.Min > cI64Min || column.Max < cI64Max))
            {
                // Past a limit: the range error, and the value stays.
                const int64_t wrong = column.Min > cI64Min && (aRandom() % 2 || column.Max == cI64Max)
                                          ? column.Min - 1
                                          : column.Max + 1;
                bool refused = false;
                // Only EDatabaseError counts as a refusal; another exception type leaves the
                // function and fails the step. After a refusal aNow is answered, so the caller's
                // next check proves that the old value is still there.
                try
                {
                    if (route == 0)
                        field->SetAsString(IntToStr(wrong));
                    else
                        field->SetAsLargeInt(wrong);
                }
                catch (const EDatabaseError&)
                {
                    refused = true;
                }
                EXPECT_TRUE(refused) << wrong;
                return aNow;
            }
            v.I = RandomInteger(aRandom, column);
            // The drawn number is replaced so that the lookup finds a category in most cases: 1 to
            // 6 exist, while 0, 7 and 8 do not.
            if (aColumn == fCatColumn) v.I = int64_t(aRandom() % 9);
            switch (route)
            {
            case 0:
                field->SetAsString(IntToStr(v.I));
                break;
            case 1:
                field->SetAsVariant(Variant(static_cast<long long>(v.I)));
                break;
            case 2:
                // SetAsInteger takes 32 bits, so a number outside that range, such as 4294967295
                // for u32, falls through to the 64-bit setter.
                if (v.I >= INT32_MIN && v.I <= INT32_MAX)
                {
                    field->SetAsInteger(int32_t(v.I));
                    break;
                }
                [[fallthrough]];
            default:
                field->SetAsLargeInt(v.I);
            }
            return v;
        }
        case TKind::Float:
        {
            const double specials[] = {0.0, 1e300, -1e-300, 5e-324, std::numeric_limits<double>::max(), 0.1};
            // The ordinary values are whole multiples of 1/64 between -15625 and 15625. A double
            // holds them exactly and their decimal form is short, so exact comparison is fair. The
            // bound on the text route keeps 1e300 and the largest double away from it.
            v.F = aRandom() % 5 == 0 ? specials[aRandom() % std::size(specials)]
                                     : double(int32_t(aRandom() % 2000001) - 1000000) / 64.0;
            if (route == 0)
                field->SetAsVariant(Variant(v.F));
            else if (route == 1 && std::fabs(v.F) < 1e6)
                field->SetAsString(FloatToStr(v.F));
            else
                field->SetAsFloat(v.F);
            return v;
        }
        case TKind::Currency:
        case TKind::Bcd:
        {
            // The Bcd limit fills the column's 18 digits: 99999999999999.9999. The currency limit
            // of 90000000000.0000 is smaller because the value passes through a double, which must
            // still tell neighbouring ten-thousandths apart.
            const int64_t limit =
                column.Kind == TKind::Bcd ? int64_t(999999999999999999) : int64_t(900000000000000);
            const uint64_t r = (uint64_t(aRandom()) << 32) | aRandom();
            v.I = aRandom() % 4 == 0 ? (aRandom() % 2 ? limit : -limit)
                                     : int64_t(r % uint64_t(limit)) * (aRandom() % 2 ? 1 : -1);
            // A third of the draws are replaced by amounts between -100 and 100, where the
            // fraction and the sign matter more than the size.
            if (aRandom() % 3 == 0) v.I = int64_t(aRandom() % 2000001) - 1000000;
            if (route == 0 || column.Kind == TKind::Currency)
                field->SetAsCurrency(v.I);
            else if (route == 1)
                field->SetAsBCD(CurrToBcd(v.I));
            else
                field->SetAsVariant(Variant::FromCurrency(v.I));
            return v;
        }
        case TKind::FmtBcd:
        {
            // The amounts reach from -10^12 to just under 10^12 in millionths, and a third are
            // redrawn between -10 and 10. They are set through a decimal text because a currency
            // value has four decimals and would lose the last two.
            const uint64_t r = (uint64_t(aRandom()) << 32) | aRandom();
            v.I = int64_t(r % 2000000000000000000) - 1000000000000000000;
            if (aRandom() % 3 == 0) v.I = int64_t(aRandom() % 20000001) - 10000000;
            field->SetAsBCD(BcdOf(FmtBcdText(v.I)));
            return v;
        }
        case TKind::Boolean:
            // Through the integer setter true is given as any number from 1 to 5, so the field has
            // to take every non-zero value as true.
            v.I = aRandom() % 2;
            if (route == 0)
                field->SetAsVariant(Variant(v.I != 0));
            else if (route == 1)
                field->SetAsInteger(v.I ? int32_t(aRandom() % 5 + 1) : 0);
            else
                field->SetAsBoolean(v.I != 0);
            return v;
        case TKind::Date:
        {
            // Days stop at 28 so that every month of every year drawn from 1 to 9999 has them. The
            // model keeps the day number, which does not depend on how dates are written.
            const TDateTime date = EncodeDate(uint16_t(1 + aRandom() % 9999), uint16_t(1 + aRandom() % 12),
                                              uint16_t(1 + aRandom() % 28));
            v.I = DateTimeToTimeStamp(date).Date;
            if (route == 0)
                field->SetAsVariant(Variant::FromDate(date));
            else
                field->SetAsDateTime(date);
            return v;
        }
        case TKind::Time:
        {
            // The milliseconds are split for EncodeTime: 3723004 gives 1 hour, 2 minutes, 3
            // seconds and 4 milliseconds. The check turns the field's value back into one number.
            v.I = int64_t(aRandom() % 86400000);
            const TDateTime time = EncodeTime(uint16_t(v.I / 3600000), uint16_t(v.I / 60000 % 60),
                                              uint16_t(v.I / 1000 % 60), uint16_t(v.I % 1000));
            field->SetAsDateTime(time);
            return v;
        }
        case TKind::DateTime:
        {
            const int64_t ms = int64_t(aRandom() % 86400000);
            const TDateTime stamp = EncodeDate(uint16_t(1 + aRandom() % 9999), uint16_t(1 + aRandom() % 12),
                                               uint16_t(1 + aRandom() % 28)) +
                                    (ms == 0 ? 0.0
                                             : EncodeTime(uint16_t(ms / 3600000), uint16_t(ms / 60000 % 60),
                                                          uint16_t(ms / 1000 % 60), uint16_t(ms % 1000)));
            // The expected number is taken from the finished stamp and not from the parts drawn.
            // Adding a fraction of a day to a large day count can round, and the field can give
            // back no more than the stamp holds.
            v.I = TimeStampToMSecs(DateTimeToTimeStamp(stamp));
            if (route == 0)
                field->SetAsVariant(Variant::FromDate(stamp));
            else
                field->SetAsDateTime(stamp);
            return v;
        }
        case TKind::Fixed:
        {
            // Fewer bytes are padded with zeros, more are cut.
            std::vector<uint8_t> bytes(aRandom() % 12);
            for (uint8_t& b : bytes)
                b = uint8_t(aRandom());
            // An empty array gets one byte, since this branch always answers a value that is not
            // null. Clearing is handled at the top of the method.
            if (bytes.empty()) bytes.push_back(0x5A);
            if (route == 0)
                field->SetAsVariant(Variant(bytes));
            else
                field->SetAsBytes(bytes);
            // The model's copy is padded or cut after the setter has run, so that the field had to
            // do the same work itself. With a size of 8, three bytes gain five zeros and eleven
            // lose three.
            bytes.resize(size_t(field->Size()));
            v.B = bytes;
            return v;
        }
        case TKind::Bytes:
        case TKind::Memo:
        case TKind::WideMemo:
            return SetBlob(aRandom, aColumn, aNow);
        }
        return aNow;
    }

    // The BLOB kinds: a whole new value, or stream work on the present one.
    TValue SetBlob(std::mt19937& aRandom, size_t aColumn, const TValue& aNow)
    {
        const TColumn& column = cColumns[aColumn];
        TField* field = F(aColumn);
        TValue v = aNow;
        // This refers into v, so a change to it changes the answer. Null does not follow by
        // itself, and each branch has to settle it.
        std::vector<uint8_t>& bytes = v.B;
        // This gives the bytes a text is stored as: the UTF-16 units as they lie in memory for a
        // wide memo, and the column's code page for a plain one.
        const auto text = [&](const std::u16string& aText)
        {
            if (column.Kind == TKind::WideMemo)
                return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(aText.data()),
                                            reinterpret_cast<const uint8_t*>(aText.data() + aText.size()));
            const std::string encoded = Encode(aText, TextPage(column));
            return std::vector<uint8_t>(encoded.begin(), encoded.end());
        };
        // Writing at an offset has two of the seven numbers, so it comes up twice as often as the
        // other operations.
        const uint32_t how = aRandom() % 7;
        Log("  blob op " + std::to_string(how) + " on " + std::to_string(bytes.size()) + " bytes");
        switch (how)
        {
        case 0:
        {
            // The whole value as text or bytes; empty clears.
            if (column.Kind == TKind::Bytes)
            {
                bytes = RandomBytes(aRandom);
                field->SetAsBytes(bytes);
            }
            else
            {
                std::u16string value = RandomText(aRandom, PoolOf(column), aRandom() % 4 ? 30 : 3000);
                bytes = text(value);
                field->SetAsString(value);
            }
            // An empty text or array is expected to leave the BLOB null.
            v.Null = bytes.empty();
            return v;
        }
        case 1:
        {
            // A write stream replaces the value, in pieces.
            std::vector<uint8_t> fresh = RandomBytes(aRandom);
            // An odd last byte is dropped so that a wide memo written whole consists of complete
            // units.
            if (column.Kind == TKind::WideMemo) fresh.resize(fresh.size() & ~size_t(1));
            std::unique_ptr<TStream> stream(fTable->CreateBlobStream(field, bmWrite));
            // A stream opened for writing alone must start empty even if the field has a value,
            // unlike the read-write streams below, which start with the present bytes.
            EXPECT_EQ(stream->Size(), 0);
            size_t at = 0;
            while (at < fresh.size())
            {
                // Pieces run from 1 to 200000 bytes, so a value of 530000 bytes takes at least
                // three writes, which must join without a gap.
                const size_t piece = std::min(fresh.size() - at, size_t(1 + aRandom() % 200000));
                stream->WriteBuffer(fresh.data() + at, int64_t(piece));
                at += piece;
            }
            bytes = fresh;
            // Writing nothing over a null keeps the null. Writing nothing over a value leaves an
            // empty BLOB that the model does not call null; CheckValue accepts either state for an
            // empty one.
            v.Null = v.Null && bytes.empty();
            if (!bytes.empty()) v.Null = false;
            return v;
        }
        case 2:
        case 3:
        {
            // A write at an offset within or at the end of the value.
            const size_t offset = bytes.empty() ? 0 : aRandom() % (bytes.size() + 1);
            // Half of the very large pieces are redrawn to below 100 bytes. At least one byte is
            // always written, which is why the value is never null afterwards.
            std::vector<uint8_t> piece = RandomBytes(aRandom);
            if (piece.size() > 70000 && aRandom() % 2) piece.resize(aRandom() % 100);
            if (piece.empty()) piece.push_back(uint8_t(aRandom()));
            Log("  write " + std::to_string(piece.size()) + " at " + std::to_string(offset));
            std::unique_ptr<TStream> stream(fTable->CreateBlobStream(field, bmReadWrite));
            EXPECT_EQ(stream->Size(), int64_t(bytes.size()));
            EXPECT_EQ(stream->Seek(int64_t(offset), soFromBeginning), int64_t(offset));
            stream->WriteBuffer(piece.data(), int64_t(piece.size()));
            EXPECT_EQ(stream->Position(), int64_t(offset + piece.size()));
            // The value grows only if the write passes its end. Writing 5 bytes at offset 8 of a
            // 10-byte value gives 13 bytes, while 3 bytes at offset 2 leave the length at 10 and
            // the tail untouched.
            if (bytes.size() < offset + piece.size()) bytes.resize(offset + piece.size());
            std::copy(piece.begin(), piece.end(), bytes.begin() + std::ptrdiff_t(offset));
            v.Null = false;
            // Read back around the write through the same stream.
            const size_t from = offset > 5 ? offset - 5 : 0;
            // The range starts up to 5 bytes before the write and ends up to 5 after it, clipped
            // to the value. In the 13-byte example it begins at 3 and covers 10 bytes, so damage
            // to the neighbours would show.
            const size_t count = std::min<size_t>(bytes.size() - from, piece.size() + 10);
            std::vector<uint8_t> back(count);
            stream->SetPosition(int64_t(from));
            EXPECT_EQ(stream->Read(back.data(), int64_t(count)), int64_t(count));
            EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin() + std::ptrdiff_t(from)));
            return v;
        }
        case 4:
        {
            // Cut shorter (also to nothing).
            if (v.Null) return v;
            // A third of the cuts go to zero, and the rest may take any length up to the present
            // one, which changes nothing. A value cut to zero keeps Null false in the model.
            const size_t size = aRandom() % 3 == 0 ? 0 : aRandom() % (bytes.size() + 1);
            Log("  cut to " + std::to_string(size));
            std::unique_ptr<TStream> stream(fTable->CreateBlobStream(field, bmReadWrite));
            stream->SetSize(int64_t(size));
            EXPECT_EQ(stream->Size(), int64_t(size));
            bytes.resize(size);
            return v;
        }
        case 5:
        {
            // Loaded from a stream, from its position on.
            std::vector<uint8_t> fresh = RandomBytes(aRandom);
            // The position lies before the end of a non-empty source, so at least one byte is
            // loaded. With 100 bytes and a position of 40, the field must receive the last 60.
            const size_t skip = fresh.empty() ? 0 : aRandom() % fresh.size();
            TqmMemoryStream source;
            if (!fresh.empty()) source.WriteBuffer(fresh.data(), int64_t(fresh.size()));
            source.SetPosition(int64_t(skip));
            static_cast<TBlobField*>(field)->LoadFromStream(source);
            bytes.assign(fresh.begin() + std::ptrdiff_t(skip), fresh.end());
            v.Null = bytes.empty();
            return v;
        }
        default:
            field->Clear();
            return TValue{};
        }
    }

    // ---- Checks

    void CheckValue(size_t aColumn, const TValue& aValue, const std::string& aWhere)
    {
        const TColumn& column = cColumns[aColumn];
        TField* field = F(aColumn);
        SCOPED_TRACE(aWhere + " column " + Utf16ToUtf8(column.Name) + " expected " + Show(aValue));
        // The BLOB kinds are checked here and return early. Their null state is compared loosely:
        // a null on either side requires the other to be empty, but an empty BLOB may or may not
        // be null.
        if (IsBlobKind(column.Kind))
        {
            const std::vector<uint8_t> bytes = StreamBytes(*fTable, field);
            EXPECT_TRUE(bytes == aValue.B) << "BLOB of " << bytes.size() << " bytes";
            if (aValue.Null) EXPECT_TRUE(bytes.empty());
            if (field->IsNull()) EXPECT_TRUE(aValue.B.empty());
            if (!bytes.empty() && bytes.size() > 3)
            {
                // A piece from the middle.
                std::unique_ptr<TStream> stream(fTable->CreateBlobStream(field, bmRead));
                // The read asks for a third of the value and 7 bytes more, which passes the end of
                // short BLOBs. With 10 bytes it starts at 3, asks for 10 and must get 7.
                const size_t from = bytes.size() / 3, count = bytes.size() / 3 + 7;
                std::vector<uint8_t> piece(count);
                stream->SetPosition(int64_t(from));
                const int64_t got = stream->Read(piece.data(), int64_t(count));
                EXPECT_EQ(got, int64_t(std::min(count, bytes.size() - from)));
                // A negative count from a failed read is taken as 0, so that the failure is
                // reported by the line above and not by a huge resize.
                piece.resize(size_t(std::max<int64_t>(got, 0)));
                EXPECT_TRUE(std::equal(piece.begin(), piece.end(), bytes.begin() + std::ptrdiff_t(from)));
            }
            if (column.Kind == TKind::Memo && bytes.size() < 100000)
            {
                std::u16string text;
                // The expected text is decoded from the model's bytes because stream writes may
                // have split characters or put in arbitrary bytes. Field and model then have to
                // agree on how those are decoded.
                qmStringToWideString(std::string(aValue.B.begin(), aValue.B.end()), TextPage(column), text);
                EXPECT_EQ(Utf16ToUtf8(field->AsString()), Utf16ToUtf8(text));
            }
            if (column.Kind == TKind::WideMemo)
            {
                // Stream writes and cuts can leave an odd number of bytes. The last half unit is
                // not part of the text: 7 bytes give 3 units.
                std::u16string text(aValue.B.size() / 2, u'\0');
                if (!text.empty()) std::memcpy(text.data(), aValue.B.data(), text.size() * 2);
                EXPECT_TRUE(field->AsString() == text);
            }
            if (column.Kind == TKind::Bytes && bytes.size() < 100000)
                EXPECT_TRUE(field->AsBytes() == aValue.B);
            return;
        }
        // Outside the BLOB kinds null must match exactly, in the field and in its variant. An
        // empty text must therefore not turn into a null or the other way round.
        EXPECT_EQ(field->IsNull(), aValue.Null);
        const Variant variant = field->AsVariant();
        EXPECT_EQ(variant.IsNull(), aValue.Null);
        if (aValue.Null)
        {
            EXPECT_EQ(field->AsString(), u"");
            if (column.Kind != TKind::Text && column.Kind != TKind::Wide) EXPECT_EQ(field->AsInteger(), 0);
            return;
        }
        switch (column.Kind)
        {
        case TKind::Text:
        case TKind::Wide:
            EXPECT_EQ(Utf16ToUtf8(field->AsString()), Utf16ToUtf8(aValue.S));
            EXPECT_EQ(Utf16ToUtf8(variant.AsString()), Utf16ToUtf8(aValue.S));
            // The raw bytes are compared for the columns in the client's page, where they must be
            // those of page 932.
            if (column.Kind == TKind::Text && column.CodePage == 0)
                EXPECT_EQ(field->AsAnsiString(), Encode(aValue.S, 932));
            break;
        case TKind::Integer:
            EXPECT_EQ(field->AsLargeInt(), aValue.I);
            EXPECT_EQ(Utf16ToUtf8(field->AsString()), std::to_string(aValue.I));
            EXPECT_EQ(variant.AsInt64(), aValue.I);
            if (aValue.I >= INT32_MIN && aValue.I <= INT32_MAX)
                EXPECT_EQ(field->AsInteger(), int32_t(aValue.I));
            // Beyond 2^53 a double no longer holds every integer, so the float reading is compared
            // only inside that range.
            if (aValue.I > -(int64_t(1) << 53) && aValue.I < (int64_t(1) << 53))
                EXPECT_EQ(field->AsFloat(), double(aValue.I));
            break;
        case TKind::Fixed:
            EXPECT_TRUE(field->AsBytes() == aValue.B);
            EXPECT_TRUE(variant.AsBytes() == aValue.B);
            break;
        case TKind::Float:
            EXPECT_EQ(field->AsFloat(), aValue.F);
            EXPECT_EQ(variant.AsDouble(), aValue.F);
            break;
        case TKind::Currency:
            EXPECT_EQ(field->AsCurrency(), aValue.I);
            // The comparison allows the last few bits of the double to differ, because the field
            // need not reach the number by the same division. The exact check is the currency
            // reading above.
            EXPECT_DOUBLE_EQ(field->AsFloat(), double(aValue.I) / 10000.0);
            break;
        case TKind::Bcd:
            EXPECT_EQ(field->AsCurrency(), aValue.I);
            // Packed decimals are compared by value, so trailing zeros or another digit layout do
            // not count as a difference.
            EXPECT_EQ(BcdCompare(field->AsBCD(), CurrToBcd(aValue.I)), 0)
                << Utf16ToUtf8(BcdToStr(field->AsBCD(), u'.'));
            break;
        case TKind::FmtBcd:
            EXPECT_EQ(BcdCompare(field->AsBCD(), BcdOf(FmtBcdText(aValue.I))), 0)
                << Utf16ToUtf8(BcdToStr(field->AsBCD(), u'.'));
            break;
        case TKind::Boolean:
            EXPECT_EQ(field->AsBoolean(), aValue.I != 0);
            EXPECT_EQ(variant.AsBoolean(), aValue.I != 0);
            break;
        case TKind::Date:
            EXPECT_EQ(DateTimeToTimeStamp(field->AsDateTime()).Date, aValue.I);
            EXPECT_EQ(field->AsString(), DateToStr(TimeStampToDateTime({0, int32_t(aValue.I)})));
            break;
        case TKind::Time:
            EXPECT_EQ(DateTimeToTimeStamp(field->AsDateTime()).Time, aValue.I);
            break;
        case TKind::DateTime:
            EXPECT_EQ(TimeStampToMSecs(DateTimeToTimeStamp(field->AsDateTime())), aValue.I);
            break;
        default:
            break;
        }
    }

    // The calculated and lookup fields of a record.
    void CheckCalculated(const TRecord& aRecord, const std::string& aWhere)
    {
        // This repeats the rules of the OnCalcFields handler on the model, so a change to one
        // needs the same change in the other. It also runs before a post, when the calculated
        // fields must already follow the pending values.
        SCOPED_TRACE(aWhere + " calculated fields");
        const TValue& i32 = aRecord[Column(u"i32")];
        const TValue& i16 = aRecord[Column(u"i16")];
        EXPECT_EQ(fSum->IsNull(), i32.Null || i16.Null);
        if (!i32.Null && !i16.Null) EXPECT_EQ(fSum->AsLargeInt(), i32.I + i16.I);
        const TValue& w = aRecord[Column(u"w")];
        EXPECT_EQ(fLabel->IsNull(), w.Null);
        if (!w.Null)
            EXPECT_EQ(Utf16ToUtf8(fLabel->AsString()),
                      Utf16ToUtf8(FitUnits(w.S + u"・" + IntToStr(aRecord[cIdColumn].I), 24)));
        EXPECT_EQ(fBlobSize->AsInteger(), int32_t(aRecord[Column(u"blob")].B.size()));
        const TValue& cat = aRecord[fCatColumn];
        // A null category and an unknown code both lead to end(), and both require a null lookup
        // field. The names are the current ones, which is why Step refreshes the table after
        // renaming a category.
        const auto name = cat.Null ? fCatNames.end() : fCatNames.find(int32_t(cat.I));
        EXPECT_EQ(fCatName->IsNull(), name == fCatNames.end());
        if (name != fCatNames.end()) EXPECT_EQ(Utf16ToUtf8(fCatName->AsString()), Utf16ToUtf8(name->second));
    }

    void CheckRecord(const TRecord& aRecord, const std::string& aWhere)
    {
        for (size_t c = 0; c < cColumnCount; ++c)
            CheckValue(c, aRecord[c], aWhere);
        CheckCalculated(aRecord, aWhere);
    }

    void CheckAll(const std::string& aWhere)
    {
        std::vector<int64_t> ids;
        // Table and model are walked in step. At the first differing id the walk stops, because
        // every later pair would be shifted and would only add noise. The walk leaves the cursor
        // at the end; the steps that need a record find it again with Locate.
        auto expected = fRows.begin();
        for (fTable->First(); !fTable->Eof(); fTable->Next())
        {
            const int64_t id = F(cIdColumn)->AsLargeInt();
            ids.push_back(id);
            if (expected == fRows.end() || expected->first != id)
            {
                ADD_FAILURE() << aWhere << ": record " << id << " where the model has "
                              << (expected == fRows.end() ? std::string("none")
                                                          : std::to_string(expected->first));
                return;
            }
            CheckRecord(expected->second, aWhere + " id " + std::to_string(id));
            ++expected;
        }
        // The loop can't notice records missing at the end of the table, so the rest of the model
        // is checked here.
        EXPECT_TRUE(expected == fRows.end()) << aWhere << ": the table ends before the model";
        EXPECT_EQ(fTable->RecordCount(), int(fRows.size())) << aWhere;
    }

    // A name that is not in cColumns answers 0, the same as the id column, so a misspelt name
    // would quietly select the key.
    static size_t Column(const char16_t* aName)
    {
        for (size_t c = 0; c < cColumnCount; ++c)
            if (std::u16string_view(cColumns[c].Name) == aName) return c;
        return 0;
    }

    TOwned<TqmTable> fTable, fCats;
    // This owns the fields of fTable, both stored and calculated. The four pointers below own
    // nothing and are valid until TearDown resets it.
    TOwned<TComponent> fFieldOwner;
    TField *fSum = nullptr, *fLabel = nullptr, *fBlobSize = nullptr, *fCatName = nullptr;
    // Committed records by id. Pending edits are kept in copies inside Step, so what a cancel must
    // bring back is always here.
    std::map<int64_t, TRecord> fRows;
    std::map<int32_t, std::u16string> fCatNames;
    const size_t fCatColumn = Column(u"cat");
    // Counts the runs of the handler. The random test ends by requiring more than none.
    int fCalcRuns = 0;
    // What the step did, shown when it fails.
    std::string fLog;
    void Log(const std::string& aLine) { fLog += aLine + "\n"; }
    void Step(std::mt19937& random, const std::string& where, int32_t& nextId, int& catVersion);
};

TEST_F(FieldValueModelTest, EveryFieldAndBlobFollowsTheModelThroughEditsCancelsAndRefusedPosts)
{
    const uint32_t seed = TestSeed(20261217);
    std::mt19937 random(seed);
    const int steps = 300 * ScaledRounds();
    int32_t nextId = 1;
    int catVersion = 0;
    for (int step = 0; step < steps; ++step)
    {
        // The seed and step number go into every trace, so a failed run can be repeated up to the
        // same step.
        const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
        SCOPED_TRACE(where);
        try
        {
            Step(random, where, nextId, catVersion);
        }
        catch (const Exception& e)
        {
            ADD_FAILURE() << where << ": " << Utf16ToUtf8(e.Message()) << "\n" << fLog;
        }
        // The run ends at the first failing step, because table and model may differ from then on
        // and later failures would mean nothing. The log holds just that step, as it is cleared
        // after each good one.
        if (::testing::Test::HasFailure())
        {
            ADD_FAILURE() << where << " did:\n" << fLog;
            break;
        }
        fLog.clear();
    }
    if (::testing::Test::HasFailure()) return;
    try
    {
        CheckAll("at the end");
        // The engine closes the tables; new components read them back.
        fTable->Close();
        // The connection goes before the engine is closed, so the values checked next can't come
        // from a table the engine still had open.
        Disconnect();
        fEngine->Close();
        Connect();
        // The categories are replaced and opened before fTable, whose handler looks names up in
        // them while records are read. fTable itself keeps its fields and is only pointed at the
        // database again.
        fCats = Table(u"cats", u"tblCats");
        fCats->Open();
        fTable->SetDatabase(fDatabase.get());
        fTable->Open();
        CheckAll("opened again");
    }
    catch (const Exception& e)
    {
        ADD_FAILURE() << "seed " << seed << " at the end: " << Utf16ToUtf8(e.Message());
    }
    EXPECT_GT(fCalcRuns, 0);
}

void FieldValueModelTest::Step(std::mt19937& random, const std::string& where, int32_t& nextId,
                               int& catVersion)
{
    {
        const uint32_t op = random() % 100;
        // With fewer than three records a new one is always made. The other operations can
        // therefore pick a record by a modulo of the size, and an edit always has a second record
        // whose key it can take. Otherwise the shares are 30 inserts, 35 edits, 10 deletes, 5
        // renames, 6 refreshes, 4 reopens and 10 full checks in a hundred.
        if (op < 30 || fRows.size() < 3)
        {
            // A new record; some appended and cancelled, some refused for a taken key and then corrected.
            TRecord record(cColumnCount);
            record[cIdColumn].Null = false;
            // Ids only rise and are not reused, even if the insert is cancelled or its record is
            // deleted later, so an id always means one record of the run.
            record[cIdColumn].I = nextId++;
            Log("insert " + std::to_string(record[cIdColumn].I));
            if (random() % 2)
                fTable->Append();
            else
                fTable->Insert();
            F(cIdColumn)->SetAsInteger(int32_t(record[cIdColumn].I));
            // About a third of the columns are left untouched, and the model expects them to be
            // null.
            for (size_t c = 1; c < cColumnCount; ++c)
                if (random() % 3 != 0) record[c] = SetRandom(random, c, record[c], where);
            CheckRecord(record, where + " inserting");
            const uint32_t end = random() % 10;
            if (end == 0)
            {
                Log("cancel");
                fTable->Cancel();
                EXPECT_EQ(fTable->State(), dsBrowse);
            }
            else
            {
                if (end == 1 && !fRows.empty())
                {
                    // The smallest existing id is borrowed to make the post fail. The dataset has
                    // to stay in insert state with every value intact, and once the own id is back
                    // the same post must succeed.
                    F(cIdColumn)->SetAsInteger(int32_t(fRows.begin()->first));
                    Log("refused post");
                    EXPECT_EQ(CodeOf([&] { fTable->Post(); }), 9729u);
                    EXPECT_EQ(fTable->State(), dsInsert);
                    F(cIdColumn)->SetAsInteger(int32_t(record[cIdColumn].I));
                    CheckRecord(record, where + " after the refused insert");
                }
                Log("post");
                fTable->Post();
                // The model takes the record after Post has returned. If it throws, fRows still
                // describes what is stored.
                fRows[record[cIdColumn].I] = record;
                CheckRecord(record, where + " inserted");
            }
        }
        else if (op < 65)
        {
            // An edit of some fields: posted, cancelled, or refused for a taken key first.
            auto it = fRows.begin();
            std::advance(it, random() % fRows.size());
            // This is a reference into the model and pending is a copy. Changes go to the copy, a
            // cancel is compared with the untouched original, and the assignment after a
            // successful post commits them.
            TRecord& committed = it->second;
            Log("edit " + std::to_string(it->first));
            ASSERT_TRUE(fTable->Locate(u"id", Variant(int32_t(it->first)), {}));
            CheckRecord(committed, where + " located");
            fTable->Edit();
            TRecord pending = committed;
            const int changes = 1 + int(random() % 6);
            for (int i = 0; i < changes; ++i)
            {
                // The key is left out, and a column may be drawn more than once. Each change
                // starts from the pending value, so stream writes can pile up on one BLOB within a
                // single edit.
                const size_t c = 1 + random() % (cColumnCount - 1);
                pending[c] = SetRandom(random, c, pending[c], where);
                CheckValue(c, pending[c], where + " edited");
            }
            CheckCalculated(pending, where + " editing");
            const uint32_t end = random() % 10;
            if (end < 3)
            {
                Log("cancel");
                fTable->Cancel();
                CheckRecord(committed, where + " cancelled");
            }
            else
            {
                if (end == 3 && fRows.size() > 1)
                {
                    // The borrowed key must belong to another record, so the first record takes
                    // its successor's id and any other takes that of the first.
                    const int64_t taken = it == fRows.begin() ? std::next(it)->first : fRows.begin()->first;
                    F(cIdColumn)->SetAsInteger(int32_t(taken));
                    Log("refused post");
                    EXPECT_EQ(CodeOf([&] { fTable->Post(); }), 9729u);
                    EXPECT_EQ(fTable->State(), dsEdit);
                    F(cIdColumn)->SetAsInteger(int32_t(it->first));
                    CheckRecord(pending, where + " after the refused post");
                    // Half of the refused edits are given up here, which must bring back the
                    // committed values even though a post was tried. The others go on to the
                    // normal post.
                    if (random() % 2)
                    {
                        Log("cancel");
                        fTable->Cancel();
                        CheckRecord(committed, where + " cancelled after the refused post");
                        return;
                    }
                }
                Log("post");
                fTable->Post();
                committed = pending;
                CheckRecord(committed, where + " posted");
            }
        }
        else if (op < 75)
        {
            auto it = fRows.begin();
            std::advance(it, random() % fRows.size());
            ASSERT_TRUE(fTable->Locate(u"id", Variant(int32_t(it->first)), {}));
            Log("delete " + std::to_string(it->first));
            // The model's record is erased after the table's, since the iterator is still needed
            // for the log and the search.
            fTable->Delete();
            fRows.erase(it);
        }
        else if (op < 80)
        {
            // Another category name: the lookup field shows it once the records are read again.
            const int32_t code = 1 + int32_t(random() % 6);
            ASSERT_TRUE(fCats->Locate(u"code", Variant(code), {}));
            fCats->Edit();
            fCatNames[code] = CategoryName(code, ++catVersion);
            fCats->FieldByName(u"name")->SetAsString(fCatNames[code]);
            fCats->Post();
            fTable->Refresh();
        }
        else if (op < 86)
        {
            Log("refresh");
            fTable->Refresh();
        }
        else if (op < 90)
        {
            Log("reopen");
            // The field objects survive the close, so values and calculations are expected to work
            // on as before.
            fTable->Close();
            fTable->Open();
        }
        else
        {
            Log("check all");
            CheckAll(where);
        }
    }
}

} // namespace
} // namespace qm::test

namespace qm::test
{
namespace
{

// A stored BLOB cleared or cut to nothing while its record is edited, with what the edit did to it before
// and after: the post stores the edit's value, a cancel (also after a post the key refused) leaves the
// stored value, and the cursor reads and posts the record as stored afterwards. Clearing once forgot the
// BLOB without telling the engine, whose pending change then failed the post (a general BLOB error), and
// a refused post that nulled the cut BLOB left a deletion mark that made the record read empty.
TEST_F(FieldValueModelTest, AStoredBlobClearedOrCutInAnEditIsPostedOrCancelledWhole)
{
    // The stored value is longer than the fresh one and shares no byte with it, so left-over bytes
    // can't be mistaken for the edit's.
    const std::vector<uint8_t> stored(100, 7), fresh{1, 2, 3};
    enum TEnd
    {
        kPost,
        kCancel,
        kRefusedPost,
        kRefusedCancel
    };
    // Each call opens its own stream and closes it on return, so a write followed by a clear acts
    // on a field with no open stream.
    const auto write = [&](int64_t aOffset, const std::vector<uint8_t>& aBytes)
    {
        std::unique_ptr<TStream> stream(fTable->CreateBlobStream(F(Column(u"blob")), bmReadWrite));
        stream->Seek(aOffset, soFromBeginning);
        stream->WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
    };
    // This empties the BLOB through a stream without calling Clear, which the cases treat as a
    // second way to reach an empty value.
    const auto cut = [&]
    {
        std::unique_ptr<TStream> stream(fTable->CreateBlobStream(F(Column(u"blob")), bmReadWrite));
        stream->SetSize(0);
    };
    const auto clear = [&] { F(Column(u"blob"))->Clear(); };
    const struct
    {
        const char* Name;
        std::function<void()> Edit;
        TEnd End;
        bool Fresh; // the edit's value is the fresh bytes, else nothing
    } cases[] = {
        {"written then cleared, posted", [&] { write(20, fresh), clear(); }, kPost, false},
        {"written then cleared, cancelled", [&] { write(20, fresh), clear(); }, kCancel, false},
        {"cleared then written, posted", [&] { clear(), write(0, fresh); }, kPost, true},
        {"cleared then written, refused then posted", [&] { clear(), write(0, fresh); }, kRefusedPost, true},
        {"cleared then written, refused then cancelled", [&] { clear(), write(0, fresh); }, kRefusedCancel,
         true},
        {"cleared, written, cleared, posted", [&] { clear(), write(0, fresh), clear(); }, kPost, false},
        {"cleared, cancelled", clear, kCancel, false},
        {"cleared, refused then cancelled", clear, kRefusedCancel, false},
        {"cut, refused then cancelled", cut, kRefusedCancel, false},
        {"cut, refused then posted", cut, kRefusedPost, false},
        {"emptied by bytes, posted", [&] { F(Column(u"blob"))->SetAsBytes({}); }, kPost, false},
    };
    int32_t id = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // The first record is edited. The second exists to lend its key for the refused post. Case
        // one uses ids 1 and 2, case two 3 and 4, and so on.
        const int32_t first = ++id, second = ++id;
        for (int32_t key : {first, second})
        {
            fTable->Append();
            F(cIdColumn)->SetAsInteger(key);
            F(Column(u"blob"))->SetAsBytes(stored);
            fTable->Post();
        }
        // A post, refused before or not, must store what the edit left; a cancel must leave the
        // 100 stored bytes. So "cut, refused then cancelled" expects 100 bytes and "cut, refused
        // then posted" expects none.
        const std::vector<uint8_t> expected =
            c.End == kPost || c.End == kRefusedPost ? (c.Fresh ? fresh : std::vector<uint8_t>()) : stored;
        const auto check = [&](const char* aWhen)
        {
            SCOPED_TRACE(aWhen);
            ASSERT_TRUE(fTable->Locate(u"id", Variant(first), {}));
            EXPECT_TRUE(StreamBytes(*fTable, F(Column(u"blob"))) == expected);
            // Unlike the random test, this requires an empty BLOB to be null and a filled one not
            // to be, also after a cut through a stream.
            EXPECT_EQ(F(Column(u"blob"))->IsNull(), expected.empty());
            EXPECT_EQ(fBlobSize->AsInteger(), int32_t(expected.size()));
        };
        try
        {
            ASSERT_TRUE(fTable->Locate(u"id", Variant(first), {}));
            fTable->Edit();
            c.Edit();
            if (c.End == kRefusedPost || c.End == kRefusedCancel)
            {
                F(cIdColumn)->SetAsInteger(second);
                EXPECT_EQ(CodeOf([&] { fTable->Post(); }), 9729u);
                // The own key has to be back before the edit ends, or the second post would be
                // refused as well.
                F(cIdColumn)->SetAsInteger(first);
            }
            if (c.End == kCancel || c.End == kRefusedCancel)
                fTable->Cancel();
            else
                fTable->Post();
            check("ended");
            // Another field posted later keeps the BLOB as it is.
            fTable->Edit();
            F(Column(u"i32"))->SetAsInteger(first);
            fTable->Post();
            // The record is read again from the engine, so the check can't be satisfied by values
            // still held from the edit.
            fTable->Refresh();
            check("posted again");
            fTable->Close();
            fTable->Open();
            check("opened again");
        }
        catch (const Exception& e)
        {
            ADD_FAILURE() << Utf16ToUtf8(e.Message());
            // An exception may leave the record in edit state. Cancelling it lets the next case
            // append its own records.
            if (fTable->State() != dsBrowse) fTable->Cancel();
        }
    }
}

// Conversions between the value kinds on the fields of an engine record: what the field classes take
// and give, and the errors of what they refuse (a refused value leaves the field as it was).
TEST_F(FieldValueModelTest, FieldsConvertWhatTheirClassesAllowAndRefuseTheRest)
{
    // One appended record serves the whole table of cases, and none of them posts it.
    fTable->Append();
    F(cIdColumn)->SetAsInteger(1);
    // What a step leaves: the field's text, or the error.
    const auto outcome = [&](TField* aField, const std::function<void()>& aStep)
    {
        try
        {
            aStep();
            return "= " + Utf16ToUtf8(aField->AsString());
        }
        catch (const Exception& e)
        {
            return "! " + Utf16ToUtf8(e.Message()) + " (kept " + Utf16ToUtf8(aField->AsString()) + ")";
        }
    };
    const TDateTime day = EncodeDate(2024, 2, 29);
    // The cases build on each other: a "kept" text names the value an earlier case left in the
    // same field, so their order matters. Floats going into an integer field round halves to the
    // even number, 2.5 to 2 and 3.5 to 4. True is stored as -1 in an integer field and as "True"
    // in a text. Five kana need 10 bytes, so the nine-byte counted text keeps four.
    const struct
    {
        const char16_t* Field;
        std::function<void(TField&)> Step;
        std::string Expected;
    } cases[] = {
        {u"i16", [](TField& f) { f.SetAsString(u"-32768"); }, "= -32768"},
        {u"i16", [](TField& f) { f.SetAsString(u"32768"); },
         "! tblValues: 32768 はフィールド 'i16' の有効な値ではありません。許される範囲は -32768 から 32767 "
         "までです (kept -32768)"},
        {u"u8", [](TField& f) { f.SetAsInteger(255); }, "= 255"},
        {u"u8", [](TField& f) { f.SetAsInteger(-1); },
         "! tblValues: -1 はフィールド 'u8' の有効な値ではありません。許される範囲は 0 から 255 までです "
         "(kept 255)"},
        {u"i8", [](TField& f) { f.SetAsFloat(-128.0); }, "= -128"},
        {u"i32", [](TField& f) { f.SetAsString(u"2147483647"); }, "= 2147483647"},
        {u"i32", [](TField& f) { f.SetAsString(u"12x"); },
         "! tblValues: '12x' はフィールド 'i32' の有効な整数値ではありません (kept 2147483647)"},
        {u"i32", [](TField& f) { f.SetAsFloat(2.5); }, "= 2"},
        {u"i32", [](TField& f) { f.SetAsFloat(3.5); }, "= 4"},
        {u"i32", [](TField& f) { f.SetAsBoolean(true); }, "= -1"},
        {u"i64", [](TField& f) { f.SetAsString(u"-9223372036854775808"); }, "= -9223372036854775808"},
        {u"i64", [](TField& f) { f.SetAsString(u"9223372036854775808"); },
         "! tblValues: '9223372036854775808' はフィールド 'i64' の有効な整数値ではありません (kept "
         "-9223372036854775808)"},
        {u"u32", [](TField& f) { f.SetAsLargeInt(4294967295); }, "= 4294967295"},
        {u"u32", [](TField& f) { f.SetAsLargeInt(4294967296); },
         "! tblValues: 4294967296 はフィールド 'u32' の有効な値ではありません。許される範囲は 0 から "
         "4294967295 までです (kept 4294967295)"},
        {u"s_client", [](TField& f) { f.SetAsInteger(-123); }, "= -123"},
        {u"s_client", [](TField& f) { f.SetAsFloat(1.5); }, "= 1.5"},
        {u"s_client", [](TField& f) { f.SetAsBoolean(true); }, "= True"},
        {u"s_client", [](TField& f) { f.SetAsString(u"試験の問題文"); }, "= 試験の問題文"},
        {u"s_1252", [](TField& f) { f.SetAsString(u"Ærø×€"); }, "= Ærø×€"},
        {u"s_counted", [](TField& f) { f.SetAsString(u"あいうえお"); }, "= あいうえ"},
        {u"w", [](TField& f) { f.SetAsLargeInt(-42); }, "= -42"},
        {u"f", [](TField& f) { f.SetAsString(u"1.5E3"); }, "= 1500"},
        {u"f", [](TField& f) { f.SetAsString(u"abc"); },
         "! tblValues: 'abc' はフィールド 'f' の有効な浮動小数点値ではありません (kept 1500)"},
        {u"f", [](TField& f) { f.SetAsInteger(7); }, "= 7"},
        {u"b", [](TField& f) { f.SetAsString(u"true"); }, "= True"},
        {u"b", [](TField& f) { f.SetAsString(u"maybe"); },
         "! tblValues: 'maybe' はフィールド 'b' の有効な論理値ではありません (kept True)"},
        {u"b", [](TField& f) { f.SetAsInteger(0); }, "= False"},
        {u"d", [&](TField& f) { f.SetAsString(DateToStr(day)); }, "= " + Utf16ToUtf8(DateToStr(day))},
        {u"d", [&](TField& f) { f.SetAsDateTime(day + 0.75); }, "= " + Utf16ToUtf8(DateToStr(day))},
        {u"cur", [](TField& f) { f.SetAsString(u"12.3456"); }, "= 12.3456"},
        {u"bcd", [](TField& f) { f.SetAsString(u"-12.34"); }, "= -12.34"},
        {u"bcd", [](TField& f) { f.SetAsFloat(0.5); }, "= 0.5"},
        {u"memo", [](TField& f) { f.SetAsInteger(5); }, "= 5"},
        {u"wmemo", [](TField& f) { f.SetAsString(u"問題𠮷"); }, "= 問題𠮷"},
    };
    for (const auto& c : cases)
    {
        TField* field = fTable->FieldByName(c.Field);
        SCOPED_TRACE(Utf16ToUtf8(c.Field) + " expecting " + c.Expected);
        EXPECT_EQ(outcome(field, [&] { c.Step(*field); }), c.Expected);
    }
    fTable->Post();
    // Read back after the post, and the reads that refuse.
    EXPECT_EQ(fTable->FieldByName(u"u32")->AsLargeInt(), 4294967295);
    // The numbers below are those of the last accepted case of each field: i32 was last set from
    // true, and the 0.5 in the bcd field reads as 5000 ten-thousandths.
    EXPECT_EQ(fTable->FieldByName(u"i32")->AsFloat(), -1.0);
    EXPECT_EQ(fTable->FieldByName(u"f")->AsInteger(), 7);
    EXPECT_EQ(fTable->FieldByName(u"b")->AsInteger(), 0);
    EXPECT_EQ(fTable->FieldByName(u"s_client")->AsString(), u"試験の問題文");
    EXPECT_EQ(fTable->FieldByName(u"cur")->AsCurrency(), 123456);
    EXPECT_EQ(fTable->FieldByName(u"bcd")->AsCurrency(), 5000);
    EXPECT_EQ(fTable->FieldByName(u"memo")->AsInteger(), 5);
    // None of these can give a 32-bit integer: u32 holds 4294967295, which is too large, and the
    // other two hold texts that are not numbers.
    for (const char16_t* name : {u"u32", u"s_1252", u"wmemo"})
    {
        SCOPED_TRACE(Utf16ToUtf8(name));
        EXPECT_THROW((void)fTable->FieldByName(name)->AsInteger(), Exception);
    }
    // After the post the dataset is no longer in an editing state, so the setter itself has to
    // refuse, and the posted -1 stays.
    EXPECT_EQ(outcome(F(Column(u"i32")), [&] { F(Column(u"i32"))->SetAsInteger(1); }),
              "! QumraDB: tblValues: DataSet not in editing mode [no error code] (kept -1)");
}

} // namespace
} // namespace qm::test
