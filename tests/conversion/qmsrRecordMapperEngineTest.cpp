// The record mapper engine between two real tables of the server engine, run as a restructure runs it
// (one transaction, committed when every record maps, rolled back otherwise): fields renamed,
// reordered, widened, narrowed, turned from integer to text, a new auto-increment field, a new field
// with a default, a memo re-encoded into another code page, a memo read into a text field, a picture
// copied inside the storage and a text written into a new wide memo; in every mode, with the context
// lines of each refused record.

#include "MapperCursorSupport.h"

#include "conversion/qmsdRecordMapperDescriptor.h"
#include "conversion/qmsrRecordMapperEngine.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "platform/CodePages.h"

#include <algorithm>
#include <random>

using namespace qm;
using namespace qm::test;

namespace
{

constexpr uint32_t kEnglish = 1033;  // code page 1252
constexpr uint32_t kJapanese = 1041; // code page 932

// Signs that code pages 1252 and 932 both hold, one byte each in the first and two in the second.
const std::u16string kNote = u"25\u00B0C \u00B1 2 \u00D7 3 \u00F7 4 \u00A7";
const std::u16string kSummary = u"\u90E8\u54C1\u306E\u8AAC\u660E";

std::string Pattern(size_t aSize, uint32_t aSeed)
{
    std::string bytes(aSize, '\0');
    std::mt19937 random(aSeed);
    for (char& b : bytes)
        b = char(random());
    return bytes;
}

// A picture beyond the storage copy's 1 MB step.
const std::string kBigPicture = Pattern(1200000, 7);
const std::string kSmallPicture = Pattern(10, 8);

struct SourceRow
{
    int32_t Id;
    std::u16string Name;
    int16_t Qty;
    int32_t Price;
    int32_t Code;
    const std::u16string* Note; // nil: NULL; else the memo (possibly empty)
    const std::string* Picture; // nil: NULL
    std::u16string Summary;
};

const std::u16string kEmpty;

// Rows 2 and 3 hold values their new fields cannot take; row 4 holds empty values.
const SourceRow kRows[] = {
    {1, u"Caf\u00E9", 5, 100, 42, &kNote, &kBigPicture, kSummary},
    {2, u"Gear", 300, -7, -1, nullptr, nullptr, u""},
    {3, u"A very long name", 1, 2147483647, 123456789, &kNote, &kSmallPicture, u"x"},
    {4, u"Nut", -128, -2147483647 - 1, 0, &kEmpty, nullptr, u""},
};

// aCodeDefault: a default value of Code.
Owned<TqmDataDictionary> OldTable(const Variant& aCodeDefault = Variant(),
                                  uint32_t aSummaryLocale = kJapanese)
{
    return MakeTable({{u"Id", {qmtInt32}, Variant(), true},
                      {u"Name", {qmtNullString, 20, 0, kEnglish}},
                      {u"Qty", {qmtInt16}},
                      {u"Price", {qmtInt32}},
                      {u"Code", {qmtInt32}, aCodeDefault},
                      {u"Note", {qmtBlobMemo, 0, 0, kEnglish}},
                      {u"Picture", {qmtBlobGraphic}},
                      {u"Summary", {qmtNullString, 30, 0, aSummaryLocale}},
                      {u"Extra", {qmtWideString, 5}},
                      {u"Part_No", {qmtInt16}},
                      {u"PartA", {qmtInt16}}});
}

Owned<TqmDataDictionary> NewTable()
{
    return MakeTable({{u"Price", {qmtInt64}},
                      {u"Key", {qmtInt32}},
                      {u"Label", {qmtWideString, 8}},
                      {u"Qty", {qmtInt8}},
                      {u"CodeText", {qmtNullString, 12}},
                      {u"Note", {qmtBlobMemo, 0, 0, kJapanese}},
                      {u"NoteText", {qmtWideString, 40}},
                      {u"Picture", {qmtBlobGraphic}},
                      {u"Summary", {qmtBlobWideMemo}},
                      {u"Seq", {qmtAutoInc}},
                      {u"Flag", {qmtBoolean}, Variant(true)},
                      {u"PARTA", {qmtInt32}}});
}

void AddIndex(TqmDataDictionary* aTable, TqmIndexDups aDups, const std::u16string& aField,
              TqmNullBehaviour aNullBehaviour)
{
    auto* key = static_cast<TqmCompKeyDescriptor*>(
        aTable->IndicesDescriptor()->AddIndex(u"ByID", 0, aDups)->KeyDescriptor());
    key->Add(aField)->SetNullBehaviour(aNullBehaviour);
}

std::string Utf16Bytes(const std::u16string& aText)
{
    return std::string(reinterpret_cast<const char*>(aText.data()), aText.size() * 2);
}

class qmsrRecordMapperEngine : public MapperTableFixture
{
  protected:
    void SetUp() override
    {
        MapperTableFixture::SetUp();
        auto oldTable = OldTable();
        AddIndex(oldTable.get(), idNone, u"Id", nbTop);
        fOldCursor = Build(u"Old", oldTable.get());
        fNewCursor = Build(u"New", NewTable().get());
        Fill(fOldCursor);
    }

