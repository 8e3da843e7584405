#pragma once
// Stand-ins for a database's stored routines: a catalogue that keeps the streamed node trees in memory
// and counts the streams it hands out and gets back, and two routine nodes registered under the class
// names the catalogue requires of a procedure and a function. The function adds "!" to the text of its
// first argument; its parameter types, result type and characteristics are set by the test.

#include "SqlNodeTestSupport.h"

#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlPSMFunctionBase.h"
#include "sql/qmsqlProxiesPSMDictionary.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::sqltest
{

class FakeCatalogue : public TqmSqlPSMDictionary
{
  public:
    explicit FakeCatalogue(TqmSqlDatabaseProxy* aDatabase) : TqmSqlPSMDictionary(aDatabase) {}

    bool ProcedureExists(const std::u16string& aName) override;
    bool FunctionExists(const std::u16string& aName) override;
    std::unique_ptr<TStream> ProcedureLoadBegin(const std::u16string& aName) override;
    std::unique_ptr<TStream> FunctionLoadBegin(const std::u16string& aName) override;
    std::unique_ptr<TStream> ProcedureAddBegin(const std::u16string& aName, bool aCanOverwrite) override;
    std::unique_ptr<TStream> FunctionAddBegin(const std::u16string& aName, bool aCanOverwrite) override;
    std::unique_ptr<TStream> TriggerAddBegin(const std::u16string& aName, bool aCanOverwrite) override;
    void ProcedureAddEnd(const std::u16string& aName, const std::u16string& aDescription,
                         const std::u16string& aSource, std::unique_ptr<TStream> aStream,
                         bool aCanOverwrite) override;
    void FunctionAddEnd(const std::u16string& aName, const std::u16string& aDescription,
                        const std::u16string& aSource, std::unique_ptr<TStream> aStream,
                        bool aCanOverwrite) override;
    void TriggerAddEnd(const std::u16string& aName, const std::u16string& aTargetTableName,
                       const std::u16string& aDescription, const std::u16string& aSource,
                       std::unique_ptr<TStream> aStream, bool aCanOverwrite) override;
    void ProcedureDrop(const std::u16string& aName) override;
    void FunctionDrop(const std::u16string& aName) override;
    void TriggerDrop(const std::u16string& aName) override;

    // Streams a node into the procedures or functions as a stored routine of that name.
    void Put(bool aProcedure, const std::u16string& aName, TqmSqlNode& aNode);

    // Names match without regard to letter case.
    std::map<std::u16string, std::vector<uint8_t>, TqmSqlFunctionNameLess> Procedures, Functions, Triggers;
    int32_t StreamsOpen = 0;

  private:
    std::unique_ptr<TStream> Reader(const std::vector<uint8_t>& aBytes);
    std::unique_ptr<TStream> Writer();
    std::vector<uint8_t> Take(TStream& aStream);
};

// Registered under the name "TqmSqlCREATEFUNC".
class TestStoredFunction : public TqmSqlAbstractFunc
{
    QM_CLASS(TestStoredFunction)

  public:
    using TqmSqlAbstractFunc::TqmSqlAbstractFunc;

    void AddParameter(TqmFieldType aType);

    int32_t GetArgCount() override { return ParmCount(); }
    bool IsDeterministic() override { return Deterministic; }
    bool IsStoredFunction() const override { return true; }
    bool ModifiesData() override { return Modifies; }
    bool ReturnsTable() override { return Table; }
    void SetRoutineDatabase(TqmSqlDatabaseProxy* aDatabase) override { RoutineDatabase = aDatabase; }
    Variant GetValue(IqmTypedVariantList& Args, TqmSqlNode* Owner, TqmSqlContext* Context) override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override { return ANode == this; }
    std::u16string ToString() override { return u" FUNCTION " + FuncNameStr(); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    // Parameter types, result type, the three flags.
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    bool Deterministic = true;
    bool Modifies = false;
    bool Table = false;
    TqmSqlDatabaseProxy* RoutineDatabase = nullptr;
};

// Registered under the name "TqmSqlCREATEPROC".
class TestStoredProcedure : public QuietNode<QuietStatement<TqmSqlRootNode>>
{
    QM_CLASS(TestStoredProcedure)

  public:
    using QuietNode::QuietNode;
    std::u16string ToString() override { return u" PROCEDURE"; }
};

// Registers the stand-in routine classes while alive.
class TRoutineClasses
{
  public:
    TRoutineClasses();
    ~TRoutineClasses();
};

} // namespace qm::sqltest
