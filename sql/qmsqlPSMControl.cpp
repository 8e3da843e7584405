/*
 * Implements the control statements of procedural SQL: DECLARE, SET, IF, WHILE, REPEAT, BREAK,
 * CONTINUE and RETURN. The first half handles the nodes as trees (copy, compare, print, traverse,
 * stream), the second half binds and runs them. At run time the statements share a TqmSqlContext,
 * which holds the locals and the execution scopes: IF and the loops run their blocks inside a
 * scope, while BREAK, CONTINUE and RETURN only notify the context and leave the unwinding to the
 * statements around them. A nonzero result code from a block ends a loop and is passed outwards.
 */
#include "sql/qmsqlPSMControl.h"

#include "dictionary/qmsdNativeVariantConverter.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlDataDefBase.h"
#include "sql/qmsqlPSMErrorHandling.h"
#include "sql/qmsqlPSMException.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlTableExpSelect.h"
#include "storage/qmsrTimeoutHandling.h"

#include <vector>

namespace qm
{

QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmPSMSqlStatementBlock, TqmSqlStatementBlock)
QM_SQL_NODE_CLASS_INFO(TqmSqlDECLAREStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlSETStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlElseIfBlock, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlIfStatement, TqmSqlRootNode)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlLoopStatement, TqmPSMSqlStatementBlock)
QM_SQL_NODE_CLASS_INFO(TqmSqlWHILE, TqmSqlLoopStatement)
QM_SQL_NODE_CLASS_INFO(TqmSqlREPEAT, TqmSqlLoopStatement)
QM_SQL_NODE_CLASS_INFO(TqmSqlBreakStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlContinueStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlRETURN, TqmSqlRootNode)

namespace
{

// The smallest streamed local without the cursor item: its int32 name length and eight int32 fields
// and the presence flag of its literal.
constexpr int32_t cMinStreamedLocal = 37;

// The forms of a streamed DECLARE, told apart by its first int32.
constexpr int32_t cDeclareWithCursorItems = -3;
// The SELECT of form -2 stands once after the whole list, while form -3 has an optional SELECT in
// each local. A first number of 0 or more is itself the count of locals, and -1 is no form at all.
constexpr int32_t cDeclareWithCursorAfter = -2;

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlDECLAREStatement

TqmSqlDECLAREStatement::~TqmSqlDECLAREStatement()
{
    // A cursor local holds the same pointer as FCursorSelect, so the list goes first and no local
    // outlives the SELECT it points to. The SELECT belongs to the statement and is freed here.
    FLocalList.clear();
    FreeNode(FCursorSelect);
}

// The list keeps ownership of the definition returned. A bad index raises instead of giving nil,
// so callers need not test the result.
TqmSqlParmDef* TqmSqlDECLAREStatement::GetLocal(int32_t Index) const
{
    if (Index < 0 || Index >= LocalCount()) throw EAssertionFailed(u"Local index out of range");
    return FLocalList[size_t(Index)].get();
}

// Takes over aDefaultValue: the callers here hand in a fresh clone or a released hold and do not
// free it afterwards. Two locals must therefore not be given the same literal.
void TqmSqlDECLAREStatement::AddLocal(const std::u16string& ParamName, TqmFieldType DataType,
                                      int32_t DecimalPlaces, int32_t Size, const std::u16string& CharacterSet,
                                      int32_t CodePage, const std::u16string& CollationName, int32_t Locale,
                                      TqmSqlDefaultType aDefaultType, TqmSqlLiteral* aDefaultValue)
{
    FLocalList.emplace_back(qmNew<TqmSqlParmDef>(ParamName, DataType, DecimalPlaces, Size, CharacterSet,
                                                 CodePage, CollationName, Locale, pmInOut, aDefaultType,
                                                 aDefaultValue));
}

// Adds the cursor local. The SELECT stays owned by this statement through FCursorSelect, and the
// local only points to it.
void TqmSqlDECLAREStatement::AddLocal(const std::u16string& ParamName, TqmSqlSELECT* aCursorSelect)
{
    FLocalList.emplace_back(qmNew<TqmSqlParmDef>(ParamName, aCursorSelect));
}

// Declares a list of names that share one type. It takes over aDefaultValue and gives each name a
// clone: DECLARE a, b with DEFAULT 5 makes two clones and frees the original on return. For a
// cursor, FCursorSelect must be set before the call; the type arguments are then ignored.
void TqmSqlDECLAREStatement::AddLocals(const std::vector<PTokenRecord>& ParmNames, TqmFieldType DataType,
                                       int32_t DecimalPlaces, int32_t Size,
                                       const std::u16string& CharacterSet, int32_t CodePage,
                                       const std::u16string& CollationName, int32_t Locale,
                                       TqmSqlDefaultType aDefaultType, TqmSqlLiteral* aDefaultValue)
{
    // The hold frees the literal on each way out, including the cursor branch that does not use it
    // and the exception below.
    TqmSqlNodeHold<TqmSqlLiteral> literal(aDefaultValue);
    if (FCursorSelect)
    {
        if (ParmNames.size() != 1) throw EqmSqlPSMException(u"DECLARE CURSOR must have only one local name");
        AddLocal(TokenRecordUnquoted(ParmNames[0]), FCursorSelect);
        return;
    }
    for (PTokenRecord name : ParmNames)
        AddLocal(TokenRecordUnquoted(name), DataType, DecimalPlaces, Size, CharacterSet, CodePage,
                 CollationName, Locale, aDefaultType, CloneChild(literal.get(), this));
}

void TqmSqlDECLAREStatement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlDECLAREStatement>(Source);
    FLocalList.clear();
    // The copy needs its own SELECT before the loop runs, because the cursor local made there
    // points to it.
    ReplaceChild(FCursorSelect, CloneChild(source.FCursorSelect, this));
    for (const auto& local : source.FLocalList)
    {
        // Cloning a cursor local as it stands could leave it tied to the source's SELECT, so it is
        // built anew around the copy's.
        if (local->FCursorSelect)
            AddLocal(local->FNameStr, FCursorSelect);
        else
            FLocalList.emplace_back(local->Clone(this));
    }
}

