// Automatic join indexes: when the optimizer leaves a joined table without an index relation, indexes
// are built over the columns the join compares with equality or IN, and the optimizer runs again. A
// stored table gets external indices that live for one execution of the builder, so that they never
// outlast the rows they were built from; an intermediate result (a derived table's rows) gets the
// index itself, kept up to date as the result is refilled. When the second plan reads through none of
// them, the next executions leave them out (and skip building them) while the tables keep their size.

#include "platform/Clock.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlKeyRelation.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExpSelect.h"

#include <algorithm>

namespace qm
{

namespace
{

inline constexpr TqmFieldTypes cJoinIndexTypes{
    qmtChar,     qmtWideChar,    qmtByte,       qmtWord16,     qmtWord32, qmtInt8,
    qmtInt16,    qmtInt32,       qmtInt64,      qmtAutoInc,    qmtDate,   qmtTime,
    qmtDateTime, qmtShortString, qmtNullString, qmtWideString, qmtRecRev, qmtGuid};

std::u16string Joined(const TStrings& aList)
{
    std::u16string text;
    for (int32_t i = 0; i < aList.Count(); ++i)
        text += (i > 0 ? u", " : u"") + aList.Strings(i);
    return text;
}

} // namespace

bool TqmSqlRowBuilder::AddAutomaticJoinIndexes()
{
    if (FSources.Count() <= 1 || !FJoinCondition) return false;
    bool attempted = false;
    LogVerbose(u"");
    LogVerbose(u"Looking for possible index additions");
    TqmFastStringListIC columns;
    for (int32_t r = 0; r < FSources.Count(); ++r)
    {
        TqmSqlRowRange* range = FSources.GetItem(r);
        // The preserved side of an outer join is never read through a relation.
        if (range->FKeyRelationRef || range->FOuter) continue;
        TqmSqlTableProxy* table = range->Table();
        columns.Clear();
        Indent();
        LogVerbose(u"Table:" + TableDisplayName(table));
        // Meta-tables compute their rows. An intermediate result keeps the indexes an earlier pass
        // added to it (they follow its rows as it is refilled): it gets no second set.
        if (table->IsMetaTable() || !table->Cursor() ||
            (table->IsTemp() && table->IndexExists(u"$AUTO_JOIN_INDEX#1")))
        {
            Outdent();
            continue;
        }
        if (table->GetRecordCount() <= 1)
        {
            LogVerbose(u"Table too small");
            Outdent();
            continue;
        }
        for (int32_t t = 0; t < FJoinCondition->CondTermCount(); ++t)
        {
            TqmSqlCondTerm* term = FJoinCondition->GetCondTerm(t);
            LogVerbose(Format(u"Term %d : ", {t}) + term->ToString());
            for (int32_t f = 0; f < term->CondFactorCount(); ++f)
            {
                TqmSqlCondFactor* factor = term->GetCondFactor(f);
                LogVerbose(Format(u"Factor:%d : ", {f}) + factor->ToString());
                TqmSqlFieldProxy* field = nullptr;
                TqmSqlRelOp op = roNone;
                TqmSqlNode* argument = nullptr;
                bool sameCase = false, nullTest = false;
                if (!factor->IsRelationTo(FContext, table, field, op, argument, sameCase, nullTest, true) ||
                    !field || !cJoinIndexTypes.Contains(field->GetType()))
                    continue;
                if (VerboseLogging())
                {
                    LogVerbose(u"Relation:");
                    LogVerbose(u"Column name, operator, arg expression, same case");
                    LogVerbose(field->Name() + u", " + std::u16string(SqlRelOpText(op)) + u", " +
                               (argument ? argument->ToString() : std::u16string()) + u", " +
                               (sameCase ? u"True" : u"False"));
                }
                if (nullTest || columns.IndexOf(field->Name()) >= 0) continue;
                if (op == roEQ)
                    columns.Insert(0, field->Name());
                else if (op == roInList)
                    columns.Add(field->Name());
            }
        }
        if (columns.Count() > 0)
        {
            AddJoinIndexSet(table, columns);
            attempted = true;
        }
        Outdent();
    }
    LogVerbose(u"");
    return attempted;
}

void TqmSqlRowBuilder::AddJoinIndexSet(TqmSqlTableProxy* Table, const TqmFastStringListIC& Columns)
{
    const int32_t n = Columns.Count();
    TqmFastStringListIC key;
    if (n >= 4)
    {
        for (int32_t i = 0; i < std::min(n, 6); ++i)
        {
            key.Clear();
            key.Add(Columns.Strings(i));
            AddJoinIndex(Table, key);
        }
        return;
    }
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j)
        {
            if (i == j) continue;
            key.Clear();
            key.Add(Columns.Strings(i));
            key.Add(Columns.Strings(j));
            AddJoinIndex(Table, key);
        }
}

