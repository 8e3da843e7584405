/*
 * Opens, moves and closes SQL cursors, and copies, compares and streams the statement nodes that
 * do so. The nodes hold just names and a position. The run state lives in the cursor variable's
 * definition, which qmSqlFindCursor looks up by name at every run, and in the context's
 * FetchStatus. OPEN fills CursorTable and marks the SELECT as in use, FETCH requires that table,
 * and CLOSE clears it and ends the use, so a second OPEN needs a CLOSE before it. The table's
 * Fetched flag tells a freshly opened cursor from one that has been positioned.
 */
#include "sql/qmsqlPSMCursors.h"

#include "platform/Format.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlPSMException.h"
#include "sql/qmsqlPSMParmDef.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExpSelect.h"
#include "storage/qmsrTimeoutHandling.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlOpenStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCloseStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlFetchStatement, TqmSqlRootNode)

namespace
{

// The smallest streamed target name: its int32 length.
constexpr int32_t cMinStreamedName = 4;

} // namespace

// ---------------------------------------------------------------------------------------------------
// OPEN and CLOSE

void TqmSqlOpenStatement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlOpenStatement>(Source);
    FCursorName.Set(source.FCursorName.Get());
    // The line goes along with the name because Execute puts it in the error for a local that is
    // no cursor.
    SetSourceLine(source.SourceLine());
}

bool TqmSqlOpenStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlOpenStatement*>(ANode);
    // The source line is left out, so two OPENs of one cursor on different lines are equal.
    return other && SqlSameText(FCursorName.Get(), other->FCursorName.Get());
}

void TqmSqlOpenStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FCursorName.Set(Stream.ReadLString());
    SetSourceLine(Stream.ReadInt());
}

void TqmSqlOpenStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FCursorName.Get());
    Stream.WriteInt(SourceLine());
}

void TqmSqlCloseStatement::Assign(TqmSqlNode& Source)
{
    FCursorName.Set(AssignSource<TqmSqlCloseStatement>(Source).FCursorName.Get());
}

bool TqmSqlCloseStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCloseStatement*>(ANode);
    return other && SqlSameText(FCursorName.Get(), other->FCursorName.Get());
}

void TqmSqlCloseStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FCursorName.Set(Stream.ReadLString());
}

void TqmSqlCloseStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FCursorName.Get());
}

// ---------------------------------------------------------------------------------------------------
// FETCH

TqmSqlFetchStatement::~TqmSqlFetchStatement()
{
    // The position expression belongs to this node, which is why Assign clones it instead of
    // sharing the pointer.
    FreeNode(FPosExpr);
}

void TqmSqlFetchStatement::AddTargets(const std::vector<PTokenRecord>& ParmNames)
{
    // A second call replaces the earlier targets instead of adding to them.
    FTargets.clear();
    for (PTokenRecord name : ParmNames)
        FTargets.push_back(TokenRecordUnquoted(name));
}

void TqmSqlFetchStatement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlFetchStatement>(Source);
    FCursorName.Set(source.FCursorName.Get());
    FPosition = source.FPosition;
    ReplaceChild(FPosExpr, CloneChild(source.FPosExpr, this));
    FTargets = source.FTargets;
}

bool TqmSqlFetchStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlFetchStatement*>(ANode);
    return other && SqlSameText(FCursorName.Get(), other->FCursorName.Get()) &&
           FPosition == other->FPosition && NodesIdentical(FPosExpr, other->FPosExpr) &&
           FTargets == other->FTargets;
}

std::u16string TqmSqlFetchStatement::ToString()
{
    // Indexed by FPosition, so the texts must keep the order of TqmSqlFetchPosition.
    // LoadFromStream refuses larger values, which keeps the index in range.
    static const char16_t* const cPositions[] = {u"CURRENT ", u"NEXT ",     u"PRIOR ",   u"FIRST ",
                                                 u"LAST ",    u"ABSOLUTE ", u"RELATIVE "};
    std::u16string text = u"FETCH " + std::u16string(cPositions[FPosition]);
    // Two positions carry a number, as in "FETCH ABSOLUTE 5 FROM c INTO a, b".
    if (FPosition == fpAbsolute || FPosition == fpRelative) text += ChildText(FPosExpr) + u" ";
    text += u"FROM " + FCursorName.Get() + u" INTO ";
    for (size_t i = 0; i < FTargets.size(); ++i)
        text += (i ? u", " : u"") + FTargets[i];
    return text;
}

void TqmSqlFetchStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FPosExpr, Callback, UserData, IncludeNested);
}

void TqmSqlFetchStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FCursorName.Set(Stream.ReadLString());
    uint8_t position = Stream.ReadByte();
    // Bytes 0 to 6 are positions. 7 and above are refused before the cast, since ToString would
    // index past its table with them.
    if (position > fpRelative) Stream.RaiseDamaged(u"a FETCH position of " + IntToStr(position));
    FPosition = TqmSqlFetchPosition(position);
    ReplaceChild(FPosExpr, ReadChildOpt<TqmSqlSimpleExpression>(Stream, this));
    FTargets.clear();
    for (int32_t count = Stream.ReadCount(cMinStreamedName); count > 0; --count)
        FTargets.push_back(Stream.ReadLString());
}

void TqmSqlFetchStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FCursorName.Get());
    Stream.WriteByte(FPosition);
    // Written whatever the position is, because LoadFromStream reads the optional node without
    // looking at the position byte.
    Stream.WriteNodeOpt(FPosExpr);
    Stream.WriteInt(int32_t(FTargets.size()));
    for (const std::u16string& target : FTargets)
        Stream.WriteLString(target);
}

// ---------------------------------------------------------------------------------------------------
// Running

TqmSqlParmDef& qmSqlFindCursor(TqmSqlContext* Context, const std::u16string& aName, int32_t aSourceLine)
{
    TqmSqlParmDef* definition = nullptr;
    // A missing context is reported like an unknown name.
    if (!Context || !Context->LookUpLocal(aName, definition) || !definition)
        throw EqmSqlPSMException(u"Cursor %s is not defined", {aName});
    // Past this test CursorSelect() is not null, and OPEN and CLOSE rely on that when they use it
    // untested.
    if (!definition->CursorSelect())
        throw EqmSqlPSMException(u"Cursor variable expected in line %d: %s",
                                 {aSourceLine, definition->ToString()});
    return *definition;
}

uint32_t TqmSqlOpenStatement::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    TqmSqlParmDef& cursor = qmSqlFindCursor(Context, FCursorName.Get(), SourceLine());
    if (cursor.CursorTable) throw EqmSqlPSMException(u"Cursor is already open");
    TqmSqlSELECT* select = cursor.CursorSelect();
    // The flag pairs one snBeginUse with one snEndUse. If GetResultTable throws below, the flag
    // stays set while CursorTable is still null, and the next OPEN does not begin a second use.
    if (!cursor.FCursorSelectLocked)
    {
        select->snBeginUse();
        cursor.FCursorSelectLocked = true;
    }
    // Bindings left from an earlier run are dropped before the SELECT runs against this context.
    select->Unbind();
    cursor.CursorTable = select->GetResultTable(Context, true);
    // No row is current yet: the first NEXT goes to the first row, while CURRENT and PRIOR reach
    // nothing.
    if (cursor.CursorTable) cursor.CursorTable->Fetched = false;
    // OPEN sets 0 although no row was reached, so a loop that tests the status before its first
    // FETCH is entered.
    Context->FetchStatus = 0;
    return 0;
}

uint32_t TqmSqlCloseStatement::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    TqmSqlParmDef& cursor = qmSqlFindCursor(Context, FCursorName.Get(), SourceLine());
    if (!cursor.CursorTable) throw EqmSqlPSMException(u"Cursor is already closed");
    cursor.CursorTable = nullptr;
    // Cleared along with the snEndUse call, so that the next OPEN begins a new use.
    if (cursor.FCursorSelectLocked)
    {
        cursor.FCursorSelectLocked = false;
        cursor.CursorSelect()->snEndUse();
    }
    Context->FetchStatus = -1;
    return 0;
}

namespace
{

// Moves aSteps times (stopping at the first move that fails); True when every move succeeded.
bool Move(TqmSqlTableProxy& aTable, uint64_t aSteps, bool aForward)
{
    // Zero steps succeed without moving, which is how ABSOLUTE 1 stays on the first row.
    for (uint64_t i = 0; i < aSteps; ++i)
    {
        if (!(aForward ? aTable.Next() : aTable.Prior())) return false;
        // True at i = 1023, 2047 and so on: a long skip checks the timeout once per 1024 moves.
        if ((i & 1023) == 1023) qmCheckTimeout();
    }
    return true;
}

// The magnitude of a 64-bit count; the most negative one has no positive counterpart in 64 bits.
uint64_t Magnitude(int64_t aCount)
{
    // Subtracting in unsigned arithmetic avoids signed overflow: -3 gives 3, and the most negative
    // count gives 9223372036854775808.
    return aCount < 0 ? uint64_t(0) - uint64_t(aCount) : uint64_t(aCount);
}

} // namespace

