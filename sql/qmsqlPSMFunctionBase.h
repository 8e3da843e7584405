#pragma once
// The bases of the function objects a field reference calls: TqmSqlAbstractFunc, shared by stored
// functions (which are also the CREATE FUNCTION statement) and the built-in functions, and
// TqmSqlBuiltinFunc, the base of the built-ins.
//
// A call's result type comes from the function's return-type kind: the declared type, or the type of
// its first or second argument. A built-in function object is created once at start-up, shared by
// every statement of every thread and never freed by a caller: its GetValue keeps no state between
// calls, and CalcReturnSize writes the size of one call into the caller's variable, never into the
// shared object. A stored function loaded from a catalogue is a new node owned by its caller.

#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseTokens.h"
#include "sql/qmsqlDataDefBase.h"
#include "sql/qmsqlPSMParmDef.h"
#include "sql/qmsqlPSMRoutineParameters.h"
#include "sql/qmsqlProxiesVariantList.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qm
{

class TqmLocaleDescriptor;
class TqmSqlSimpleExpression;

enum TqmSqlReturnTypeType : uint8_t
{
    rttExplicit, // FReturnType, FReturnDecimals and FReturnSize
    rttAsArg1x,  // the type of the first argument
    rttAsArg2x,  // the type of the second argument
    rttPromotedInt,
    rttPromotedFloat,
    rttPromotedText,
    rttCursor,
};

// A CREATE statement, so that name resolution inside a routine stops at the routine.
class TqmSqlAbstractFunc : public TqmSqlCREATE
{
    QM_CLASS(TqmSqlAbstractFunc)

  public:
    // A root node with an empty parameter list.
    explicit TqmSqlAbstractFunc(TqmSqlNode* AParent);
    ~TqmSqlAbstractFunc() override;

    // The number of arguments a call must have.
    virtual int32_t GetArgCount() = 0;
    virtual int32_t ReturnSize() { return FReturnSize; }
    // The function only changes the letter case of its first argument, so an index on that column
    // can serve a comparison with the call.
    virtual bool CanOptimizeOn() { return false; }
    virtual bool IsDeterministic() = 0;
    // The result size of one call, from its argument expressions when the call is bound; aSize holds
    // the size the return-type kind gave.
    virtual void CalcReturnSize(std::span<TqmSqlSimpleExpression* const> Args, TqmSqlContext* Context,
                                int32_t& aSize);
    // The result for the evaluated arguments; Owner is the calling node.
    virtual Variant GetValue(IqmTypedVariantList& Args, TqmSqlNode* Owner, TqmSqlContext* Context) = 0;

    // What a field reference checks of a stored function; a built-in answers False.
    virtual bool IsStoredFunction() const { return false; }
    virtual bool ModifiesData() { return false; }
    virtual bool ReturnsTable() { return false; }
    // A stored function runs against the calling statement's database.
    virtual void SetRoutineDatabase(TqmSqlDatabaseProxy*) {}

    std::u16string FuncNameStr() const { return FFuncName.Get(); }
    void SetFuncNameStr(const std::u16string& aValue) { FFuncName.Set(aValue); }
    const std::u16string& DescriptionStr() const { return FDescriptionStr; }
    void SetDescriptionStr(const std::u16string& aValue) { FDescriptionStr = aValue; }
    int32_t ParmCount() const { return FParmList.Count(); }
    TqmSqlParmDef* GetParm(int32_t Index) const { return FParmList.Get(Index); }
    // Takes over the definition; a name already in the list (ignoring case) raises.
    void AddParm(std::unique_ptr<TqmSqlParmDef> aParm)
    {
        FParmList.Add(std::move(aParm), FFuncName.Location());
    }
    // The locale of the result; nil unless a RETURNS clause gave one.
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext*) { return fLocale; }
    // The declared RETURNS type.
    void SetReturnType(TqmFieldType DataType, int32_t DecimalPlaces, int32_t Size,
                       const std::u16string& CharacterSet, int32_t CodePage,
                       const std::u16string& CollationName, int32_t Locale);

    TqmFieldType FReturnType = qmtBoolean;
    TqmSqlReturnTypeType FReturnTypeType = rttExplicit;
    int32_t FReturnDecimals = 0;
    int32_t FReturnSize = 0;
    std::u16string FReturnCharacterSet;
    int32_t FReturnCodePage = 0;
    std::u16string FReturnCollationName;
    int32_t FReturnLocale = 0;
    TqmSqlTokenName FFuncName;
    std::u16string FDescriptionStr;

  protected:
    TqmSqlRoutineParameters FParmList;
    TqmLocaleDescriptor* fLocale = nullptr;
};

// The base of the built-in functions: an argument count, deterministic unless a function says
// otherwise. The node operations a tree node needs (copy, compare, text, streaming, binding, running)
// do not apply to a shared function object and raise "Method not implemented:".
class TqmSqlBuiltinFunc : public TqmSqlAbstractFunc
{
    QM_CLASS(TqmSqlBuiltinFunc)

  public:
    explicit TqmSqlBuiltinFunc(TqmSqlNode* AParent) : TqmSqlAbstractFunc(AParent) {}

    int32_t GetArgCount() override { return FArgCount; }
    bool IsDeterministic() override { return true; }
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    void Unbind() override {}

    void Assign(TqmSqlNode& Source) override;
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    TqmSqlNode* Clone(TqmSqlNode* AParent) override;
    bool Equals(TqmSqlNode* ANode) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool Simplify(TqmSqlContext* Context) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    int32_t FArgCount = 0;
};

} // namespace qm