bool TqmSqlDECLAREStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlDECLAREStatement*>(ANode);
    if (!other || other->FLocalList.size() != FLocalList.size() ||
        !NodesIdentical(FCursorSelect, other->FCursorSelect))
        return false;
    // Locals are compared by position: the same names in another order make a different statement.
    for (size_t i = 0; i < FLocalList.size(); ++i)
        if (!FLocalList[i]->Equals(*other->FLocalList[i])) return false;
    return true;
}

std::u16string TqmSqlDECLAREStatement::ToString()
{
    std::u16string text = u"DECLARE ";
    for (size_t i = 0; i < FLocalList.size(); ++i)
        text += (i ? u", " : u"") + FLocalList[i]->ToString();
    return text;
}

void TqmSqlDECLAREStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    // The definitions of the locals are not visited, nor are their default literals; a callback
    // sees the statement and the nodes under the cursor's SELECT.
    TraverseChild(FCursorSelect, Callback, UserData, IncludeNested);
}

// Reads the three streamed forms. A stream starting with 2 has two locals without cursors; -3
// followed by 2 has two locals, each with an optional SELECT; -2 followed by 2 has two locals and
// then one optional SELECT. The old content is dropped first, so a node can be loaded again.
void TqmSqlDECLAREStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FLocalList.clear();
    FreeNode(FCursorSelect);
    int32_t form = Stream.ReadInt();
    // Lets through -3, -2 and anything from 0 up, which is the count in the oldest form.
    if (form < cDeclareWithCursorItems || form == -1)
        Stream.RaiseDamaged(u"a DECLARE form of " + IntToStr(form));
    const bool cursorItems = form == cDeclareWithCursorItems;
    // The oldest form begins with the count itself; each local read checks the bytes it needs.
    const int32_t count = form >= 0 ? form : Stream.ReadCount(cMinStreamedLocal);
    // Remembered for form -2, whose SELECT comes after the list without a name of its own.
    std::u16string lastName;
    for (int32_t i = 0; i < count; ++i)
    {
        std::u16string name = Stream.ReadLString();
        auto type = ReadStreamedEnum(Stream, TqmFieldType(qmFieldTypeCount - 1), u"a field type");
        int32_t decimals = Stream.ReadInt();
        int32_t size = Stream.ReadInt();
        std::u16string characterSet = Stream.ReadLString();
        std::u16string collation = Stream.ReadLString();
        int32_t locale = Stream.ReadInt();
        int32_t codePage = Stream.ReadInt();
        auto defaultType = ReadStreamedEnum(Stream, dtCurrentUser, u"a default kind");
        // Held until a plain local takes it over: a failing read of the cursor item, or a local
        // that turns out to be a cursor, would otherwise leak the literal.
        TqmSqlNodeHold<TqmSqlLiteral> literal(ReadChildOpt<TqmSqlLiteral>(Stream, this));
        TqmSqlSELECT* cursor = cursorItems ? ReadChildOpt<TqmSqlSELECT>(Stream, this) : nullptr;
        if (cursor)
        {
            // One statement owns at most one SELECT. The second one has no owner yet, so it is
            // freed before the error is raised.
            if (FCursorSelect)
            {
                FreeNode(cursor);
                Stream.RaiseDamaged(u"a DECLARE of two cursors");
            }
            FCursorSelect = cursor;
            AddLocal(name, FCursorSelect);
        }
        else
            AddLocal(name, type, decimals, size, characterSet, codePage, collation, locale, defaultType,
                     literal.release());
        lastName = name;
    }
    if (form == cDeclareWithCursorAfter)
        if ((FCursorSelect = ReadChildOpt<TqmSqlSELECT>(Stream, this))) AddLocal(lastName, FCursorSelect);
}

// Writes form -3 whatever form was loaded. A cursor local also writes its type fields, which
// LoadFromStream reads and drops. The order of the items must stay the same in both methods, since
// the stream has no field tags.
void TqmSqlDECLAREStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(cDeclareWithCursorItems);
    Stream.WriteInt(LocalCount());
    for (const auto& local : FLocalList)
    {
        Stream.WriteLString(local->FNameStr);
        Stream.WriteInt(local->FDataType);
        Stream.WriteInt(local->FDecimals);
        Stream.WriteInt(local->FSize);
        Stream.WriteLString(local->FCharacterSet);
        Stream.WriteLString(local->FCollationName);
        Stream.WriteInt(local->FLocale);
        Stream.WriteInt(local->FCodePage);
        Stream.WriteInt(local->FDefaultType);
        Stream.WriteNodeOpt(local->FDefaultValue);
        Stream.WriteNodeOpt(local->FCursorSelect);
    }
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlSETStatement

TqmSqlSETStatement::~TqmSqlSETStatement()
{
    FreeNode(FSource);
}

