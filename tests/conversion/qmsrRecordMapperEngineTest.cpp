// The record mapper engine over stand-in cursors: a copy between two tables whose fields were renamed,
// reordered, widened, narrowed, turned from integer to text, given a new auto-increment field, a new
// field with a default and a memo in another code page, in every mode; the context lines of a failing
// record.

#include "MapperCursorSupport.h"

#include "conversion/qmsdRecordMapperDescriptor.h"
#include "conversion/qmsrRecordMapperEngine.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "platform/CodePages.h"

using namespace qm;
using namespace qm::test;

namespace
{

constexpr uint32_t kEnglish = 1033;  // code page 1252
constexpr uint32_t kJapanese = 1041; // code page 932

struct SourceRow
{
    int32_t Id;
    std::u16string Name;
    int16_t Qty;
    int32_t Price;
    int32_t Code;
    const char* Note; // nil: NULL
};

const SourceRow kRows[] = {
    {1, u"Widget", 5, 100, 42, "caf\xE9"},
    {2, u"Gear", 300, -7, -1, nullptr},
    {3, u"A very long name", 1, 0, 123456789, ""},
};

class qmsrRecordMapperEngine : public MapperCursorFixture
{
  protected:
    void SetUp() override
    {
        MapperCursorFixture::SetUp();
        fOld = MakeTable({{u"Id", {qmtInt32}, Variant(), true},
                          {u"Name", {qmtNullString, 20}},
                          {u"Qty", {qmtInt16}},
                          {u"Price", {qmtInt32}},
                          {u"Code", {qmtInt32}},
                          {u"Note", {qmtBlobMemo, 0, 0, kEnglish}},
                          {u"Extra", {qmtWideString, 5}}});
        fNew = MakeTable({{u"Price", {qmtInt64}},
                          {u"Key", {qmtInt32}},
                          {u"Label", {qmtNullString, 8}},
                          {u"Qty", {qmtInt8}},
                          {u"CodeText", {qmtNullString, 12}},
                          {u"Note", {qmtBlobMemo, 0, 0, kJapanese}},
                          {u"Seq", {qmtAutoInc}},
                          {u"Flag", {qmtBoolean}, Variant(true)}});
        fOldCursor = Cursor(fOld.get(), u"Old");
        fNewCursor = Cursor(fNew.get(), u"New");
    }

    void AddPrimaryKey()
    {
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            fOld->IndicesDescriptor()->AddIndex(u"ByID", 0, idNone)->KeyDescriptor());
        key->Add(u"Id");
    }

    // Old fields by name, then the renamed ones.
    Owned<TqmRecordMapperDescriptor> Description(TqmDataLossAction aAction)
    {
        auto descriptor = Own(qmNew<TqmRecordMapperDescriptor>());
        descriptor->MapAllFieldsByName(fOld->FieldsDescriptor(), fNew->FieldsDescriptor(), aAction);
        descriptor->AddMapping(u"Id", u"Key", aAction);
        descriptor->AddMapping(u"Name", u"Label", aAction);
        descriptor->AddMapping(u"Code", u"CodeText", aAction);
        return descriptor;
    }

    Record SourceRecord(const SourceRow& aRow)
    {
        Record record(fOld.get());
        record.Set(u"Id", Variant(aRow.Id));
        record.Set(u"Name", Variant(aRow.Name));
        record.SetRaw<int16_t>(u"Qty", aRow.Qty);
        record.Set(u"Price", Variant(aRow.Price));
        record.Set(u"Code", Variant(aRow.Code));
        if (aRow.Note) record.SetRaw<int64_t>(u"Note", fOldCursor->AddBlob(aRow.Note));
        record.Set(u"Extra", Variant(u"x"));
        return record;
    }

    // The copy as a restructure runs it: results per record, target records.
    struct Copy
    {
        std::vector<uint32_t> Results;
        std::vector<std::u16string> Messages;
        std::vector<Record> Targets;
    };

    Copy Run(TqmRecordMapperDescriptor* aDescriptor)
    {
        Copy copy;
        auto engine = Own(TqmBaseRecordMapperEngine::CreateFor(aDescriptor, fOldCursor, fNewCursor));
        engine->BeforeFirstRecord();
        for (const SourceRow& row : kRows)
        {
            Record source = SourceRecord(row);
            copy.Targets.emplace_back(fNew.get());
            EqmBaseException::SetLastConvertedException(0, u"");
            copy.Results.push_back(engine->MapRecord(source.Data(), copy.Targets.back().Data()));
            copy.Messages.push_back(PendingMessage());
        }
        engine->BeforeCommit();
        return copy;
    }

    std::u16string Text(Record& aRecord, std::u16string_view aField)
    {
        return aRecord.IsNull(aField) ? u"<null>" : VarToStr(aRecord.Get(aField));
    }

    std::string Memo(Record& aRecord)
    {
        if (aRecord.IsNull(u"Note")) return "<null>";
        return fNewCursor->Blobs.at(aRecord.GetRaw<int64_t>(u"Note"));
    }

