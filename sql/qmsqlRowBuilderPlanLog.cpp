// The plan-log dumps of the row builder: the indexes of the sources, key relations in their normal
// and verbose forms, ordered lists, and the reason a key relation replaced another. Each is built
// only when its channel is on.

#include "platform/Format.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

namespace
{

// A null node becomes an empty string, so the dumps can pass a relation's condition or a segment's
// argument without testing it first.
std::u16string Text(TqmSqlNode* aNode)
{
    return aNode ? aNode->ToString() : std::u16string();
}

std::u16string OpText(TqmSqlRelOp aOp)
{
    return std::u16string(SqlRelOpText(aOp));
}

} // namespace

// No depth is kept here: the call goes to the owner statement and is dropped when there is none.
// Each call needs its Outdent on every path, or the lines logged afterwards stay shifted.
void TqmSqlRowBuilder::Indent()
{
    if (FOwnerStatement) FOwnerStatement->Indent();
}

void TqmSqlRowBuilder::Outdent()
{
    if (FOwnerStatement) FOwnerStatement->Outdent();
}

// The channel is tested before Format runs, so a silent log costs no string building. The text
// "New key is unique" with true gives "New key is unique TRUE".
void TqmSqlRowBuilder::LogVerboseFlag(const std::u16string& Text, bool Flag)
{
    if (VerboseLogging()) LogVerbose(Format(u"%s %s", {Text, Flag ? u"TRUE" : u"FALSE"}));
}

void TqmSqlRowBuilder::LogVerboseNumber(const std::u16string& Text, int64_t N)
{
    if (VerboseLogging()) LogVerbose(Format(u"%s %d", {Text, N}));
}

// Nesting per source, from the caller's depth d: the table name at d+1, "Indices:" at d+2, each
// index at d+3 and its segments at d+4.
void TqmSqlRowBuilder::LogIndexDump()
{
    // Returning before the first Indent keeps the depth balanced and spares the index lookups when
    // the channel is off.
    if (!VerboseLogging()) return;
    LogVerbose(u"Indices");
    LogVerbose(u"-------");
    for (int32_t s = 0; s < FSources.Count(); ++s)
    {
        TqmSqlTableProxy* table = FSources.GetItem(s)->Table();
        Indent();
        LogVerbose(u"");
        LogVerbose(u"Table: " + TableDisplayName(table));
        Indent();
        const int32_t count = table->GetIndexCount();
        // This branch opens no level of its own, so the two Outdent calls at the end of the loop
        // body are right for tables with and without indexes.
        if (count == 0)
            LogVerbose(u"No indices");
        else
        {
            LogVerbose(u"Indices:");
            Indent();
            for (int32_t i = 0; i < count; ++i)
            {
                const std::u16string name = table->IndexName(i);
                // Declared inside the loop so that no index starts with the values or segments of
                // the one before. fieldCount and constraint are there only because the call needs
                // them; the count printed is that of the segments.
                TqmIndexDups dups{};
                bool filtered = false;
                int32_t fieldCount = 0;
                TqmSqlIndexSegmentInfoArray segments;
                std::u16string constraint;
                table->GetIndexProperties(name, dups, filtered, fieldCount, segments, constraint);
                LogVerbose(
                    Format(u"ix#:%d (%s), %s, %s, segments:%d",
                           {i, name, DupsName(dups), FilteredName(filtered), int32_t(segments.size())}));
                Indent();
                if (segments.empty()) LogVerbose(u"no segments");
                for (size_t p = 0; p < segments.size(); ++p)
                    LogVerbose(Format(u"seg#:%d, %s, %s, %s, %s",
                                      {int32_t(p), table->FieldC(segments[p].FieldNo)->Name(),
                                       DirectionName(segments[p].Ascending), CaseName(segments[p].IgnoreCase),
                                       NullBehaviourName(segments[p].NullBehaviour)}));
                Outdent();
            }
            Outdent();
        }
        Outdent();
        Outdent();
    }
    LogVerbose(u"=======");
}

// A segment with two operators gives two lines for the same column, one with a single operator
// just the primary line.
void TqmSqlRowBuilder::LogKeyRelationNormal(TqmSqlKeyRelation* aRelation)
{
    if (!NormalLogging()) return;
    LogNormal(u"Index name:" + aRelation->FIndexName);
    for (const TqmSqlKeyRelationSegmentData& segment : aRelation->SegmentData)
    {
        // A segment may have no field; its line is still written, with an empty column name.
        const std::u16string column =
            segment.RelationField ? segment.RelationField->Name() : std::u16string();
        LogNormal(Format(u"Primary relation:%s %s %s",
                         {column, OpText(segment.RelationOperator), Text(segment.ArgExpression)}));
        if (segment.RelationOperatorB != roNone)
            LogNormal(Format(u"Secondary relation:%s %s %s",
                             {column, OpText(segment.RelationOperatorB), Text(segment.ArgExpressionB)}));
    }
}