void TqmSqlSETStatement::Assign(TqmSqlNode& Source)
{
    // The cached place of the target (fTargetSlot) is not copied; the copy finds its own on its
    // first run.
    auto& source = AssignSource<TqmSqlSETStatement>(Source);
    FTarget.Set(source.FTarget.Get());
    FTargetAlias.Set(source.FTargetAlias.Get());
    FValueSourceType = source.FValueSourceType;
    ReplaceChild(FSource, CloneChild(source.FSource, this));
    FIsNew = source.FIsNew;
}

bool TqmSqlSETStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlSETStatement*>(ANode);
    // Names are compared without case, so SET x and SET X with equal sources are the same
    // statement.
    return other && SqlSameText(FTarget.Get(), other->FTarget.Get()) &&
           SqlSameText(FTargetAlias.Get(), other->FTargetAlias.Get()) && FIsNew == other->FIsNew &&
           FValueSourceType == other->FValueSourceType && NodesIdentical(FSource, other->FSource);
}

std::u16string TqmSqlSETStatement::ToString()
{
    std::u16string alias = FTargetAlias.Get();
    return u"SET " + (alias.empty() ? alias : alias + u".") + FTarget.Get() + u" =" +
           (FSource ? FSource->ToString() : std::u16string(u" NULL"));
}

void TqmSqlSETStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSource, Callback, UserData, IncludeNested);
}

void TqmSqlSETStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FTarget.Set(Stream.ReadLString());
    FValueSourceType = ReadStreamedEnum(Stream, vstExpression, u"a value source");
    ReplaceChild(FSource, ReadChildOpt<TqmSqlCondExp>(Stream, this));
    FIsNew = Stream.ReadBool();
    // The alias is the last item in the stream although it stands before the target in the text;
    // SaveToStream keeps to the same order.
    FTargetAlias.Set(Stream.ReadLString());
}

void TqmSqlSETStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FTarget.Get());
    Stream.WriteInt(FValueSourceType);
    Stream.WriteNodeOpt(FSource);
    Stream.WriteBool(FIsNew);
    Stream.WriteLString(FTargetAlias.Get());
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlElseIfBlock

TqmSqlElseIfBlock::~TqmSqlElseIfBlock()
{
    FreeNode(FCondition);
    FreeNode(FBlock);
}

void TqmSqlElseIfBlock::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlElseIfBlock>(Source);
    ReplaceChild(FCondition, CloneChild(source.FCondition, this));
    ReplaceChild(FBlock, CloneChild(source.FBlock, this));
}

bool TqmSqlElseIfBlock::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlElseIfBlock*>(ANode);
    return other && NodesIdentical(FCondition, other->FCondition) && NodesIdentical(FBlock, other->FBlock);
}

std::u16string TqmSqlElseIfBlock::ToString()
{
    return u" ELSEIF " + ChildText(FCondition) + u" THEN " + ChildText(FBlock);
}

void TqmSqlElseIfBlock::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FCondition, Callback, UserData, IncludeNested);
    TraverseChild(FBlock, Callback, UserData, IncludeNested);
}

void TqmSqlElseIfBlock::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FCondition, Stream.ReadNodeOf<TqmSqlCondExp>(this));
    ReplaceChild(FBlock, Stream.ReadNodeOf<TqmSqlStatementBlock>(this));
}

void TqmSqlElseIfBlock::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // Both parts are written without a presence flag and read back as mandatory, so a half-built
    // block is refused before its first byte goes out.
    if (!FCondition || !FBlock) throw EAssertionFailed(u"An incomplete ELSEIF cannot be streamed");
    Stream.WriteNode(*FCondition);
    Stream.WriteNode(*FBlock);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlIfStatement

TqmSqlIfStatement::~TqmSqlIfStatement()
{
    FreeNode(FCondition);
    FreeNode(FBlock1);
    FreeNode(FBlock2);
}

// Takes over both nodes and makes the new part their parent. The parent links matter at run time:
// SET NEW.column resolves its column through them and RETURN finds its routine by walking them.
TqmSqlElseIfBlock* TqmSqlIfStatement::AddElseIfBlock(TqmSqlCondExp* Cond, TqmSqlStatementBlock* Block)
{
    auto* part = AddElseIf(qmNew<TqmSqlElseIfBlock>(this));
    part->FCondition = Cond;
    part->FBlock = Block;
    if (Cond) Cond->SetParent(part);
    if (Block) Block->SetParent(part);
    return part;
}

void TqmSqlIfStatement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlIfStatement>(Source);
    ReplaceChild(FCondition, CloneChild(source.FCondition, this));
    ReplaceChild(FBlock1, CloneChild(source.FBlock1, this));
    ReplaceChild(FBlock2, CloneChild(source.FBlock2, this));
    FElseIfBlocks.CloneFrom(source.FElseIfBlocks, this);
}

bool TqmSqlIfStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlIfStatement*>(ANode);
    return other && NodesIdentical(FCondition, other->FCondition) &&
           NodesIdentical(FBlock1, other->FBlock1) && NodesIdentical(FBlock2, other->FBlock2) &&
           FElseIfBlocks.EqualTo(other->FElseIfBlocks);
}

std::u16string TqmSqlIfStatement::ToString()
{
    std::u16string text = u"IF " + ChildText(FCondition) + u" THEN " + ChildText(FBlock1);
    for (TqmSqlElseIfBlock* part : FElseIfBlocks)
        text += part->ToString();
    if (FBlock2) text += u" ELSE " + FBlock2->ToString();
    return text + u" END IF";
}

void TqmSqlIfStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FCondition, Callback, UserData, IncludeNested);
    TraverseChild(FBlock1, Callback, UserData, IncludeNested);
    TraverseChild(FBlock2, Callback, UserData, IncludeNested);
    // The ELSEIF parts come after the ELSE block, and the callback gets their conditions and
    // blocks but not the ELSEIF node itself.
    for (TqmSqlElseIfBlock* part : FElseIfBlocks)
    {
        TraverseChild(part->FCondition, Callback, UserData, IncludeNested);
        TraverseChild(part->FBlock, Callback, UserData, IncludeNested);
    }
}

void TqmSqlIfStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // The condition is mandatory, whereas the THEN and ELSE blocks have presence flags and may
    // come back as nil. Execute treats a nil block as an empty one.
    ReplaceChild(FCondition, Stream.ReadNodeOf<TqmSqlCondExp>(this));
    ReplaceChild(FBlock1, ReadChildOpt<TqmSqlStatementBlock>(Stream, this));
    ReplaceChild(FBlock2, ReadChildOpt<TqmSqlStatementBlock>(Stream, this));
    FElseIfBlocks.Load(Stream, this);
}

void TqmSqlIfStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FCondition) throw EAssertionFailed(u"An IF without its condition cannot be streamed");
    Stream.WriteNode(*FCondition);
    Stream.WriteNodeOpt(FBlock1);
    Stream.WriteNodeOpt(FBlock2);
    FElseIfBlocks.Save(Stream);
}

// ---------------------------------------------------------------------------------------------------
// WHILE and REPEAT

TqmSqlLoopStatement::~TqmSqlLoopStatement()
{
    FreeNode(FCond);
    FreeNode(FBlock);
}

void TqmSqlLoopStatement::Assign(TqmSqlNode& Source)
{
    // WHILE and REPEAT share this code, and AssignSource for the common base cannot tell them
    // apart. Their conditions mean opposite things (go on, stop), so only the very same class may
    // be copied.
    if (Source.ClassType() != ClassType()) RaiseIncompatibleAssign(Source);
    auto& source = AssignSource<TqmSqlLoopStatement>(Source);
    ReplaceChild(FCond, CloneChild(source.FCond, this));
    ReplaceChild(FBlock, CloneChild(source.FBlock, this));
}

bool TqmSqlLoopStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlLoopStatement*>(ANode);
    // The exact class is compared for the same reason: a WHILE and a REPEAT with equal parts do
    // not do the same.
    return other && other->ClassType() == ClassType() && NodesIdentical(FCond, other->FCond) &&
           NodesIdentical(FBlock, other->FBlock);
}

void TqmSqlLoopStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FCond, Callback, UserData, IncludeNested);
    TraverseChild(FBlock, Callback, UserData, IncludeNested);
}

void TqmSqlLoopStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FCond, Stream.ReadNodeOf<TqmSqlCondExp>(this));
    ReplaceChild(FBlock, Stream.ReadNodeOf<TqmSqlStatementBlock>(this));
}

void TqmSqlLoopStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // LoadFromStream expects both nodes without a flag, so neither can be left out.
    if (!FCond || !FBlock) throw EAssertionFailed(u"An incomplete loop cannot be streamed");
    Stream.WriteNode(*FCond);
    Stream.WriteNode(*FBlock);
}

std::u16string TqmSqlWHILE::ToString()
{
    return u"WHILE " + ChildText(FCond) + u" DO " + ChildText(FBlock) + u" END WHILE";
}

std::u16string TqmSqlREPEAT::ToString()
{
    return u" REPEAT" + ChildText(FBlock) + u" UNTIL " + ChildText(FCond) + u" END REPEAT";
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlRETURN

namespace
{

// These numbers (0, 1, 2) are written to the stream: changing their order would make RETURN
// statements streamed earlier load as another form.
enum TReturnForm : int32_t
{
    rfCondition,
    rfSelect,
    rfNothing,
};

} // namespace

TqmSqlRETURN::~TqmSqlRETURN()
{
    FreeNode(FSelect);
    FreeNode(FCondExp);
}

void TqmSqlRETURN::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlRETURN>(Source);
    ReplaceChild(FSelect, CloneChild(source.FSelect, this));
    ReplaceChild(FCondExp, CloneChild(source.FCondExp, this));
}

bool TqmSqlRETURN::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlRETURN*>(ANode);
    return other && NodesIdentical(FCondExp, other->FCondExp) && NodesIdentical(FSelect, other->FSelect);
}

std::u16string TqmSqlRETURN::ToString()
{
    return u" RETURN " + (FCondExp ? FCondExp->ToString() : ChildText(FSelect));
}

void TqmSqlRETURN::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FCondExp, Callback, UserData, IncludeNested);
    TraverseChild(FSelect, Callback, UserData, IncludeNested);
}

void TqmSqlRETURN::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // Both children are dropped before the form is read, so a loaded RETURN has one child at most,
    // and none for the form rfNothing.
    FreeNode(FSelect);
    FreeNode(FCondExp);
    switch (int32_t form = Stream.ReadInt())
    {
    case rfCondition:
        FCondExp = Stream.ReadNodeOf<TqmSqlCondExp>(this);
        break;
    case rfSelect:
        FSelect = Stream.ReadNodeOf<TqmSqlSELECT>(this);
        break;
    case rfNothing:
        break;
    default:
        Stream.RaiseDamaged(u"a RETURN form of " + IntToStr(form));
    }
}