    Owned<TqmDataDictionary> fOld{nullptr, nullptr}, fNew{nullptr, nullptr};
    TFakeCursor* fOldCursor = nullptr;
    TFakeCursor* fNewCursor = nullptr;
};

TEST_F(qmsrRecordMapperEngine, BestFitCopiesEveryRecord)
{
    auto descriptor = Description(dlaBestFit);
    Copy copy = Run(descriptor.get());
    EXPECT_EQ(copy.Results, (std::vector<uint32_t>{0, 0, 0}));
    struct Expected
    {
        std::u16string Key, Label, Qty, Price, CodeText, Seq;
        std::string Note;
    };
    const Expected expected[] = {
        {u"1", u"Widget", u"5", u"100", u"42", u"1", UnicodeToAnsi(u"caf\u00E9", 932)},
        {u"2", u"Gear", u"127", u"-7", u"-1", u"2", "<null>"},
        // An empty memo is no value: NULL.
        {u"3", u"A very l", u"1", u"0", u"123456789", u"3", "<null>"},
    };
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        SCOPED_TRACE(i + 1);
        Record& target = copy.Targets[i];
        EXPECT_EQ(Text(target, u"Key"), expected[i].Key);
        EXPECT_EQ(Text(target, u"Label"), expected[i].Label);
        EXPECT_EQ(Text(target, u"Qty"), expected[i].Qty);
        EXPECT_EQ(Text(target, u"Price"), expected[i].Price);
        EXPECT_EQ(Text(target, u"CodeText"), expected[i].CodeText);
        EXPECT_EQ(Text(target, u"Seq"), expected[i].Seq);
        EXPECT_EQ(Text(target, u"Flag"), u"True");
        EXPECT_EQ(Memo(target), expected[i].Note);
    }
    EXPECT_EQ(fNewCursor->AutoInc, 3u);
}

TEST_F(qmsrRecordMapperEngine, DlaNullTurnsRefusedValuesIntoNull)
{
    auto descriptor = Description(dlaNull);
    Copy copy = Run(descriptor.get());
    EXPECT_EQ(copy.Results, (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(Text(copy.Targets[0], u"Label"), u"Widget");
    EXPECT_EQ(Text(copy.Targets[1], u"Qty"), u"<null>");
    EXPECT_EQ(Text(copy.Targets[1], u"Label"), u"Gear");
    EXPECT_EQ(Text(copy.Targets[2], u"Label"), u"<null>");
    EXPECT_EQ(Text(copy.Targets[2], u"CodeText"), u"123456789");
    EXPECT_EQ(Text(copy.Targets[2], u"Seq"), u"3");
}

// A refusal names the field, the value, the table and the record's key.
TEST_F(qmsrRecordMapperEngine, RefusalsCarryTheirContextLines)
{
    AddPrimaryKey();
    auto descriptor = Description(dlaFail);
    Copy copy = Run(descriptor.get());
    EXPECT_EQ(copy.Results, (std::vector<uint32_t>{0, 10002, 10002}));
    EXPECT_EQ(copy.Messages[1],
              u"<[!Org!]>\r\n\r\nSource Field: [2] Qty - Int16\r\nTarget Field: [3] Qty - Int8\r\n"
              u"Source Value: 300\r\n\r\nSource Table: Old\r\nSource Key (Index: ByID): 2");
    // Mappings run in target-name order: Label before Qty.
    EXPECT_EQ(copy.Messages[2],
              u"<[!Org!]>\r\n\r\nSource Field: [1] Name - NullString(20)\r\nTarget Field: [2] "
              u"Label - NullString(8)\r\nSource Value: 'A very long name'\r\n\r\nSource Table: "
              u"Old\r\nSource Key (Index: ByID): 3");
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
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        while (fOld->IndicesDescriptor()->IndexCount() > 0)
            fOld->IndicesDescriptor()->RemoveIndex(0);
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            fOld->IndicesDescriptor()->AddIndex(u"Index", 0, c.Dups)->KeyDescriptor());
        key->Add(c.Field)->SetNullBehaviour(c.NullBehaviour);
        auto descriptor = Description(dlaFail);
        const std::u16string message = Run(descriptor.get()).Messages[1];
        EXPECT_NE(message.find(u"\r\n\r\nSource Table: Old"), std::u16string::npos);
        EXPECT_EQ(message.find(u"Source Key (Index: Index): ") != std::u16string::npos, c.ShowsKey)
            << Utf16ToUtf8(message);
    }
}

// Without defaults for unmapped fields, the new fields stay NULL and nothing is numbered.
TEST_F(qmsrRecordMapperEngine, UnmappedFieldsWithoutDefaults)
{
    auto descriptor = Description(dlaBestFit);
    descriptor->SetApplyDefaultForUnmapped(false);
    Copy copy = Run(descriptor.get());
    EXPECT_EQ(copy.Results, (std::vector<uint32_t>{0, 0, 0}));
    for (Record& target : copy.Targets)
    {
        EXPECT_TRUE(target.IsNull(u"Flag"));
        EXPECT_TRUE(target.IsNull(u"Seq"));
    }
    EXPECT_EQ(fNewCursor->AutoInc, 0u);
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