void TqmSqlRowBuilder::AddJoinIndex(TqmSqlTableProxy* Table, TqmFastStringListIC& Columns)
{
    LogVerbose(u"Suggested key:");
    Indent();
    for (int32_t i = 0; i < Columns.Count(); ++i)
        LogVerbose(Format(u"%d:", {i}) + Columns.Strings(i));
    Outdent();
    const bool logs = NormalLogging();
    if (logs)
        LogNormal(u" Adding index to table " + TableDisplayName(Table) + u" (" + Joined(Columns) + u")");
    const uint32_t started = GetTickCount();
    for (;;)
    {
        std::u16string name;
        AutoJoinIndexName(Table, name);
        try
        {
            // An intermediate result takes the index itself; a stored table gets an external one that
            // lives for this execution.
            if (Table->IsTemp())
            {
                Table->AddIndex(name, Columns, idAll, false, false);
                fJoinIndexAdded = true;
            }
            else if (!Table->AddExternalIndex(name, Columns))
                LogNormal(u" rejected as redundant or sub-optimal");
            else
            {
                fJoinIndexAdded = true;
                if (std::find(fJoinIndexTables.begin(), fJoinIndexTables.end(), Table) ==
                    fJoinIndexTables.end())
                    fJoinIndexTables.push_back(Table);
            }
            break;
        }
        catch (const Exception& e)
        {
            if (e.Message().find(u"data dictionary is read only") != std::u16string::npos &&
                Columns.Count() > 1)
            {
                Columns.Delete(Columns.Count() - 1);
                continue;
            }
            if (logs) LogNormal(u"add index failed");
            throw;
        }
    }
    if (logs) LogNormal(Format(u" elapsed:%d", {int32_t(GetTickCount() - started)}));
}

void TqmSqlRowBuilder::AutoJoinIndexName(TqmSqlTableProxy* Table, std::u16string& Name)
{
    Name = u"$AUTO_JOIN_INDEX#1";
    for (int32_t n = 2; Table->IndexExists(Name); ++n)
        Name = u"$AUTO_JOIN_INDEX#" + IntToStr(n);
}

void TqmSqlRowBuilder::NoteJoinIndexUse()
{
    fJoinIndexesUnused = false;
    fJoinIndexCounts.clear();
    for (int32_t t = 0; t < FJoinCondition->CondTermCount(); ++t)
        if (TqmSqlRowRangeList* ordered = FJoinCondition->GetCondTerm(t)->OrderedSources())
            for (int32_t r = 0; r < ordered->Count(); ++r)
                if (TqmSqlKeyRelation* relation = ordered->GetItem(r)->KeyRelation();
                    relation && relation->FIndexName.starts_with(u"$AUTO_JOIN_INDEX#"))
                    return;
    fJoinIndexesUnused = true;
    for (int32_t i = 0; i < FSources.Count(); ++i)
        fJoinIndexCounts.push_back(FSources.GetItem(i)->Table()->GetRecordCount());
}

bool TqmSqlRowBuilder::JoinIndexesKnownUnused()
{
    if (!fJoinIndexesUnused) return false;
    // A table that has since halved or doubled may make another plan, indexes included, worth it.
    bool same = fJoinIndexCounts.size() == size_t(FSources.Count());
    for (int32_t i = 0; same && i < FSources.Count(); ++i)
    {
        const int64_t now = FSources.GetItem(i)->Table()->GetRecordCount(),
                      then = fJoinIndexCounts[size_t(i)];
        same = now <= 2 * then && then <= 2 * now;
    }
    if (!same)
    {
        fJoinIndexesUnused = false;
        return false;
    }
    LogNormal(u"Automatic join indexes left out: the last plan with them read through none");
    return true;
}

void TqmSqlRowBuilder::RemoveAutomaticJoinIndexes()
{
    if (fJoinIndexTables.empty()) return;
    for (TqmSqlTableProxy* table : fJoinIndexTables)
        table->RemoveExternalIndices();
    fJoinIndexTables.clear();
    // The plan reads through indexes that are gone: the next execution plans again.
    OptimizeCalled = false;
}

} // namespace qm
