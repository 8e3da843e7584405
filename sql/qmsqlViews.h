#pragma once
// CREATE VIEW and DROP VIEW, as the parser and the stream reader build them. A view keeps its query
// expression and the text of its definition as written (FSource, from CREATE through the token after
// the query). A view holds no data: every use reads its stored node back and evaluates the query
// afresh (OpenStoredViewTable).
//
// Streamed forms: CREATE VIEW LString view name, database name; optional node column list; node query
// expression; WString description (the source text is kept beside the stored node, not in it). DROP
// VIEW LString view name, database name; Boolean IF EXISTS.

#include "sql/qmsqlDataDefBase.h"

#include <string>

namespace qm
{

class TqmSqlContext;
class TqmSqlDatabaseProxy;
class TqmSqlNodeList;
class TqmSqlTableExp;
class TqmSqlTableProxy;

class TqmSqlCREATEVIEW : public TqmSqlCREATE
{
    QM_CLASS(TqmSqlCREATEVIEW)

  public:
    using TqmSqlCREATE::TqmSqlCREATE;
    ~TqmSqlCREATEVIEW() override;

    bool IsDDLStatement() override { return true; }
    std::u16string ViewNameLocation() const { return FViewName.Location(); }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // "VIEW " + name + [column list] + " AS " + the query's text.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    // Also on every statement inside the query.
    void SetDatabase(TqmSqlDatabaseProxy* aDatabase) override;
    void Bind(bool, TqmSqlContext*) override {}
    // Checks the definition and stores it in the catalogue.
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    TqmSqlNodeList* FColumnList = nullptr;
    std::u16string FSource;
    TqmSqlTableExp* FTableExp = nullptr;
    TqmSqlTokenName FViewName;
    TqmSqlTokenName FDatabaseName;
    TqmSqlTokenName FDescription;
};

class TqmSqlDROPVIEW : public TqmSqlDROP
{
    QM_CLASS(TqmSqlDROPVIEW)

  public:
    using TqmSqlDROP::TqmSqlDROP;

    bool IsDDLStatement() override { return true; }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Bind(bool, TqmSqlContext*) override {}
    // Removes the view unless a routine, trigger, view or table refers to it.
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    bool FCheckExists = false;
    TqmSqlTokenName FViewName;
    TqmSqlTokenName FDatabaseName;
};

// The rows of the stored view ViewName of aDatabase for a FROM item, in a table proxy owned by aOwnerRef
// (the view's column list gives the names); nil when the database has no view of that name. Owner is
// the statement on whose behalf the view is read (its log gets the view's text), or nil.
TqmSqlTableProxy* OpenStoredViewTable(TqmObject* aOwnerRef, TqmSqlNode* Owner, TqmSqlContext* Context,
                                      const std::u16string& ViewName, TqmSqlDatabaseProxy* aDatabase);

// Registers the view statements for streaming; reference-counted, called from start-up.
void qmStartSqlViews();
void qmStopSqlViews();

} // namespace qm