    void Fill(TqmAbstractCursor* aCursor)
    {
        for (const SourceRow& row : kRows)
        {
            Record record = NewRecord(aCursor);
            record.Set(u"Id", Variant(row.Id));
            record.Set(u"Name", Variant(row.Name));
            record.SetRaw<int16_t>(u"Qty", row.Qty);
            record.Set(u"Price", Variant(row.Price));
            record.Set(u"Code", Variant(row.Code));
            if (row.Note) PutBlob(aCursor, record, u"Note", UnicodeToAnsi(*row.Note, 1252));
            if (row.Picture) PutBlob(aCursor, record, u"Picture", *row.Picture);
            record.Set(u"Summary", Variant(row.Summary));
            record.Set(u"Extra", Variant(u"x"));
            record.Set(u"Part_No", Variant(row.Id));
            record.Set(u"PartA", Variant(int32_t(row.Id * 11)));
            Insert(aCursor, record);
        }
    }

    // Old fields by name (PartA meets PARTA behind Part_No, which a walk folding letters to upper case
    // would take for greater and so pass PARTA by), then the renamed ones and a second reading of the
    // memo.
    static Owned<TqmRecordMapperDescriptor> Description(TqmDataLossAction aAction)
    {
        auto descriptor = Own(qmNew<TqmRecordMapperDescriptor>());
        descriptor->MapAllFieldsByName(OldTable()->FieldsDescriptor(), NewTable()->FieldsDescriptor(),
                                       aAction);
        descriptor->AddMapping(u"Id", u"Key", aAction);
        descriptor->AddMapping(u"Name", u"Label", aAction);
        descriptor->AddMapping(u"Code", u"CodeText", aAction);
        descriptor->AddMapping(u"Note", u"NoteText", aAction);
        return descriptor;
    }

    struct Copy
    {
        std::vector<uint32_t> Results;
        std::vector<std::u16string> Messages;
        std::vector<Record> Images; // the mapped target images
    };

    // Every source record (only those of aIds when given) mapped and inserted in one transaction, which
    // is committed when every record mapped and rolled back otherwise; the engine does not stop at a
    // refusal, so every record's result shows. aTransaction false: every insert stands alone.
    Copy Run(TqmRecordMapperDescriptor* aDescriptor, TqmAbstractCursor* aSource,
             const std::vector<int32_t>& aIds = {}, bool aTransaction = true)
    {
        Copy copy;
        if (aTransaction)
        {
            EXPECT_EQ(fDatabase->TransactionStart(false, false), 0u);
        }
        {
            auto engine = Own(TqmBaseRecordMapperEngine::CreateFor(aDescriptor, aSource, fNewCursor));
            engine->BeforeFirstRecord();
            for (Record& source : ReadAll(aSource))
            {
                const int32_t id = source.Get(u"Id").AsInteger();
                if (!aIds.empty() && std::find(aIds.begin(), aIds.end(), id) == aIds.end()) continue;
                Record target = NewRecord(fNewCursor);
                EqmBaseException::SetLastConvertedException(0, u"");
                const uint32_t result = engine->MapRecord(source.Data(), target.Data());
                copy.Results.push_back(result);
                copy.Messages.push_back(PendingMessage());
                copy.Images.push_back(target);
                if (result == 0) Insert(fNewCursor, target);
            }
            engine->BeforeCommit();
        }
        if (!aTransaction) return copy;
        const bool mapped =
            std::all_of(copy.Results.begin(), copy.Results.end(), [](uint32_t r) { return r == 0; });
        EXPECT_EQ(mapped ? fDatabase->TransactionCommit() : fDatabase->TransactionRollback(), 0u)
            << Utf16ToUtf8(LastMessage());
        return copy;
    }
    Copy Run(TqmRecordMapperDescriptor* aDescriptor, const std::vector<int32_t>& aIds = {})
    {
        return Run(aDescriptor, fOldCursor, aIds);
    }