void TqmSqlRETURN::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // The expression wins if both children are set, the same precedence as in Execute and
    // ToString.
    if (FCondExp)
    {
        Stream.WriteInt(rfCondition);
        Stream.WriteNode(*FCondExp);
    }
    else if (FSelect)
    {
        Stream.WriteInt(rfSelect);
        Stream.WriteNode(*FSelect);
    }
    else
        Stream.WriteInt(rfNothing);
}

// ---------------------------------------------------------------------------------------------------
// Running

namespace
{

// Runs aBlock (nil runs nothing) inside a scope of aType.
uint32_t RunInScope(TqmSqlStatementBlock* aBlock, TqmSqlExecScopeType aType, TqmSqlContext* Context,
                    bool& aLiveResult, TqmAbstractCursor*& aCursor, int32_t& RecordsRead,
                    int32_t& RowsAffected)
{
    // The scope stays open until this function returns or throws, so the whole block runs inside
    // it. It is opened for a nil block too.
    TqmSqlExecScopeRun run(*Context, aType);
    return aBlock ? aBlock->Execute(Context, aLiveResult, aCursor, RecordsRead, RowsAffected) : 0;
}

// The field a SET NEW.column or an OUT argument writes: the column the parent chain resolves.
TqmSqlFieldProxy* RowColumn(TqmSqlNode& aNode, TqmSqlContext* Context, const std::u16string& aAlias,
                            const std::u16string& aColumn, const std::u16string& aLocation)
{
    // The search starts at the parent, which passes it up the tree; a statement without a parent
    // resolves nothing. Callers must expect nil.
    TqmSqlNode* parent = aNode.Parent();
    if (!parent) return nullptr;
    bool outer = false;
    return parent->BindColumn(Context, false, u"", aAlias, aColumn, aLocation, &aNode, bsNormal, outer, true);
}

bool IsTextLocalType(TqmFieldType aType)
{
    // Selects the locals whose new value is tried by TryTextInto before it is stored; values for
    // other types skip the trial.
    switch (aType)
    {
    case qmtChar:
    case qmtWideChar:
    case qmtShortString:
    case qmtNullString:
    case qmtWideString:
        return true;
    default:
        return false;
    }
}

// The trial of a text value in the local's declared type and size: a text that does not fit raises the
// conversion's error as the engine's, as a column's store does; the converted bytes are not kept.
void TryTextInto(const TqmSqlParmDef& aLocal, const Variant& aValue)
{
    // The buffer has room for one character more than declared, two bytes each for wide types:
    // size 10 gives (10 + 1) * 2 = 22 bytes for a wide string and 11 for a narrow one. A negative
    // size counts as 0, leaving 2 or 1 bytes.
    const bool wide = aLocal.FDataType == qmtWideChar || aLocal.FDataType == qmtWideString;
    const int32_t size = aLocal.FSize > 0 ? aLocal.FSize : 0;
    const int32_t length = wide ? (size + 1) * 2 : size + 1;
    std::vector<uint8_t> buffer(size_t(length) + 2, 0);
    try
    {
        VariantToFieldBuffer(aLocal.FDataType, uint16_t(aLocal.FCodePage), 0, 0, Variant(aValue.AsString()),
                             buffer.data(), length);
    }
    catch (const EqmBaseException&)
    {
        // The engine's own errors pass unchanged. This handler must stand before the general one,
        // which would wrap them again and lose their class.
        throw;
    }
    catch (const Exception& e)
    {
        throw EqmInternalSQLException(e.Message());
    }
}

} // namespace

// DECLARE

void TqmSqlDECLAREStatement::Bind(bool Prebinding, TqmSqlContext* Context)
{
    // The cursor's SELECT is left alone in the prebinding pass and bound in the real one.
    if (!Prebinding && FCursorSelect) FCursorSelect->Bind(false, Context);
}

// Plain locals need nothing at run time. For a cursor, the definition the context holds under the
// same name is pointed at this statement's SELECT, so running DECLARE is what makes the cursor's
// query known to the context.
uint32_t TqmSqlDECLAREStatement::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&,
                                         int32_t&)
{
    if (!FCursorSelect || FLocalList.empty()) return 0;
    if (!Context) throw EqmSqlPSMException(u"DECLARE may not appear in a non-function block");
    TqmSqlParmDef* definition = nullptr;
    if (!Context->LookUpLocal(FLocalList.front()->FNameStr, definition) || !definition)
        throw EqmSqlPSMException(u"Cursor %s is not defined", {FLocalList.front()->FNameStr});
    // What an earlier binding resolved is dropped before the context gets the SELECT, since the
    // statement can run many times.
    FCursorSelect->Unbind();
    // The context's definition only borrows the SELECT, so this statement must live as long as the
    // definition is in use.
    definition->FCursorSelect = FCursorSelect;
    return 0;
}

bool TqmSqlDECLAREStatement::RefersTo(const std::u16string& aTableName)
{
    // Only a cursor can name a table here; a DECLARE of plain locals refers to none.
    return FCursorSelect && FCursorSelect->RefersTo(aTableName);
}

bool TqmSqlDECLAREStatement::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FCursorSelect && FCursorSelect->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlDECLAREStatement::Simplify(TqmSqlContext* Context)
{
    return FCursorSelect && FCursorSelect->Simplify(Context);
}

