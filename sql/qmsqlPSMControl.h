#pragma once
// The statements of routine bodies and procedural batches: DECLARE, SET, IF / ELSEIF / ELSE, WHILE,
// REPEAT, LEAVE (BREAK), ITERATE (CONTINUE) and RETURN, as the parser and the stream reader build them,
// and how they run over the execution scopes of the context: IF pushes a block scope around the branch
// it runs, each pass of a loop runs in a loop scope, and BREAK, CONTINUE and RETURN end scopes from the
// innermost outward. Locals are not made by DECLARE: a run collects them before it starts.
//
// Streamed forms:
//   DECLARE   int32 -3; int32 local count, each LString name, int32 type, decimals, size, LString
//             character set, collation, int32 locale, code page, default kind, optional node default
//             literal, optional node cursor SELECT. Older forms: a count of 0 or more first (locals without
//             the cursor item), or -2 (locals without it, then one optional cursor SELECT for the last).
//   SET       LString target; int32 value source; optional node source; Boolean NEW row; LString row alias
//   IF        node condition; optional node THEN block, ELSE block; int32 ELSEIF count and the ELSEIFs
//   ELSEIF    node condition; node block
//   WHILE, REPEAT  node condition; node block
//   BREAK, CONTINUE  nothing
//   RETURN    int32 0 and the condition, 1 and the SELECT, or 2 alone

#include "dictionary/qmsdTypes.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlLocalSlot.h"
#include "sql/qmsqlPSMParmDef.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlCondExp;
class TqmSqlSELECT;

// A statement block of procedural SQL; the base of the loops, whose own statement list stays empty
// (their body is a block of its own).
class TqmPSMSqlStatementBlock : public TqmSqlStatementBlock
{
    QM_CLASS(TqmPSMSqlStatementBlock)

  public:
    using TqmSqlStatementBlock::TqmSqlStatementBlock;

    bool IsPsmBlock() override { return true; }
};

// DECLARE names type [DEFAULT value], or DECLARE name CURSOR FOR SELECT.
class TqmSqlDECLAREStatement : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlDECLAREStatement)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;
    ~TqmSqlDECLAREStatement() override;

    int32_t LocalCount() const { return int32_t(FLocalList.size()); }
    TqmSqlParmDef* GetLocal(int32_t Index) const;
    // A local of mode INOUT; takes over aDefaultValue.
    void AddLocal(const std::u16string& ParamName, TqmFieldType DataType, int32_t DecimalPlaces, int32_t Size,
                  const std::u16string& CharacterSet, int32_t CodePage, const std::u16string& CollationName,
                  int32_t Locale, TqmSqlDefaultType aDefaultType, TqmSqlLiteral* aDefaultValue);
    // A cursor variable for aCursorSelect (which the statement holds in FCursorSelect).
    void AddLocal(const std::u16string& ParamName, TqmSqlSELECT* aCursorSelect);
    // One local per name (its text without quotes), each with a clone of the default; frees
    // aDefaultValue. With a cursor SELECT only one name is allowed and it becomes the cursor variable.
    void AddLocals(const std::vector<PTokenRecord>& ParmNames, TqmFieldType DataType, int32_t DecimalPlaces,
                   int32_t Size, const std::u16string& CharacterSet, int32_t CodePage,
                   const std::u16string& CollationName, int32_t Locale, TqmSqlDefaultType aDefaultType,
                   TqmSqlLiteral* aDefaultValue);

    // The locals are cloned; a cursor variable of the copy declares the copy's cursor SELECT.
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // "DECLARE " + the names.
    std::u16string ToString() override;
    // This node, then the cursor SELECT.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    // The statement operations concern only the cursor SELECT; running hands it to the cursor variable.
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    std::vector<std::unique_ptr<TqmSqlParmDef>> FLocalList;
    TqmSqlSELECT* FCursorSelect = nullptr;
};

enum TqmSqlValueSourceType : uint8_t
{
    vstNull,
    vstDefault,
    vstExpression,
};

// SET [alias.]target = NULL | DEFAULT | condition. With an alias the target is a column of a trigger row.
class TqmSqlSETStatement : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlSETStatement)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;
    ~TqmSqlSETStatement() override;

    std::u16string TargetLoc() const { return FTarget.Location(); }

    // The row alias is copied and compared too, so that a copy sets the same row's column.
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;

    bool FIsNew = false;
    TqmSqlTokenName FTarget;
    TqmSqlTokenName FTargetAlias;
    TqmSqlCondExp* FSource = nullptr;
    TqmSqlValueSourceType FValueSourceType = vstNull;

  private:
    TqmSqlLocalSlot fTargetSlot;
};

// One ELSEIF condition THEN statements of an IF.
class TqmSqlElseIfBlock : public TqmSqlNode
{
    QM_CLASS(TqmSqlElseIfBlock)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TqmSqlElseIfBlock() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlCondExp* FCondition = nullptr;
    TqmSqlStatementBlock* FBlock = nullptr;
};

