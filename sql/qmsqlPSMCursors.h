#pragma once
// The cursor statements of procedural SQL: OPEN, CLOSE and FETCH of a cursor variable declared with
// DECLARE ... CURSOR FOR, as the parser and the stream reader build them, and how they run: OPEN takes
// the SELECT's result table into the cursor variable's definition, FETCH moves on it and copies the row
// into locals, CLOSE forgets it. The outcome of the last positioning is the context's FetchStatus (0 a
// row was reached, 1 not, -1 after CLOSE), which @@FETCH_STATUS reads.
//
// Streamed forms: OPEN LString cursor name, int32 source line; CLOSE LString cursor name; FETCH LString
// cursor name, byte position, optional node position expression, int32 target count and the target
// names as LStrings.

#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseTokens.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlParmDef;
class TqmSqlSimpleExpression;

// The definition of the cursor variable aName: "Cursor %s is not defined" without a local of the name,
// "Cursor variable expected in line %d: %s" for a local that is no cursor.
TqmSqlParmDef& qmSqlFindCursor(TqmSqlContext* Context, const std::u16string& aName, int32_t aSourceLine);

// OPEN cursor; FSourceLine (the node's source line) is the line of the token before OPEN.
class TqmSqlOpenStatement : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlOpenStatement)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u"OPEN " + FCursorName.Get(); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    TqmSqlTokenName FCursorName;
};

class TqmSqlCloseStatement : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlCloseStatement)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u"CLOSE " + FCursorName.Get(); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    TqmSqlTokenName FCursorName;
};

enum TqmSqlFetchPosition : uint8_t
{
    fpCurrent,
    fpNext,
    fpPrior,
    fpFirst,
    fpLast,
    fpAbsolute,
    fpRelative,
};

// FETCH [position] FROM cursor INTO targets.
class TqmSqlFetchStatement : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlFetchStatement)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;
    ~TqmSqlFetchStatement() override;

    // The target names, each token's text without quotes, in INTO order.
    void AddTargets(const std::vector<PTokenRecord>& ParmNames);

    void Assign(TqmSqlNode& Source) override;
    // Targets are compared exactly, in order.
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    TqmSqlTokenName FCursorName;
    TqmSqlFetchPosition FPosition = fpCurrent;
    std::vector<std::u16string> FTargets;
    // The number of ABSOLUTE and RELATIVE.
    TqmSqlSimpleExpression* FPosExpr = nullptr;
};

} // namespace qm
