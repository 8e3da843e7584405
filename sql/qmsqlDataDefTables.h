#pragma once
// CREATE TABLE (column definitions, table constraints and LIKE sources, or AS SELECT), DROP TABLE and
// ALTER TABLE, as the parser and the stream reader build them. Database names are kept as written; an
// empty one means the statement's database.
//
// Streamed forms:
//   CREATE TABLE  LString table name; int32 block size, grow size, initial size; WString description;
//                 LString storage engine, encryption engine, encryption key, default character set; int32
//                 default code page; LString default collation; int32 default locale; optional node
//                 sub-query; optional node sub-query column list; Boolean WITH NO DATA; the column
//                 definitions, the table constraints and the LIKE sources, each as int32 count and
//                 nodes. The database name and the default comparison flags are not streamed.
//   DROP TABLE    LString table name; Boolean IF EXISTS
//   ALTER TABLE   (version 2) int32 alteration; Boolean IF EXISTS; optional node column; int32 default
//                 kind; optional node default literal; Boolean drop default, add NOT NULL, drop NOT NULL;
//                 optional node column definition; LString table name, database name; WString table
//                 description, column description; optional node constraint; LString constraint to drop,
//                 constraint name; int32 access qualifier; Boolean change type, change name; LString new
//                 name; with change type int32 type, decimals, size, LString character set, int32 code
//                 page, LString collation, int32 locale, node compare flags. Version 1 ends after the
//                 constraint name.

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlDataDefElements.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlFieldDefList;
class TqmSqlNodeList;
class TqmSqlSELECT;
class TqmSqlTableProxy;

class TqmSqlCREATETABLE : public TqmSqlCREATE
{
    QM_CLASS(TqmSqlCREATETABLE)

  public:
    explicit TqmSqlCREATETABLE(TqmSqlNode* AParent);
    ~TqmSqlCREATETABLE() override;

    bool IsDDLStatement() override { return true; }
    // Binds the sub-query of AS SELECT; only an ambiguity is raised here, other errors show when it runs.
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override;

    TqmSqlTableElement* AddElement(TqmSqlTableElement* Element) { return ElementList.Add(Element); }
    TqmSqlTableConstraint* AddConstraint(TqmSqlTableConstraint* AConstraint)
    {
        return Constraints.Add(AConstraint);
    }
    // A LIKE source placed after the column definitions so far.
    void AddCloneName(PTokenRecord CloneSchemaName, PTokenRecord CloneTableName);
    void AddCloneName(TqmSqlCloneName* aCloneNameObj) { CloneNames.Add(aCloneNameObj); }
    // The first column definition named Column (ignoring case), -1 when none.
    int32_t ColumnIndex(const std::u16string& Column) const;
    TqmSqlTableElement* GetElement(int32_t Index) const { return ElementList.Get(Index); }
    TqmSqlTableConstraint* GetConstraint(int32_t Index) const { return Constraints.Get(Index); }
    int32_t ElementCount() const { return ElementList.Count(); }
    int32_t ConstraintCount() const { return Constraints.Count(); }
    // " at line %d, pos %d" of the table name, empty without its token.
    std::u16string TableNameLocation() const { return FTableName.Location(); }
    // The default locale; a collation name is resolved on first need ("Invalid collation name:%s",
    // with the name's place when it came from the text) and kept.
    uint32_t DefaultLocale();
    // The default code page; a character set name is resolved on first need ("Invalid character
    // set:%s").
    int32_t DefaultCodepage();
    // Frees the column definitions, constraints, LIKE sources, sub-query, column list and default
    // comparison flags.
    void Clear();
    // The LIKE sources' columns inserted into aFields at their places; the sources stay open in
    // aSources until the table is made.
    using TCloneSources = std::vector<std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)>>;
    void InsertCloneColumns(TqmSqlFieldDefList& aFields, TCloneSources& aSources);

    void Assign(TqmSqlNode& Source) override;
    // The database name is not compared.
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    // This node, then the sub-query.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    uint32_t FDefaultLocale = 0;
    int32_t FDefaultCodepage = 0;
    TqmSqlTokenName FDefaultCollationName;
    TqmSqlTokenName FDefaultCharacterSet;
    TqmSqlCompareFlags* FDefaultCompareFlags = nullptr;
    TqmSqlTokenName FTableName;
    TqmSqlTokenName FDatabaseName;
    int32_t FBlockSize = 4;
    bool FEmptySubQuery = false;
    int32_t FInitialSize = 4;
    int32_t FGrowSize = 1;
    TqmSqlTokenName FTableDescription;
    TqmSqlChildList<TqmSqlTableElement> ElementList;
    TqmSqlChildList<TqmSqlTableConstraint> Constraints;
    TqmSqlChildList<TqmSqlCloneName> CloneNames;
    TqmSqlTokenName FEncryptionEngine;
    TqmSqlTokenName FEncryptionKey;
    TqmSqlTokenName FStorageEngine;
    TqmSqlNodeList* FSubQueryColumnList = nullptr;
    TqmSqlSELECT* FSubQuery = nullptr;
    bool Bound = false;
};