    static std::u16string Text(Record& aRecord, std::u16string_view aField)
    {
        return aRecord.IsNull(aField) ? u"<null>" : VarToStr(aRecord.Get(aField));
    }

    // A stored record of the new table as text: its plain fields, then its BLOBs' bytes.
    struct Row
    {
        std::u16string Fields;
        std::string Note, Picture, Summary;
        bool operator==(const Row&) const = default;
    };
    friend std::ostream& operator<<(std::ostream& aOut, const Row& aRow)
    {
        return aOut << Utf16ToUtf8(aRow.Fields) << " note " << aRow.Note.size() << " picture "
                    << aRow.Picture.size() << " summary " << aRow.Summary.size();
    }

    std::vector<Row> Stored()
    {
        std::vector<Row> rows;
        for (Record& record : ReadAll(fNewCursor))
        {
            std::u16string fields;
            for (const char16_t* name :
                 {u"Key", u"Label", u"Qty", u"Price", u"CodeText", u"NoteText", u"Seq", u"Flag", u"PARTA"})
                fields += Text(record, name) + u"|";
            rows.push_back({fields, BlobOf(fNewCursor, record, u"Note"),
                            BlobOf(fNewCursor, record, u"Picture"), BlobOf(fNewCursor, record, u"Summary")});
        }
        return rows;
    }

    TqmServerTableCursor* fOldCursor = nullptr;
    TqmServerTableCursor* fNewCursor = nullptr;
};

const std::string kNote932 = UnicodeToAnsi(kNote, 932);

TEST_F(qmsrRecordMapperEngine, BestFitCopiesEveryRecord)
{
    auto descriptor = Description(dlaBestFit);
    EXPECT_EQ(Run(descriptor.get()).Results, (std::vector<uint32_t>{0, 0, 0, 0}));
    // An empty memo or text is no value: NULL.
    const std::vector<Row> expected = {
        {u"1|Caf\u00E9|5|100|42|" + kNote + u"|1|True|11|", kNote932, kBigPicture, Utf16Bytes(kSummary)},
        {u"2|Gear|127|-7|-1|<null>|2|True|22|", "<null>", "<null>", "<null>"},
        {u"3|A very l|1|2147483647|123456789|" + kNote + u"|3|True|33|", kNote932, kSmallPicture,
         Utf16Bytes(u"x")},
        {u"4|Nut|-128|-2147483648|0|<null>|4|True|44|", "<null>", "<null>", "<null>"},
    };
    EXPECT_EQ(Stored(), expected);
    EXPECT_EQ(AutoIncOf(fNewCursor), 4u);
    EXPECT_EQ(kNote932.size(), kNote.size() + 5) << "five signs take two bytes each in 932";
}

TEST_F(qmsrRecordMapperEngine, DlaNullTurnsRefusedValuesIntoNull)
{
    auto descriptor = Description(dlaNull);
    EXPECT_EQ(Run(descriptor.get()).Results, (std::vector<uint32_t>{0, 0, 0, 0}));
    const std::vector<Row> rows = Stored();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].Fields, u"2|Gear|<null>|-7|-1|<null>|2|True|22|");
    EXPECT_EQ(rows[2].Fields, u"3|<null>|1|2147483647|123456789|" + kNote + u"|3|True|33|");
    EXPECT_EQ(rows[2].Picture, kSmallPicture);
}

