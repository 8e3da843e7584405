#include "study/StudySchema.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbUtils.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"

#include <memory>
#include <span>

namespace qm::study
{
namespace
{

struct TFieldSpec
{
    const char16_t* Name;
    TqmFieldType Type;
    // Characters of a wide string; 0 for the other types.
    int32_t Units;
    // Only the key may not be null: the program writes the other fields one by one.
    bool Required = false;
};

// Names of examinations and categories take at most 15 characters, keywords fewer than 40; one
// judgement, mark or choice is one character, with room for a second.
constexpr int32_t cNameUnits = 30;
constexpr int32_t cKeywordUnits = 60;
constexpr int32_t cMarkUnits = 2;

constexpr TFieldSpec cQuestionFields[] = {
    {u"id", qmtInt32, 0, true},
    {u"exam_name", qmtWideString, cNameUnits},
    {u"number", qmtInt32, 0},
    {u"category", qmtWideString, cNameUnits},
    {u"category_number", qmtInt32, 0},
    {u"category_main", qmtWideString, cNameUnits},
    {u"keyword", qmtWideString, cKeywordUnits},
    {u"quest_state", qmtBlobWideMemo, 0},
    {u"quest_fig", qmtBlobGraphic, 0},
    {u"ANSWER", qmtBlobWideMemo, 0},
    {u"correct", qmtWideString, cMarkUnits},
    {u"EXPLAIN_STATE", qmtBlobWideMemo, 0},
    {u"EXPLAIN_FIG", qmtBlobGraphic, 0},
    {u"point", qmtBlobWideMemo, 0},
    {u"hantei", qmtWideString, cMarkUnits},
    {u"ckmark", qmtWideString, cMarkUnits},
    {u"study_date", qmtDate, 0},
};

// The CSV export of the history writes the fields in this order.
constexpr TFieldSpec cAnswerFields[] = {
    {u"EXAM_NAME", qmtWideString, cNameUnits},
    {u"NUMBER", qmtInt32, 0},
    {u"CATEGORY", qmtWideString, cNameUnits},
    {u"category_number", qmtInt32, 0},
    {u"CATEGORY_main", qmtWideString, cNameUnits},
    {u"KEYWORD", qmtWideString, cKeywordUnits},
    {u"ANS", qmtWideString, cMarkUnits},
    {u"HANTEI", qmtWideString, cMarkUnits},
    {u"DATE_TIME", qmtDateTime, 0},
    {u"ID", qmtInt32, 0},
    // A double: the rate statements divide sum(mis) by count(id) and want a fraction, which two
    // integers would not give.
    {u"MIS", qmtDouble, 0},
    {u"study_date", qmtDate, 0},
    {u"ans_time", qmtTime, 0},
};

constexpr TFieldSpec cRunFields[] = {
    {u"START_DATE_TIME", qmtDateTime, 0},
    {u"END_DATE_TIME", qmtDateTime, 0},
    // End minus start, a date-time difference.
    {u"STUDY_TIME", qmtDateTime, 0},
    {u"STUDY_DATE", qmtDate, 0},
    {u"STUDY_SEC", qmtInt32, 0},
};

void AddFields(TqmFieldsDescriptor& aFields, std::span<const TFieldSpec> aSpecs)
{
    for (const TFieldSpec& spec : aSpecs)
        aFields.AddField(spec.Name, u"", spec.Type, spec.Units, 0, spec.Required);
}

// Without an index a nested table reads in the order its rows were appended.
void AddNestedTable(TqmTablesDescriptor& aTables, const char16_t* aName, std::span<const TFieldSpec> aSpecs)
{
    TqmNestedTableDescriptor* table = aTables.AddTable(aName);
    AddFields(*table->FieldsDescriptor(), aSpecs);
    table->AddRecordDescriptor();
}

struct TFreeDictionary
{
    void operator()(TqmDataDictionary* aDictionary) const { qmFree(aDictionary); }
};

} // namespace

void FillStudyDictionary(TqmDataDictionary& aDictionary)
{
    AddFields(*aDictionary.FieldsDescriptor(), cQuestionFields);
    // The statements address one question by its id, and the program reads the bank in id order.
    TqmMainIndicesDescriptor& indices = *aDictionary.EnsureIndicesDescriptor();
    TqmIndexDescriptor* byId =
        indices.AddIndex(cIdIndex, 0, idNone, u"", TqmCompKeyDescriptor::StaticClass());
    static_cast<TqmCompKeyDescriptor*>(byId->KeyDescriptor())->Add(std::u16string(u"id"));
    indices.SetDefaultIndex(byId->Number());
    TqmTablesDescriptor& tables = *aDictionary.TablesDescriptor();
    AddNestedTable(tables, u"qzrecord", cAnswerFields);
    AddNestedTable(tables, u"gcount", cRunFields);
}

void CreateStudyTables(TqmDatabase& aDatabase)
{
    std::unique_ptr<TqmDataDictionary, TFreeDictionary> dictionary(qmNew<TqmDataDictionary>());
    FillStudyDictionary(*dictionary);
    const bool wasActive = aDatabase.Active();
    aDatabase.Open();
    TqmScopeExit restore(
        [&]
        {
            if (!wasActive) aDatabase.Close();
        });
    aDatabase.CreateTable(true, cQuestionTable, u"", dictionary.get(), tsPersistent);
}

} // namespace qm::study