// Works in two phases: the position is settled first, and the targets are set only if a row was
// reached.
uint32_t TqmSqlFetchStatement::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    TqmSqlParmDef& cursor = qmSqlFindCursor(Context, FCursorName.Get(), SourceLine());
    TqmSqlTableProxy* table = cursor.CursorTable;
    if (!table) throw EqmSqlPSMException(u"Cursor is not open");
    // The type is checked before the value is computed. NULL counts as 0, so ABSOLUTE NULL reaches
    // no row and RELATIVE NULL stays on the current one.
    auto count = [&](const char16_t* aRefusal)
    {
        if (!FPosExpr || !FieldTypeIsInteger(FPosExpr->GetType(Context))) throw EqmSqlPSMException(aRefusal);
        const Variant value = FPosExpr->GetValue(Context);
        return value.IsNull() ? int64_t(0) : value.AsInt64();
    };
    bool reached = false;
    switch (FPosition)
    {
    case fpCurrent:
        reached = table->Fetched;
        break;
    case fpNext:
        // The first NEXT after OPEN must land on the first row, not step past it. Fetched is set
        // even when First finds no row, so later calls go on with Next.
        if (table->Fetched)
            reached = table->Next();
        else
        {
            reached = table->First();
            table->Fetched = true;
        }
        break;
    case fpPrior:
        reached = table->Fetched && table->Prior();
        break;
    case fpFirst:
        reached = table->First();
        table->Fetched = true;
        break;
    case fpLast:
        reached = table->Last();
        table->Fetched = true;
        break;
    case fpAbsolute:
    {
        // Counts from 1 at either end: 3 is First and two moves forward, -2 is Last and one move
        // back. 0 reaches no row and does not move the table.
        const int64_t n = count(u"Integer expression as argument to FETCH ABSOLUTE");
        if (n > 0)
            reached = table->First() && Move(*table, Magnitude(n) - 1, true);
        else if (n < 0)
            reached = table->Last() && Move(*table, Magnitude(n) - 1, false);
        if (reached) table->Fetched = true;
        break;
    }
    case fpRelative:
    {
        // Zero or a negative number needs an earlier fetch to count from; 0 then makes no move and
        // reads the current row again.
        const int64_t n = count(u"Integer expression as argument to FETCH RELATIVE");
        if (n > 0)
        {
            uint64_t steps = Magnitude(n);
            reached = true;
            if (!table->Fetched)
            {
                // Before any fetch the count starts ahead of the first row, so First uses up one
                // step: RELATIVE 3 is First and two moves, the third row.
                reached = table->First();
                --steps;
            }
            reached = reached && Move(*table, steps, true);
            if (reached) table->Fetched = true;
        }
        else
            reached = table->Fetched && Move(*table, Magnitude(n), false);
        break;
    }
    }
    // Missing a row is no error: the status becomes 1 and the targets keep their values.
    Context->FetchStatus = reached ? 0 : 1;
    if (!reached) return 0;
    // Tested before the first assignment, so no target changes when there are too many. Fewer
    // targets than columns are allowed, and the remaining columns are ignored.
    if (int32_t(FTargets.size()) > table->FieldCount())
        throw EqmSqlPSMException(u"Too many fields specified in FETCH (more than source cursor has)");
    for (size_t i = 0; i < FTargets.size(); ++i)
    {
        TqmSqlFieldProxy* field = table->FieldC(int32_t(i));
        // Targets pair with columns by position, and the column's locale goes along with its
        // value.
        Context->SetValue(FTargets[i], field->GetValue(Context), field->GetLocaleDesc());
    }
    return 0;
}

bool TqmSqlFetchStatement::Simplify(TqmSqlContext* Context)
{
    // The position expression is the one part that can change; without it there is nothing to
    // simplify.
    return FPosExpr && FPosExpr->Simplify(Context);
}

void TqmSqlFetchStatement::Unbind()
{
    if (FPosExpr) FPosExpr->Unbind();
}

} // namespace qm
