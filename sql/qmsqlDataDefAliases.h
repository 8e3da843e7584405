#pragma once
// The statements on database aliases and statement defaults: CREATE ALIAS, ALTER ALIAS, DROP ALIAS,
// USE and ALTER SYSTEMPASSWORD, as the parser and the stream reader build them. Only CREATE ALIAS is a
// schema statement (TqmSqlCREATE); the others are plain statements, allowed in ATOMIC blocks.
//
// Streamed forms: CREATE ALIAS LString name, path, Boolean ENFORCE (the in-memory flag is not kept);
// DROP ALIAS LString name (not IF EXISTS); ALTER ALIAS LString name, new name, path, Boolean ENFORCE;
// USE LString alias name; ALTER SYSTEMPASSWORD nothing.

#include "sql/qmsqlDataDefBase.h"

#include <string>

namespace qm
{

class TqmSqlCREATEALIAS : public TqmSqlCREATE
{
    QM_CLASS(TqmSqlCREATEALIAS)

  public:
    using TqmSqlCREATE::TqmSqlCREATE;

    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    bool IsDDLStatement() override { return true; }

    // The in-memory flag is copied and compared too, so a copy creates the same kind of database.
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback&, void*, bool) override {}
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTokenName FAliasName;
    // Empty for MEMORY.
    TqmSqlTokenName FAliasPath;
    bool FEnforce = false;
    bool FInMemory = false;
};

class TqmSqlDROPALIAS : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlDROPALIAS)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    bool IsDDLStatement() override { return true; }

    // IF EXISTS is copied and compared too, so a copy fails on an unknown alias only as its source does.
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback&, void*, bool) override {}
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool fCheckExists = false;
    TqmSqlTokenName FAliasName;
};

class TqmSqlALTERALIAS : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlALTERALIAS)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    bool IsDDLStatement() override { return true; }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback&, void*, bool) override {}
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTokenName FAliasName;
    TqmSqlTokenName FAliasNewName;
    TqmSqlTokenName FAliasPath;
    bool FEnforce = false;
};

// USE alias, or USE DEFAULT_ALIAS (no alias).
class TqmSqlUseAlias : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlUseAlias)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    // Both set the default database, so the statements bound after it already see it.
    void Bind(bool, TqmSqlContext*) override;
    uint32_t Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    std::u16string AliasNameStr() const { return FAlias.Get(); }

    void Assign(TqmSqlNode& Source) override;
    // Never equal to another node.
    bool Equals(TqmSqlNode*) override { return false; }
    std::u16string ToString() override { return u""; }
    void Traverse(const TqmSqlCallback&, void*, bool) override {}
    void LoadFromStream(TqmSqlPSMReader& Stream) override { FAlias.Set(Stream.ReadLString()); }
    void SaveToStream(TqmSqlPSMWriter& Stream) override { Stream.WriteLString(FAlias.Get()); }

    TqmSqlTokenName FAlias;
};

// ALTER SYSTEMPASSWORD TO 'password' [ENCRYPTION [ENGINE] 'engine'].
class TqmSqlAlterSystemPassword : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlAlterSystemPassword)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    // Without a password nothing changes; otherwise the routine catalogue is keyed with it.
    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    // Copies nothing, equals nothing, prints and streams nothing.
    void Assign(TqmSqlNode& Source) override { AssignSource<TqmSqlAlterSystemPassword>(Source); }
    bool Equals(TqmSqlNode*) override { return false; }
    std::u16string ToString() override { return u""; }
    void Traverse(const TqmSqlCallback&, void*, bool) override {}
    void LoadFromStream(TqmSqlPSMReader&) override {}
    void SaveToStream(TqmSqlPSMWriter&) override {}

    PTokenRecord FSystemPassword = nullptr;
    PTokenRecord FEncryptionEngine = nullptr;
};

} // namespace qm