// Checking refuses rows 2 and 3, each with the field, the value, the table and the record's key; the
// rolled-back copy leaves the new table as it was. The rows that fit copy in checking too.
TEST_F(qmsrRecordMapperEngine, CheckingRefusesWithContextLines)
{
    auto descriptor = Description(dlaFail);
    Copy refused = Run(descriptor.get());
    EXPECT_EQ(refused.Results, (std::vector<uint32_t>{0, 10002, 10002, 0}));
    EXPECT_EQ(refused.Messages[1],
              u"<[!Org!]>\r\n\r\nSource Field: [2] Qty - Int16\r\nTarget Field: [3] Qty - Int8\r\n"
              u"Source Value: 300\r\n\r\nSource Table: Old\r\nSource Key (Index: ByID): 2");
    // Mappings run in target-name order: Label before Qty.
    EXPECT_EQ(refused.Messages[2],
              u"<[!Org!]>\r\n\r\nSource Field: [1] Name - NullString(20)\r\nTarget Field: [2] "
              u"Label - WideString(8)\r\nSource Value: 'A very long name'\r\n\r\nSource Table: "
              u"Old\r\nSource Key (Index: ByID): 3");
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(AutoIncOf(fNewCursor), 0u);
    // The BLOBs the first record had made went with the transaction.
    Record& first = refused.Images[0];
    for (const char16_t* blob : {u"Note", u"Picture", u"Summary"})
    {
        uint32_t length = 0;
        EXPECT_NE(fNewCursor->BlobGetLength(first.Index(blob), first.GetRaw<int64_t>(blob), length, false),
                  0u)
            << Utf16ToUtf8(blob);
    }

    EXPECT_EQ(Run(descriptor.get(), {1, 4}).Results, (std::vector<uint32_t>{0, 0}));
    const std::vector<Row> expected = {
        {u"1|Caf\u00E9|5|100|42|" + kNote + u"|1|True|11|", kNote932, kBigPicture, Utf16Bytes(kSummary)},
        {u"4|Nut|-128|-2147483648|0|<null>|2|True|44|", "<null>", "<null>", "<null>"},
    };
    EXPECT_EQ(Stored(), expected);
    EXPECT_EQ(AutoIncOf(fNewCursor), 2u);
}

// Outside a transaction every new BLOB and the auto-increment value are committed on their own.
TEST_F(qmsrRecordMapperEngine, CopiesOutsideATransaction)
{
    auto descriptor = Description(dlaBestFit);
    EXPECT_EQ(Run(descriptor.get(), fOldCursor, {1, 3}, false).Results, (std::vector<uint32_t>{0, 0}));
    const std::vector<Row> rows = Stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Row{u"1|Caf\u00E9|5|100|42|" + kNote + u"|1|True|11|", kNote932, kBigPicture,
                            Utf16Bytes(kSummary)}));
    EXPECT_EQ(rows[1].Picture, kSmallPicture);
    EXPECT_EQ(AutoIncOf(fNewCursor), 2u);
}

// A BLOB that cannot be read is an engine error, not a value that does not fit: it passes even under
// dlaNull, and a BLOB read into wide or 8-bit text stops at the failing length query.
TEST_F(qmsrRecordMapperEngine, BlobErrorsPassUnderDlaNull)
{
    for (const char16_t* target : {u"Note", u"NoteText", u"CodeText"})
    {
        SCOPED_TRACE(Utf16ToUtf8(target));
        TqmRecordMapperDescriptor descriptor;
        descriptor.AddMapping(u"Note", target, dlaNull);
        ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u);
        auto engine = Own(TqmBaseRecordMapperEngine::CreateFor(&descriptor, fOldCursor, fNewCursor));
        engine->BeforeFirstRecord();
        Record source = ReadAll(fOldCursor).at(0);
        source.SetRaw<int64_t>(u"Note", source.GetRaw<int64_t>(u"Note") + 1000);
        Record image = NewRecord(fNewCursor);
        const uint32_t result = engine->MapRecord(source.Data(), image.Data());
        EXPECT_NE(result, 0u);
        EXPECT_NE(result, 10002u);
        EXPECT_NE(PendingMessage().find(u"\r\n\r\nSource Table: Old\r\nSource Key (Index: ByID): 1"),
                  std::u16string::npos)
            << Utf16ToUtf8(PendingMessage());
        EXPECT_TRUE(image.IsNull(target));
        ASSERT_EQ(fDatabase->TransactionRollback(), 0u);
    }
}

