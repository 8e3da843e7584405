#include "StudyEngine.h"

#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"

namespace qm::test
{

void StudyEngineTest::SetUp()
{
    fScope = std::make_unique<ScopedDefaultFileSystem>(fFs);
    fFs.CreateDirectory(u"/tmp/");
    fFs.CreateDirectory(u"/study/");
    fEngine.reset(qmNew<TqmServerEngine>(nullptr));
    fEngine->SetMaxRAM(16);
    fEngine->SetTempStoreSize(0);
    Connect();
}

void StudyEngineTest::TearDown()
{
    Disconnect();
    fEngine.reset();
    fScope.reset();
}

void StudyEngineTest::Connect()
{
    fSession.reset(qmNew<TqmSession>(nullptr));
    fSession->SetName(u"qmSession1");
    fSession->SetServerEngine(fEngine.get());
    fSession->SetPassword(u"qatil4738");
    fDatabase.reset(qmNew<TqmDatabase>(nullptr));
    fDatabase->SetName(u"qmDatabase1");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(u"/study");
}

void StudyEngineTest::Disconnect()
{
    fDatabase.reset();
    fSession.reset();
}

TOwned<TqmTable> StudyEngineTest::Table(const std::u16string& aName, const std::u16string& aComponent)
{
    TOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
    table->SetName(aComponent);
    table->SetDatabase(fDatabase.get());
    table->SetTableName(aName);
    return table;
}

void StudyEngineTest::CreateStudyTables(const std::function<void(TqmTable&)>& aMore)
{
    TOwned<TqmTable> table = Table(u"qzsc", u"tblQuest");
    TFieldDefs& defs = table->FieldDefs();
    defs.Add(u"id", ftInteger, 0, true);
    defs.Add(u"exam_name", ftWideString, 40);
    defs.Add(u"number", ftInteger);
    defs.Add(u"category", ftWideString, 40);
    defs.Add(u"category_number", ftInteger);
    defs.Add(u"keyword", ftString, 60);
    defs.Add(u"correct", ftWideString, 2);
    defs.Add(u"hantei", ftWideString, 2);
    defs.Add(u"ckmark", ftWideString, 2);
    defs.Add(u"study_date", ftDate);
    defs.Add(u"quest_state", ftMemo);
    defs.Add(u"quest_fig", ftGraphic);
    defs.Add(u"point", ftWideMemo);
    table->IndexDefs().Add(u"ById", u"id", {ixPrimary, ixUnique});
    table->IndexDefs().Add(u"ByCategory", u"category_number;exam_name;number", {});
    table->OnCreateTable = [](TqmDataset&, TqmDataDictionary& aDictionary)
    {
        TqmNestedTableDescriptor* record = aDictionary.TablesDescriptor()->AddTable(u"qzrecord");
        TqmFieldsDescriptor& r = *record->FieldsDescriptor();
        r.AddField(u"EXAM_NAME", u"", qmtWideString, 40, 0, false);
        r.AddField(u"NUMBER", u"", qmtInt32, 0, 0, false);
        r.AddField(u"KEYWORD", u"", qmtNullString, 60, 0, false);
        r.AddField(u"ANS", u"", qmtWideString, 2, 0, false);
        r.AddField(u"HANTEI", u"", qmtWideString, 2, 0, false);
        r.AddField(u"DATE_TIME", u"", qmtDateTime, 0, 0, false);
        r.AddField(u"ID", u"", qmtInt32, 0, 0, false);
        r.AddField(u"MIS", u"", qmtInt32, 0, 0, false);
        r.AddField(u"study_date", u"", qmtDate, 0, 0, false);
        r.AddField(u"ans_time", u"", qmtTime, 0, 0, false);
        record->AddRecordDescriptor();
        // Read in the order of answering; the history of one question by its index.
        TqmMainIndicesDescriptor& indices = *record->EnsureIndicesDescriptor();
        indices.AddIndex(qmSequentialAccessIndexName, 0, idNone, qmSequentialAccessIndexName,
                         TqmRefKeyDescriptor::StaticClass(), nullptr);
        TqmIndexDescriptor* byQuestion =
            indices.AddIndex(u"ByQuestion", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
        auto& key = *static_cast<TqmCompKeyDescriptor*>(byQuestion->KeyDescriptor());
        key.Add(u"ID");
        key.Add(u"DATE_TIME");
        TqmNestedTableDescriptor* count = aDictionary.TablesDescriptor()->AddTable(u"gcount");
        TqmFieldsDescriptor& g = *count->FieldsDescriptor();
        g.AddField(u"START_DATE_TIME", u"", qmtDateTime, 0, 0, false);
        g.AddField(u"END_DATE_TIME", u"", qmtDateTime, 0, 0, false);
        g.AddField(u"STUDY_SEC", u"", qmtInt32, 0, 0, false);
        count->AddRecordDescriptor();
    };
    if (aMore) aMore(*table);
    table->CreateTable();
}

} // namespace qm::test