void TqmSqlDECLAREStatement::Unbind()
{
    if (FCursorSelect) FCursorSelect->Unbind();
}

// SET

void TqmSqlSETStatement::Bind(bool Prebinding, TqmSqlContext* Context)
{
    // Binds nothing: this is an early check for a TIME expression going into a TIMESTAMP local. A
    // target that is not found is no error yet; Execute raises it.
    if (Prebinding || FValueSourceType != vstExpression || FIsNew || !FSource || !Context) return;
    TqmSqlParmDef* local = nullptr;
    if (Context->LookUpLocal(FTarget.Get(), local) && local && local->FDataType == qmtDateTime &&
        FSource->GetType(Context) == qmtTime)
        throw EqmSqlPSMException(
            u"You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP");
}

// Assigns NULL, the default or an expression, either to a local or, with FIsNew, to a column of
// the row found through the parent chain. The NULL and DEFAULT cases finish inside the switch; an
// expression leaves it and is handled below.
uint32_t TqmSqlSETStatement::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    if (!Context) throw EqmSqlPSMException(u"SET may not appear in a non-function block");
    switch (FValueSourceType)
    {
    case vstNull:
        if (FIsNew)
        {
            if (TqmSqlFieldProxy* field =
                    RowColumn(*this, Context, FTargetAlias.Get(), FTarget.Get(), TargetLoc()))
                field->SetValue(Variant::Null(), false, true);
        }
        else
            Context->SetValue(FTarget.Get(), Variant::Null(), nullptr);
        return 0;
    case vstDefault:
        // SetToDefault works on the context's locals, so a row column has no default to take here.
        if (FIsNew) throw EqmSqlPSMException(u"DEFAULT cannot be used in this context");
        Context->SetToDefault(FTarget.Get());
        return 0;
    case vstExpression:
        break;
    }
    if (!FSource) throw EAssertionFailed(u"A SET of an expression has no source");
    if (FIsNew)
    {
        const std::u16string target = FTarget.Get();
        // Checked before the source is evaluated, so a target that cannot be bound raises without
        // running the expression and its side effects.
        if (!RowColumn(*this, Context, FTargetAlias.Get(), target, TargetLoc()))
            throw EqmSqlPSMException(u"Cannot bind field in %s", {ToString()});
        Variant value = FSource->GetValue(Context);
        // The column is resolved again instead of keeping the pointer from before, as evaluating
        // the source may run other code in between.
        if (TqmSqlFieldProxy* field = RowColumn(*this, Context, FTargetAlias.Get(), target, TargetLoc()))
            field->SetValue(value, false, true);
        return 0;
    }
    // The local's place is kept for later runs with the same locals.
    const int32_t index = fTargetSlot.Index(*Context, [this] { return FTarget.Get(); });
    // A local is missing when its name has no place (-1) or when the place is empty; both end in
    // the error below, before the source is evaluated.
    TqmSqlParmDef* local = index < 0 || !Context->LocalAt(index) ? nullptr : Context->LocalDefAt(index);
    if (!local) throw EqmSqlPSMException(u"Could not resolve \"%s\"", {FTarget.Get()});
    // Repeated from Bind, which gives up silently without a context or when it does not find the
    // local.
    if (local->FDataType == qmtDateTime && FSource->GetType(Context) == qmtTime)
        throw EqmSqlPSMException(
            u"You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP");
    // The source is told the local's type before it is evaluated; the other way round the value
    // would be worked out without regard to it.
    FSource->MatchType(Context, local->FDataType);
    Variant value = FSource->GetValue(Context);
    // The trial comes before the store, so a text that does not fit raises while the local still
    // has its old value. NULL fits any size and skips it.
    if (IsTextLocalType(local->FDataType) && !value.IsNull()) TryTextInto(*local, value);
    // Stores the value itself, not the bytes converted in the trial.
    Context->SetValueAt(index, value, FSource->GetLocaleDesc(Context));
    return 0;
}

bool TqmSqlSETStatement::RefersTo(const std::u16string& aTableName)
{
    return FSource && FSource->RefersTo(aTableName);
}

bool TqmSqlSETStatement::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    // SET NEW.column names the column of the trigger's row it writes.
    if (FIsNew && SqlSameText(FTargetAlias.Get(), aTableName) && SqlSameText(FTarget.Get(), aColumnName))
        return true;
    return FSource && FSource->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlSETStatement::Simplify(TqmSqlContext* Context)
{
    return FSource && FSource->Simplify(Context);
}

void TqmSqlSETStatement::Unbind()
{
    if (FSource) FSource->Unbind();
}

// IF

void TqmSqlIfStatement::Bind(bool Prebinding, TqmSqlContext* Context)
{
    // Only the blocks are bound here; the conditions are evaluated in Execute without a bind from
    // this method.
    if (FBlock1) FBlock1->Bind(Prebinding, Context);
    if (FBlock2) FBlock2->Bind(Prebinding, Context);
    for (TqmSqlElseIfBlock* part : FElseIfBlocks)
        if (part->FBlock) part->FBlock->Bind(Prebinding, Context);
}

