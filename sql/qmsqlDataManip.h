#pragma once
// INSERT, UPDATE and DELETE and the explicit transaction statements (START TRANSACTION, COMMIT,
// ROLLBACK) as the parser builds them. The nodes hold what the parser gives them; binding and running
// them is not here yet (qmsqlBasePendingNodes).

#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlBasePendingNodes.h"
#include "sql/qmsqlBaseTokens.h"

#include <string>

namespace qm
{

class TqmSqlCondExp;
class TqmSqlSimpleExpression;
class TqmSqlTableExp;
class TqmSqlTableRef;
class TqmSqlValueListList;

class TqmSqlINSERT : public TqmSqlPendingStatement<TqmSqlColumnListOwner>
{
    QM_CLASS(TqmSqlINSERT)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;
    ~TqmSqlINSERT() override;

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    TqmSqlTokenName FTableName;
    TqmSqlTokenName FDatabaseName;
    TqmSqlNodeList* FInsertColumnList = nullptr;
    bool FDefaultValues = false;
    TqmSqlTableExp* FTableExp = nullptr;
    TqmSqlValueListList* FValueListList = nullptr;
};

// One assignment of the SET list: column = value, = NULL (no value, not DEFAULT) or = DEFAULT.
class TqmSqlUpdateItem : public TqmSqlPendingNode<TqmSqlColumnDefiner>
{
    QM_CLASS(TqmSqlUpdateItem)

  public:
    using TqmSqlPendingNode::TqmSqlPendingNode;
    ~TqmSqlUpdateItem() override;

    void AddColumnDef(TqmSqlColumnListOwner&) override { Pending(u"AddColumnDef"); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    TqmSqlTokenName FColumnName;
    TqmSqlSimpleExpression* FSimplex = nullptr;
    bool FDefault = false;
};

class TqmSqlUpdateList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlUpdateList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;
};

class TqmSqlUPDATE : public TqmSqlPendingStatement<TqmSqlColumnListOwner>
{
    QM_CLASS(TqmSqlUPDATE)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;
    ~TqmSqlUPDATE() override;

    TqmSqlTableRef* TableRef() const { return FTableRef; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    TqmSqlTableRef* FTableRef = nullptr;
    TqmSqlCondExp* FCondExpWhere = nullptr;
    TqmSqlUpdateList* FUpdateList = nullptr;
};

class TqmSqlDELETE : public TqmSqlPendingStatement<TqmSqlColumnListOwner>
{
    QM_CLASS(TqmSqlDELETE)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;
    ~TqmSqlDELETE() override;

    TqmSqlTableRef* TableRef() const { return FTableRef; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    TqmSqlTableRef* FTableRef = nullptr;
    TqmSqlCondExp* FCondExpWhere = nullptr;
};

class TqmSqlBeginTransaction : public TqmSqlPendingStatement<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlBeginTransaction)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;

    int32_t ExplicitTransactionStep() override { return 1; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }

    bool fSnapshot = false;
};

class TqmSqlCommitTransaction : public TqmSqlPendingStatement<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlCommitTransaction)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;

    int32_t ExplicitTransactionStep() override { return -1; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
};

class TqmSqlRollbackTransaction : public TqmSqlPendingStatement<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlRollbackTransaction)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;

    int32_t ExplicitTransactionStep() override { return -1; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
};

} // namespace qm