// Only an index whose key names one record shows the key.
TEST_F(qmsrRecordMapperEngine, KeysOnlyFromIndexesThatIdentifyRecords)
{
    struct Case
    {
        const char* Name;
        TqmIndexDups Dups;
        std::u16string Field;
        TqmNullBehaviour NullBehaviour;
        bool ShowsKey;
    };
    const Case cases[] = {
        {"duplicates", idAll, u"Id", nbTop, false},
        {"unique", idNone, u"Name", nbTop, true},
        {"duplicate nulls over a required field", idNull, u"Id", nbTop, true},
        {"duplicate nulls over an optional field", idNull, u"Name", nbTop, false},
        {"nulls left out", idNone, u"Id", nbFilterNull, false},
    };
    auto descriptor = Description(dlaFail);
    int table = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        auto dictionary = OldTable();
        AddIndex(dictionary.get(), c.Dups, c.Field, c.NullBehaviour);
        const std::u16string name = u"Old" + IntToStr(int64_t(++table));
        TqmServerTableCursor* source = Build(name, dictionary.get());
        Fill(source);
        const std::u16string message = Run(descriptor.get(), source, {2}).Messages[0];
        EXPECT_NE(message.find(u"\r\n\r\nSource Table: " + name), std::u16string::npos)
            << Utf16ToUtf8(message);
        EXPECT_EQ(message.find(u"Source Key (Index: ByID): ") != std::u16string::npos, c.ShowsKey)
            << Utf16ToUtf8(message);
    }
}

// Without defaults for unmapped fields, the new fields stay NULL and the engine numbers nothing.
TEST_F(qmsrRecordMapperEngine, UnmappedFieldsWithoutDefaults)
{
    auto descriptor = Description(dlaBestFit);
    descriptor->SetApplyDefaultForUnmapped(false);
    ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u);
    auto engine = Own(TqmBaseRecordMapperEngine::CreateFor(descriptor.get(), fOldCursor, fNewCursor));
    engine->BeforeFirstRecord();
    for (Record& source : ReadAll(fOldCursor))
    {
        Record target = NewRecord(fNewCursor);
        EXPECT_EQ(engine->MapRecord(source.Data(), target.Data()), 0u);
        EXPECT_TRUE(target.IsNull(u"Flag"));
        EXPECT_TRUE(target.IsNull(u"Seq"));
    }
    engine->BeforeCommit();
    EXPECT_EQ(AutoIncOf(fNewCursor), 0u);
    ASSERT_EQ(fDatabase->TransactionRollback(), 0u);
}

TEST_F(qmsrRecordMapperEngine, EnginesAreFoundByName)
{
    auto descriptor = Description(dlaFail);
    auto engine = Own(TqmBaseRecordMapperEngine::CreateFor(descriptor.get(), fOldCursor, fNewCursor));
    EXPECT_EQ(engine->ClassType(), TqmRecordMapperEngine::StaticClass());
    // A mapping to a field the target does not have fails the engine's creation.
    descriptor->AddMapping(u"Extra", u"Missing", dlaFail);
    const RaisedError raised = RaisedBy(
        [&] { Own(TqmBaseRecordMapperEngine::CreateFor(descriptor.get(), fOldCursor, fNewCursor)); });
    EXPECT_EQ(raised.Code, 10038u);
    TqmBaseRecordMapperDescriptor base;
    const RaisedError unknown =
        RaisedBy([&] { Own(TqmBaseRecordMapperEngine::CreateFor(&base, fOldCursor, fNewCursor)); });
    EXPECT_EQ(unknown.Code, 15503u);
    EXPECT_NE(unknown.Message.find(u"Unknown RecordMapper engine: \"TqmBaseRecordMapperEngine\""),
              std::u16string::npos)
        << Utf16ToUtf8(unknown.Message);
}

} // namespace

