#pragma once
// CREATE VIEW and DROP VIEW, as the parser and the stream reader build them. A view keeps its query
// expression and the text of its definition as written (FSource, from CREATE through the token after
// the query).
//
// Streamed forms: CREATE VIEW LString view name, database name; optional node column list; node query
// expression; WString description (the source text is kept beside the stored node, not in it). DROP
// VIEW LString view name, database name; Boolean IF EXISTS.

#include "sql/qmsqlDataDefBase.h"

#include <string>

namespace qm
{

class TqmSqlNodeList;
class TqmSqlTableExp;

class TqmSqlCREATEVIEW : public TqmSqlPendingRun<TqmSqlCREATE>
{
    QM_CLASS(TqmSqlCREATEVIEW)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;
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

    TqmSqlNodeList* FColumnList = nullptr;
    std::u16string FSource;
    TqmSqlTableExp* FTableExp = nullptr;
    TqmSqlTokenName FViewName;
    TqmSqlTokenName FDatabaseName;
    TqmSqlTokenName FDescription;
};

class TqmSqlDROPVIEW : public TqmSqlPendingRun<TqmSqlDROP>
{
    QM_CLASS(TqmSqlDROPVIEW)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;

    bool IsDDLStatement() override { return true; }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool FCheckExists = false;
    TqmSqlTokenName FViewName;
    TqmSqlTokenName FDatabaseName;
};

// Registers the view statements for streaming; reference-counted, called from start-up.
void qmStartSqlViews();
void qmStopSqlViews();

} // namespace qm