class TqmSqlDROPTABLE : public TqmSqlDROP
{
    QM_CLASS(TqmSqlDROPTABLE)

  public:
    using TqmSqlDROP::TqmSqlDROP;

    bool IsDDLStatement() override { return true; }
    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}
    bool NeedsUnbinding() override { return true; }
    std::u16string LocationStr() const { return FTableName.Location(); }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool FCheckExists = false;
    TqmSqlTokenName FTableName;
    TqmSqlTokenName FDatabaseName;
};

enum TqmSqlAlteration : uint8_t
{
    saAdd,
    saAlter,
    saDrop,
    saAddConstraint,
    saDropConstraint,
    saSetColumnDescription,
    saSetTableDescription,
    saRenameTable,
};

// How a rename or a type change treats stored objects and keys that refer to the table or column.
enum TqmSqlAccessQualifier : uint8_t
{
    aqNopref,
    aqIgnore,
    aqRestrict,
};

class TqmSqlALTERTABLE : public TqmSqlALTER
{
    QM_CLASS(TqmSqlALTERTABLE)

  public:
    using TqmSqlALTER::TqmSqlALTER;
    ~TqmSqlALTERTABLE() override;

    int32_t GetVersion() const override { return 2; }
    bool IsDDLStatement() override { return true; }
    bool NeedsUnbinding() override { return true; }
    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}
    // The new locale and code page of a type change: a name is resolved on first need, -1 when unknown.
    int32_t NewLocale();
    int32_t NewCodePage();
    // Frees the column, the default literal, the column definition and the constraint, and clears the
    // constraint to drop.
    void Clear();

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    // This node, then the column, the default literal, the column definition and the constraint.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool FAddRequired = false;
    bool FDropRequired = false;
    TqmSqlAlteration FAlteration = saAdd;
    bool FCheckExists = false;
    TqmSqlColumn* FCol = nullptr;
    TqmSqlTokenName FColumnDescription;
    TqmSqlTableConstraint* FConstraintToAdd = nullptr;
    TqmSqlTokenName FConstraintToDrop;
    TqmSqlDefaultType FDefaultType = dtNull;
    TqmSqlLiteral* FDefaultValue = nullptr;
    bool FDropDefault = false;
    TqmSqlTableElement* FElementToAdd = nullptr;
    TqmSqlTokenName FTableDescription;
    TqmSqlTokenName FTableName;
    TqmSqlTokenName FDatabaseName;
    TqmSqlTokenName FConstraintName;
    bool FChangeType = false;
    bool FChangeName = false;
    int32_t FCodepage = 0;
    TqmSqlTokenName FCollationName;
    TqmSqlTokenName FCharacterSet;
    int32_t FLocale = 0;
    TqmFieldType FDataType = qmtBoolean;
    int32_t FDecimalPlaces = 0;
    int32_t FSize = 0;
    TqmSqlCompareFlags* FCompareFlags = nullptr;
    TqmSqlTokenName FNewName;
    TqmSqlAccessQualifier AccessQualifier = aqNopref;
    bool BestFit = false;
};

} // namespace qm