// Copied into a table of the same layout (what a pack does), a record is taken as one image: every
// byte of the target is written (a target full of garbage comes out right), the BLOBs go into the
// target's own storage and NULLs stay NULL. A field that differs (by a default, a code page) or takes
// another source field (two swapped) is made fresh and goes through its engine, so a NULL source
// leaves it NULL and a text is converted. Another layout keeps the copy field by field.
TEST_F(qmsrRecordMapperEngine, ATableOfTheSameLayoutIsCopiedImageByImage)
{
    const std::u16string fields[] = {u"Id",      u"Name",    u"Qty",   u"Price",   u"Code", u"Note",
                                     u"Picture", u"Summary", u"Extra", u"Part_No", u"PartA"};
    // A record of NULLs but for its id and PartA.
    Record sparse = NewRecord(fOldCursor);
    sparse.Set(u"Id", Variant(int32_t(5)));
    sparse.Set(u"PartA", Variant(int32_t(55)));
    Insert(fOldCursor, sparse);
    struct TCase
    {
        const char16_t* Name;
        Owned<TqmDataDictionary> Target;
        bool Swapped; // Part_No and PartA take each other's values
        bool WholeImage;
    };
    TCase cases[] = {{u"Twin", OldTable(), false, true},
                     {u"Defaulted", OldTable(Variant(int32_t(7))), false, true},
                     {u"Swapped", OldTable(), true, true},
                     {u"English", OldTable(Variant(), kEnglish), false, true},
                     {u"Other", NewTable(), false, false}};
    for (TCase& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Name));
        auto sourceOf = [&](const std::u16string& aField) -> std::u16string
        {
            if (!c.Swapped) return aField;
            return aField == u"PartA" ? u"Part_No" : aField == u"Part_No" ? u"PartA" : aField;
        };
        TqmServerTableCursor* target = Build(c.Name, c.Target.get());
        auto mapping = Own(qmNew<TqmRecordMapperDescriptor>());
        if (c.Swapped)
            for (const std::u16string& field : fields)
                mapping->AddMapping(sourceOf(field), field, dlaFail);
        else
            mapping->MapAllFieldsByName(OldTable()->FieldsDescriptor(), c.Target->FieldsDescriptor(),
                                        dlaBestFit);
        ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u);
        {
            auto engine = Own(TqmBaseRecordMapperEngine::CreateFor(mapping.get(), fOldCursor, target));
            EXPECT_EQ(static_cast<TqmRecordMapperEngine*>(engine.get())->FillsWholeImage(), c.WholeImage);
            // The BLOB fields go through their engines: the image is never taken as it is.
            EXPECT_FALSE(static_cast<TqmRecordMapperEngine*>(engine.get())->CopiesImage());
            // The target's BLOB numbers run ahead of the source's: a copied reference would not name
            // the same BLOB there.
            Record spare = NewRecord(target);
            PutBlob(target, spare, u"Picture", "spare");
            engine->BeforeFirstRecord();
            for (Record& source : ReadAll(fOldCursor))
            {
                Record image = NewRecord(target);
                if (c.WholeImage)
                    std::memset(image.Data(), 0xA5, size_t(c.Target->FieldsDescriptor()->RecordLength()));
                ASSERT_EQ(engine->MapRecord(source.Data(), image.Data()), 0u)
                    << Utf16ToUtf8(PendingMessage());
                Insert(target, image);
            }
            engine->BeforeCommit();
        }
        ASSERT_EQ(fDatabase->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());
        if (!c.WholeImage) continue;
        std::vector<Record> before = ReadAll(fOldCursor), after = ReadAll(target);
        ASSERT_EQ(after.size(), std::size(kRows) + 1);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i)
            for (const std::u16string& field : fields)
            {
                SCOPED_TRACE(Utf16ToUtf8(field));
                if (field == u"Note" || field == u"Picture")
                    EXPECT_EQ(BlobOf(target, after[i], field), BlobOf(fOldCursor, before[i], field));
                else
                {
                    // A NULL takes the default where the target has one.
                    const bool defaulted = field == u"Code" && before[i].IsNull(field) &&
                                           c.Target->FieldsDescriptor()->FieldDescriptor(4)->DefaultValue();
                    std::u16string expected = defaulted ? u"7" : Text(before[i], sourceOf(field));
                    if (field == u"Summary" && !before[i].IsNull(field) &&
                        c.Target->FieldsDescriptor()->FieldDescriptor(7)->LocaleDescriptor()->Locale() ==
                            kEnglish)
                        expected = AnsiToUnicode(UnicodeToAnsi(expected, 1252), 1252);
                    EXPECT_EQ(Text(after[i], field), expected);
                }
            }
    }
}