void TqmSqlRowBuilder::LogKeyRelationVerbose(TqmSqlKeyRelation* aRelation)
{
    if (!VerboseLogging()) return;
    LogVerbose(u"---------------");
    LogVerbose(u"Conditional factor:" + Text(aRelation->FCondF));
    LogVerbose(u"Index name:" + aRelation->FIndexName);
    // The two counts show how much of the key is used: a relation on two columns of a three-column
    // key prints 3, then 2.
    LogVerbose(Format(u"Columns in the key:%d", {aRelation->FRelationKeyFieldCount}));
    LogVerbose(Format(u"Columns in the relation:%d", {aRelation->RelationFieldCount()}));
    for (const TqmSqlKeyRelationSegmentData& segment : aRelation->SegmentData)
    {
        const std::u16string column =
            segment.RelationField ? segment.RelationField->Name() : std::u16string();
        LogVerbose(Format(u"Primary relation:%s %s %s",
                          {column, OpText(segment.RelationOperator), Text(segment.ArgExpression)}));
        if (segment.RelationOperatorB != roNone)
            LogVerbose(Format(u"Secondary relation:%s %s %s",
                              {column, OpText(segment.RelationOperatorB), Text(segment.ArgExpressionB)}));
    }
    LogVerbose(u"===============");
}

// A null list logs nothing, not even the title.
void TqmSqlRowBuilder::LogOrderedList(const std::u16string& aTitle, TqmSqlRowRangeList* aList)
{
    if (!VerboseLogging() || !aList) return;
    LogVerbose(aTitle);
    Indent();
    for (int32_t i = 0; i < aList->Count(); ++i)
    {
        TqmSqlRowRange* range = aList->GetItem(i);
        LogVerbose(TableDisplayName(range->Table()));
        TqmSqlKeyRelation* relation = range->KeyRelation();
        // A relation without a condition counts as none, the same test KeyRelationOrder uses. The
        // continue leaves the depth alone, since Indent and Outdent stand outside the loop.
        if (!relation || !relation->FCondF)
        {
            LogVerbose(u"No relation found");
            continue;
        }
        LogVerbose(Format(u"Number of columns in relation: %d", {relation->RelationFieldCount()}));
        // All segments of a relation are gathered into one line, in segment order; each piece
        // brings its own leading blank.
        std::u16string line = u"(";
        for (const TqmSqlKeyRelationSegmentData& segment : relation->SegmentData)
        {
            line += u" Column name:" +
                    (segment.RelationField ? segment.RelationField->Name() : std::u16string()) +
                    u" Primary argument expression:" + Text(segment.ArgExpression) + u" Operator:" +
                    OpText(segment.RelationOperator);
            // The second bound is shown only when RelationB is set as well as its operator.
            if (segment.RelationOperatorB != roNone && segment.RelationB)
                line += u" Secondary argument expression:" + Text(segment.ArgExpressionB) + u" Operator:" +
                        OpText(segment.RelationOperatorB);
        }
        LogVerbose(line + u")");
        LogVerbose(u"Index name:" + relation->FIndexName);
    }
    Outdent();
}

// Explains a choice and does not make it: only the first reason that holds is logged, and nothing
// if none does. Both relations must be non-null.
void TqmSqlRowBuilder::LogBetterReason(TqmSqlKeyRelation* New, TqmSqlKeyRelation* Old)
{
    if (!VerboseLogging()) return;
    const bool newClosed = New->ClosedSegment(), oldClosed = Old->ClosedSegment();
    // The order of the tests decides the message. With both keys closed, neither newly unique, and
    // equal depths of 2 against 1, "more equal segments" is logged even if the new key also has
    // more columns. The two depth and count comparisons apply only when both are closed.
    if (New->UniqueValue() && !Old->UniqueValue())
        LogVerboseFlag(u"New key is unique", true);
    else if (newClosed && !oldClosed)
        LogVerboseFlag(u"New key is a closed interval", true);
    else if (newClosed && oldClosed && New->EqualKeyDepth() > Old->EqualKeyDepth())
        LogVerboseFlag(u"New key has more equal segments", true);
    else if (newClosed && oldClosed && New->RelationFieldCount() > Old->RelationFieldCount())
        LogVerboseFlag(u"New key has more segments", true);
    else if (New->FRelationKeyIsUnique && !Old->FRelationKeyIsUnique)
        LogVerboseFlag(u"New key is unique", true);
}

} // namespace qm