// Tests the conditions in the order of the text and runs the block of the first true one, each in
// a scope of its own. With x = 2, IF x = 1 ... ELSEIF x = 2 ... ELSE runs the ELSEIF block and
// evaluates nothing after it. Without a match and without ELSE the result is 0.
uint32_t TqmSqlIfStatement::Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                                    int32_t& RecordsRead, int32_t& RowsAffected)
{
    if (!Context) throw EAssertionFailed(u"An IF runs without an execution context");
    // Anything but tsbTrue moves on to the next part, so an unknown result from a NULL operand
    // counts like false.
    if (FCondition && FCondition->AsBoolean(Context) == tsbTrue)
        return RunInScope(FBlock1, estBlock, Context, aLiveResult, aCursor, RecordsRead, RowsAffected);
    for (TqmSqlElseIfBlock* part : FElseIfBlocks)
        if (part->FCondition && part->FCondition->AsBoolean(Context) == tsbTrue)
            return RunInScope(part->FBlock, estBlock, Context, aLiveResult, aCursor, RecordsRead,
                              RowsAffected);
    if (FBlock2)
        return RunInScope(FBlock2, estBlock, Context, aLiveResult, aCursor, RecordsRead, RowsAffected);
    return 0;
}

bool TqmSqlIfStatement::RefersTo(const std::u16string& aTableName)
{
    if ((FCondition && FCondition->RefersTo(aTableName)) || (FBlock1 && FBlock1->RefersTo(aTableName)))
        return true;
    // Every branch counts, whether or not it would run: the answer is about the text of the
    // statement, not about one execution.
    for (TqmSqlElseIfBlock* part : FElseIfBlocks)
        if ((part->FCondition && part->FCondition->RefersTo(aTableName)) ||
            (part->FBlock && part->FBlock->RefersTo(aTableName)))
            return true;
    return FBlock2 && FBlock2->RefersTo(aTableName);
}

bool TqmSqlIfStatement::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    if ((FCondition && FCondition->RefersTo2(aTableName, aColumnName)) ||
        (FBlock1 && FBlock1->RefersTo2(aTableName, aColumnName)))
        return true;
    for (TqmSqlElseIfBlock* part : FElseIfBlocks)
        if ((part->FCondition && part->FCondition->RefersTo2(aTableName, aColumnName)) ||
            (part->FBlock && part->FBlock->RefersTo2(aTableName, aColumnName)))
            return true;
    return FBlock2 && FBlock2->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlIfStatement::Simplify(TqmSqlContext* Context)
{
    return (FCondition && FCondition->Simplify(Context)) || (FBlock1 && FBlock1->Simplify(Context)) ||
           (FBlock2 && FBlock2->Simplify(Context));
}

void TqmSqlIfStatement::Unbind()
{
    // Conditions are unbound along with the blocks, although Bind passes over them, because
    // evaluating them can leave them bound as well.
    if (FCondition) FCondition->Unbind();
    if (FBlock1) FBlock1->Unbind();
    if (FBlock2) FBlock2->Unbind();
    for (TqmSqlElseIfBlock* part : FElseIfBlocks)
    {
        if (part->FCondition) part->FCondition->Unbind();
        if (part->FBlock) part->FBlock->Unbind();
    }
}

// WHILE and REPEAT

void TqmSqlLoopStatement::Bind(bool Prebinding, TqmSqlContext* Context)
{
    // As with IF, only the body is bound; the condition is left to its evaluation in Execute.
    if (FBlock) FBlock->Bind(Prebinding, Context);
}

// Runs the body once and tells whether the loop may go on. It says no when the body gives a
// nonzero result, which is left in aResult, or when BREAK was called in the scope of this pass. A
// CONTINUE is not looked at here, so its pass counts as a finished one.
bool TqmSqlLoopStatement::RunPass(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                                  int32_t& RecordsRead, int32_t& RowsAffected, uint32_t& aResult)
{
    // Checked at the start of each pass, so even a loop with an empty body keeps reaching the
    // timeout check.
    qmCheckTimeout();
    // A new scope for each pass: a break flag from one pass cannot carry over into the next. The
    // flag is read below while the scope is still open.
    TqmSqlExecScopeRun run(*Context, estLoop);
    aResult = FBlock ? FBlock->Execute(Context, aLiveResult, aCursor, RecordsRead, RowsAffected) : 0;
    return aResult == 0 && !run.Scope().FBreakCalled;
}

// Runs both kinds of loop. With i = 0 and a body that adds 1, WHILE i < 3 makes 3 passes and 4
// tests, while REPEAT UNTIL i >= 3 makes 3 passes and 3 tests. The result is that of the last
// pass, or 0 when there was none.
uint32_t TqmSqlLoopStatement::Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                                      int32_t& RecordsRead, int32_t& RowsAffected)
{
    if (!Context) throw EAssertionFailed(u"A loop runs without an execution context");
    if (!FCond) throw EAssertionFailed(u"A loop has no condition");
    uint32_t result = 0;
    if (TestsFirst())
    {
        // A false or unknown condition ends this form, possibly before the first pass.
        while (FCond->AsBoolean(Context) == tsbTrue)
            if (!RunPass(Context, aLiveResult, aCursor, RecordsRead, RowsAffected, result)) break;
    }
    else
    {
        // The body runs at least once, and here a true condition ends the loop, so an unknown one
        // lets it go on. After a BREAK or a nonzero result the condition is not evaluated again.
        while (RunPass(Context, aLiveResult, aCursor, RecordsRead, RowsAffected, result))
            if (FCond->AsBoolean(Context) == tsbTrue) break;
    }
    return result;
}

bool TqmSqlLoopStatement::RefersTo(const std::u16string& aTableName)
{
    return (FCond && FCond->RefersTo(aTableName)) || (FBlock && FBlock->RefersTo(aTableName));
}

