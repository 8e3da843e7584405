#pragma once
// Named-column nodes (TqmSqlColumn, TqmSqlBaseColumn, TqmSqlInsertItem), the column definer, the
// statement base that owns a list of output or target columns, and that list itself (TqmColumnList of
// TqmColumn: plain objects, not nodes). Names follow the token-or-string rule of TqmSqlTokenName.
//
// Streamed forms: TqmSqlColumn and TqmSqlInsertItem the name as a length-prefixed ANSI string;
// TqmSqlBaseColumn the table name, then the column name, each a length-prefixed ANSI string.

#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseStreaming.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlColumnListOwner;
class TqmSqlFieldRef;

// What a node named by one column name does with it: keeps it, copies it, compares it (ignoring
// case), reports itself to a traversal and streams it. TBase is the node class the name is added to.
template <class TBase> class TqmSqlColumnNameNode : public TBase
{
  public:
    using TBase::TBase;

    PTokenRecord ColumnName() const { return FColumnName.Token(); }
    void SetColumnName(PTokenRecord aToken) { FColumnName.SetToken(aToken); }
    std::u16string ColumnNameStr() const { return FColumnName.Get(); }
    void SetColumnNameStr(const std::u16string& aValue) { FColumnName.Set(aValue); }

    void Assign(TqmSqlNode& Source) override
    {
        SetColumnNameStr(this->template AssignSource<TqmSqlColumnNameNode>(Source).ColumnNameStr());
    }
    bool Equals(TqmSqlNode* ANode) override
    {
        auto* other = dynamic_cast<TqmSqlColumnNameNode*>(ANode);
        return other && SqlSameText(ColumnNameStr(), other->ColumnNameStr());
    }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override { SetColumnNameStr(Stream.ReadLString()); }
    void SaveToStream(TqmSqlPSMWriter& Stream) override { Stream.WriteLString(ColumnNameStr()); }

  private:
    TqmSqlTokenName FColumnName;
};

// A column name node (alias of a selection, column of a view or table definition).
class TqmSqlColumn : public TqmSqlColumnNameNode<TqmSqlNode>
{
    QM_CLASS(TqmSqlColumn)

  public:
    using TqmSqlColumnNameNode::TqmSqlColumnNameNode;

    // A blank and the name, in double quotes when it holds a blank or is a reserved word.
    std::u16string ToString() override;
};

// Base of the GROUP BY and ORDER BY column nodes: a column name with an optional table qualifier.
class TqmSqlBaseColumn : public TqmSqlNode
{
    QM_CLASS(TqmSqlBaseColumn)

  public:
    using TqmSqlNode::TqmSqlNode;

    PTokenRecord FieldName() const { return FFieldName.Token(); }
    void SetFieldName(PTokenRecord aToken) { FFieldName.SetToken(aToken); }
    std::u16string FieldNameStr() const { return FFieldName.Get(); }
    void SetFieldNameStr(const std::u16string& aValue) { FFieldName.Set(aValue); }
    PTokenRecord TableName() const { return FTableName.Token(); }
    void SetTableName(PTokenRecord aToken) { FTableName.SetToken(aToken); }
    std::u16string TableNameStr() const { return FTableName.Get(); }
    void SetTableNameStr(const std::u16string& aValue) { FTableName.Set(aValue); }
    // The location of the column-name token, empty without token.
    std::u16string FieldNameLoc() const { return FFieldName.Location(); }

    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

  protected:
    TqmSqlTokenName FFieldName;
    TqmSqlTokenName FTableName;
};

// A node that adds one column to a column-list owner.
class TqmSqlColumnDefiner : public TqmSqlNode
{
    QM_CLASS(TqmSqlColumnDefiner)

  public:
    using TqmSqlNode::TqmSqlNode;

    virtual void AddColumnDef(TqmSqlColumnListOwner& Target) = 0;
};

// One name of a column-name list (INSERT's column list, the column lists of CREATE TABLE ... AS
// SELECT and CREATE VIEW).
class TqmSqlInsertItem : public TqmSqlColumnNameNode<TqmSqlColumnDefiner>
{
    QM_CLASS(TqmSqlInsertItem)

  public:
    using TqmSqlColumnNameNode::TqmSqlColumnNameNode;

    // Appends a column with this item's name and no info object to Target's column list.
    void AddColumnDef(TqmSqlColumnListOwner& Target) override;
    // The bare name.
    std::u16string ToString() override { return ColumnNameStr(); }
};

// One column of a column list: a name (or its token) and the expression or definition behind it.
class TqmColumn : public TqmObject
{
  public:
    TqmColumn(PTokenRecord aToken, TqmObject* aInfo) : FToken(aToken), FInfo(aInfo) {}
    TqmColumn(const std::u16string& aName, TqmObject* aInfo, bool aHidden)
        : FName(aName), FInfo(aInfo), FHidden(aHidden)
    {
    }

    // The name when set, else the token's text without quotes, else empty.
    std::u16string Name() const { return FName.empty() ? TokenRecordUnquoted(FToken) : FName; }
    void SetName(const std::u16string& aName) { FName = aName; }
    // Not owned, except for hidden columns.
    TqmObject* Info() const { return FInfo; }
    void SetInfo(TqmObject* aInfo) { FInfo = aInfo; }
    PTokenRecord Token() const { return FToken; }
    bool Hidden() const { return FHidden; }
    std::u16string Location() const { return TokenRecordLocation(FToken); }
    bool HasLocation() const { return FToken != nullptr; }
    // The field reference behind the column: the one of the leading column factor when the info is a
    // value expression that begins with one; else nil.
    TqmSqlFieldRef* FieldRef() const;

  private:
    std::u16string FName;
    PTokenRecord FToken = nullptr;
    TqmObject* FInfo = nullptr;
    bool FHidden = false;
};

class TqmColumnList : public TqmObject
{
  public:
    TqmColumnList() = default;
    ~TqmColumnList() override { Clear(); }

    void AddColumn(PTokenRecord aToken, TqmObject* aInfo);
    void AddColumn(const std::u16string& aName, TqmObject* aInfo);
    // Always hidden, whatever aHidden says: the SELECT adds the ORDER BY expressions that are not
    // among its output columns this way, and the list owns their info objects.
    void AddColumn(const std::u16string& aName, TqmObject* aInfo, bool aHidden);
    // The first column whose Name equals Search ignoring case, -1 when none.
    int32_t IndexOf(std::u16string_view Search) const;
    bool Exists(std::u16string_view Search) const { return IndexOf(Search) != -1; }
    TqmColumn* GetColumn(int32_t Index) const { return FList.at(size_t(Index)); }
    int32_t Count() const { return int32_t(FList.size()); }
    // Frees every column, and for a hidden column its info object too.
    void Clear();

  private:
    std::vector<TqmColumn*> FList;
};

// Base of SELECT, INSERT, UPDATE and DELETE: the target or result table and the column list.
class TqmSqlColumnListOwner : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlColumnListOwner)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    TqmColumnList& Columns() { return FColumnList; }
    // True for a SELECT (TqmSqlSELECT), the node OwnerSelect looks for.
    virtual bool IsSelect() const { return false; }

    TqmSqlTableProxy* FT = nullptr;

  private:
    TqmColumnList FColumnList;
};

} // namespace qm