class TqmSqlIfStatement : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlIfStatement)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;
    ~TqmSqlIfStatement() override;

    // A new ELSEIF part holding Cond and Block (which move under it).
    TqmSqlElseIfBlock* AddElseIfBlock(TqmSqlCondExp* Cond, TqmSqlStatementBlock* Block);
    // Appends an ELSEIF part built under this statement.
    TqmSqlElseIfBlock* AddElseIf(TqmSqlElseIfBlock* aElseIf) { return FElseIfBlocks.Add(aElseIf); }
    int32_t ElseIfCount() const { return FElseIfBlocks.Count(); }
    TqmSqlElseIfBlock* GetElseIf(int32_t Index) const { return FElseIfBlocks.Get(Index); }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    // This node, the condition, the THEN block, the ELSE block, then each ELSEIF's condition and block.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;

    TqmSqlCondExp* FCondition = nullptr;
    TqmSqlStatementBlock* FBlock1 = nullptr;
    TqmSqlStatementBlock* FBlock2 = nullptr;
    TqmSqlChildList<TqmSqlElseIfBlock> FElseIfBlocks;
};

// WHILE and REPEAT: a condition and a body.
class TqmSqlLoopStatement : public TqmPSMSqlStatementBlock
{
    QM_CLASS(TqmSqlLoopStatement)

  public:
    using TqmPSMSqlStatementBlock::TqmPSMSqlStatementBlock;
    ~TqmSqlLoopStatement() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // This node, the condition, then the body.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;

  protected:
    // One pass of the body in a loop scope; False when the loop ends (BREAK or a non-zero code).
    bool RunPass(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor, int32_t& RecordsRead,
                 int32_t& RowsAffected, uint32_t& aResult);
    // WHILE tests before each pass, REPEAT after.
    virtual bool TestsFirst() const = 0;

  public:
    TqmSqlCondExp* FCond = nullptr;
    TqmSqlStatementBlock* FBlock = nullptr;
};

// WHILE condition DO statements END WHILE.
class TqmSqlWHILE : public TqmSqlLoopStatement
{
    QM_CLASS(TqmSqlWHILE)

  public:
    using TqmSqlLoopStatement::TqmSqlLoopStatement;

    std::u16string ToString() override;

  protected:
    bool TestsFirst() const override { return true; }
};

// REPEAT statements UNTIL condition END REPEAT.
class TqmSqlREPEAT : public TqmSqlLoopStatement
{
    QM_CLASS(TqmSqlREPEAT)

  public:
    using TqmSqlLoopStatement::TqmSqlLoopStatement;

    std::u16string ToString() override;

  protected:
    bool TestsFirst() const override { return false; }
};

// LEAVE and ITERATE: statements without fields, known by their class and text.
template <const char16_t* Text> class TqmSqlLoopJump : public TqmSqlRootNode
{
  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    void Bind(bool, TqmSqlContext*) override {}
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    void Assign(TqmSqlNode& Source) override
    {
        if (Source.ClassType() != this->ClassType()) this->RaiseIncompatibleAssign(Source);
    }
    bool Equals(TqmSqlNode* ANode) override { return ANode && ANode->ClassType() == this->ClassType(); }
    std::u16string ToString() override { return Text; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader&) override {}
    void SaveToStream(TqmSqlPSMWriter&) override {}
};

inline constexpr char16_t qmSqlBreakText[] = u"BREAK";
inline constexpr char16_t qmSqlContinueText[] = u"CONTINUE";

// LEAVE.
class TqmSqlBreakStatement : public TqmSqlLoopJump<qmSqlBreakText>
{
    QM_CLASS(TqmSqlBreakStatement)

  public:
    using TqmSqlLoopJump::TqmSqlLoopJump;

    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
};

// ITERATE.
class TqmSqlContinueStatement : public TqmSqlLoopJump<qmSqlContinueText>
{
    QM_CLASS(TqmSqlContinueStatement)

  public:
    using TqmSqlLoopJump::TqmSqlLoopJump;

    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
};

// RETURN [condition | query]: at most one of FCondExp and FSelect.
class TqmSqlRETURN : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlRETURN)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;
    ~TqmSqlRETURN() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    // A RETURN is bound when its routine runs.
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;

    TqmSqlSELECT* FSelect = nullptr;
    TqmSqlCondExp* FCondExp = nullptr;

  private:
    // Where the RETURN stands, found from its parents on the first run (they do not change after).
    enum TPlace : int8_t
    {
        rpUnknown,
        rpFunction,
        rpProcedure,
        rpInTry,
    };
    TPlace fPlace = rpUnknown;
    TqmSqlLocalSlot fResultSlot;
};

} // namespace qm