bool TqmSqlLoopStatement::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return (FCond && FCond->RefersTo2(aTableName, aColumnName)) ||
           (FBlock && FBlock->RefersTo2(aTableName, aColumnName));
}

bool TqmSqlLoopStatement::Simplify(TqmSqlContext* Context)
{
    // The block gets its turn only in a call where the condition reports no change, as the first
    // true ends the expression.
    return (FCond && FCond->Simplify(Context)) || (FBlock && FBlock->Simplify(Context));
}

void TqmSqlLoopStatement::Unbind()
{
    if (FCond) FCond->Unbind();
    if (FBlock) FBlock->Unbind();
}

// BREAK and CONTINUE

uint32_t TqmSqlBreakStatement::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    if (!Context) throw EqmSqlPSMException(u"BREAK may not appear in a non-function block");
    Context->Break();
    // Zero matters: RunPass takes a nonzero result as a failure of the body and hands it on as the
    // result of the whole loop.
    return 0;
}

uint32_t TqmSqlContinueStatement::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&,
                                          int32_t&)
{
    if (!Context) throw EqmInternalSQLException(u"CONTINUE may not appear outside loops");
    // The context is told and control goes back normally; the loop then moves on to its next test
    // because RunPass sees neither a break nor a nonzero result.
    Context->Continue();
    return 0;
}

// RETURN

void TqmSqlRETURN::Bind(bool, TqmSqlContext*) {}

// Works out the result if the routine has one, then tells the context to return. The kind of
// routine is found from the parent chain on the first run and kept in fPlace, so the node must not
// be moved into another routine after it has run. A copy starts without the kept place, as Assign
// does not carry it over.
uint32_t TqmSqlRETURN::Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                               int32_t& RecordsRead, int32_t& RowsAffected)
{
    TqmSqlNodeUse use(*this);
    if (!Context) throw EqmSqlPSMException(u"RETURN may not appear in a non-function block");
    if (fPlace == rpUnknown)
    {
        TPlace place = rpFunction;
        // The nearest enclosing node decides. A TRY inside a function is met before the function
        // and gives rpInTry; the walk stops at the routine itself, so nothing outside it counts.
        for (TqmSqlNode* node = Parent(); node; node = node->Parent())
        {
            if (dynamic_cast<TqmSqlTRY*>(node))
            {
                place = rpInTry;
                break;
            }
            // A trigger stops the walk but keeps rpFunction, as does a chain that contains none of
            // these classes.
            if (dynamic_cast<TqmSqlCREATEPROC*>(node) || dynamic_cast<TqmSqlCREATETRIGGER*>(node))
            {
                if (dynamic_cast<TqmSqlCREATEPROC*>(node)) place = rpProcedure;
                break;
            }
            if (dynamic_cast<TqmSqlCREATEFUNC*>(node)) break;
        }
        fPlace = place;
    }
    // The kept place makes this raise on each run, not just on the one that did the walk.
    if (fPlace == rpInTry)
        throw EqmSqlPSMException(u"Calling RETURN from within a TRY..CATCH..END block is not supported");
    const bool inProcedure = fPlace == rpProcedure;
    uint32_t result = 0;
    // In a procedure the expression or SELECT is not evaluated at all: RETURN there only ends the
    // routine.
    if (!inProcedure && (FCondExp || FSelect))
    {
        // A guard object, so that AllowNull is switched off again also when the evaluation throws.
        struct TAllowNull
        {
            TqmSqlContext& fContext;
            explicit TAllowNull(TqmSqlContext& aContext) : fContext(aContext) { fContext.AllowNull = true; }
            ~TAllowNull() { fContext.AllowNull = false; }
        } allowNull(*Context);
        if (FCondExp)
        {
            // The place of the result local is kept from run to run. Should the context have none,
            // the store below goes by name instead.
            const int32_t index =
                fResultSlot.Index(*Context, [] { return std::u16string(qmSqlResultLocalName); });
            Variant value = FCondExp->GetValue(Context);
            TqmLocaleDescriptor* locale = FCondExp->GetLocaleDesc(Context);
            if (index < 0)
                Context->SetValue(qmSqlResultLocalName, value, locale);
            else
                Context->SetValueAt(index, value, locale);
        }
        else
            result = FSelect->Execute(Context, aLiveResult, aCursor, RecordsRead, RowsAffected);
    }
    // Called after the result has been stored, so an evaluation that throws does not mark the
    // routine as returned. A nonzero result from the SELECT still gets here and is passed on.
    Context->Return();
    return result;
}

bool TqmSqlRETURN::RefersTo(const std::u16string& aTableName)
{
    return (FCondExp && FCondExp->RefersTo(aTableName)) || (FSelect && FSelect->RefersTo(aTableName));
}

bool TqmSqlRETURN::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return (FCondExp && FCondExp->RefersTo2(aTableName, aColumnName)) ||
           (FSelect && FSelect->RefersTo2(aTableName, aColumnName));
}

bool TqmSqlRETURN::Simplify(TqmSqlContext* Context)
{
    return (FCondExp && FCondExp->Simplify(Context)) || (FSelect && FSelect->Simplify(Context));
}

void TqmSqlRETURN::Unbind()
{
    // fPlace stays as it is: it depends on the node's position in the tree, not on what was bound.
    if (FCondExp) FCondExp->Unbind();
    if (FSelect) FSelect->Unbind();
}

} // namespace qm
