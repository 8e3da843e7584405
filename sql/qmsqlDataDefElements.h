#pragma once
// The parts of CREATE TABLE, ALTER TABLE and CREATE INDEX: a column definition (TqmSqlTableElement), a
// table constraint (TqmSqlTableConstraint: CHECK, PRIMARY KEY, UNIQUE or FOREIGN KEY), a LIKE source
// (TqmSqlCloneName) and an index column (TqmSqlIndexElement). Plain tree nodes: the parser fills them,
// the statements read them; they hold no engine state.
//
// Streamed forms:
//   column definition  node column; optional node check; optional node compare flags; int32 type, size,
//                      decimals, default kind; node default literal (only for a literal default); WString
//                      description; Boolean NOT NULL; int32 locale; LString collation; int32 code page;
//                      LString character set; Boolean primary, unique, foreign key; LString referenced
//                      table; optional node referenced column; int32 update action, delete action;
//                      LString primary, unique, check and foreign constraint names; for AUTOINC int32
//                      start and step
//   table constraint   (version 2) optional node check; LString name; column list; Boolean primary,
//                      unique; LString referenced table; referenced-column list; int32 delete action,
//                      update action. Version 1 ends after the referenced table.
//   LIKE source        LString schema name, table name; int32 index
//   index column       node column; Boolean descending, ignore case; optional node compare flags; int32
//                      locale, null behaviour
// Locale and code page are written resolved from their names.

#include "dictionary/qmsdTypes.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlDataDefBase.h"
#include "sql/qmsqlPSMParmDef.h"
#include "sql/qmsqlTableExpSelect.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmSqlCompareFlags;
class TqmSqlCondExp;
class TqmSqlLiteral;

// One column definition.
class TqmSqlTableElement : public TqmSqlNode
{
    QM_CLASS(TqmSqlTableElement)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TqmSqlTableElement() override;

    // The locale id; a collation name is resolved on first need ("Invalid collation name:%s" when
    // unknown) and kept.
    uint32_t Locale();
    // The code page; a character set name is resolved on first need ("Invalid character set:%s").
    int32_t Codepage();
    int32_t Units() const { return FSize; }
    // The default literal's value in the context; Null without a literal.
    Variant GetActualDefaultValue(TqmSqlContext* Context);

    // Copies every field; owned nodes are cloned, locale and code page taken resolved.
    void Assign(TqmSqlNode& Source) override;
    // Decimals and the default kind are not compared.
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    // This node, then the column, the default literal, the check and the compare flags.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    int32_t FCodepage = 0;
    TqmSqlTokenName FCharacterSet;
    TqmSqlColumn* FCol = nullptr;
    TqmFieldType FDataType = qmtBoolean;
    int32_t FSize = 0;
    bool FRequired = false;
    bool FForeignKey = false;
    bool FPrimaryKey = false;
    bool FUniqueKey = false;
    int32_t FDecimalPlaces = 0;
    TqmSqlDefaultType FDefaultType = dtNull;
    TqmSqlLiteral* FDefaultValue = nullptr;
    TqmSqlTokenName FDescription;
    TqmSqlTokenName FForeignKeyTable;
    uint32_t FLocale = 0;
    TqmSqlTokenName FCollationName;
    TqmSqlColumn* FForeignKeyColumn = nullptr;
    TqmSqlReferenceAction FUpdateAction = raCascade;
    TqmSqlReferenceAction FDeleteAction = raCascade;
    TqmSqlTokenName FConstraintNamePrimary;
    TqmSqlTokenName FConstraintNameUnique;
    TqmSqlTokenName FConstraintNameCheck;
    TqmSqlTokenName FForeignConstraintName;
    TqmSqlCondExp* FCheck = nullptr;
    int32_t FIncStart = 1;
    int32_t FIncStep = 1;
    TqmSqlCompareFlags* FCompareFlags = nullptr;
};

// One table constraint: CHECK when FCheck is set, else PRIMARY KEY, else UNIQUE, else FOREIGN KEY.
class TqmSqlTableConstraint : public TqmSqlNode
{
    QM_CLASS(TqmSqlTableConstraint)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TqmSqlTableConstraint() override;

    int32_t GetVersion() const override { return 2; }
    void AddColumn(TqmSqlColumn* ACol) { ColumnList.Add(ACol); }
    void AddForeignColumn(TqmSqlColumn* ACol) { ForeignColumnList.Add(ACol); }
    TqmSqlColumn* GetCol(int32_t Index) const { return ColumnList.Get(Index); }
    TqmSqlColumn* GetForeignCol(int32_t Index) const { return ForeignColumnList.Get(Index); }
    int32_t ColCount() const { return ColumnList.Count(); }
    int32_t ForeignColCount() const { return ForeignColumnList.Count(); }
    // Frees the check and both column lists and clears the referenced table.
    void Clear();

    void Assign(TqmSqlNode& Source) override;
    // The constraint name is not compared.
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    // This node, then the check.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlCondExp* FCheck = nullptr;
    TqmSqlTokenName FForeignKeyTable;
    bool FPrimaryKey = false;
    bool FUnique = false;
    TqmSqlChildList<TqmSqlColumn> ColumnList;
    TqmSqlChildList<TqmSqlColumn> ForeignColumnList;
    TqmSqlReferenceAction FUpdateAction = raCascade;
    TqmSqlReferenceAction FDeleteAction = raCascade;
    TqmSqlTokenName FName;
};

// One LIKE source of CREATE TABLE: its columns go in at FIndex, the number of column definitions
// written before it.
class TqmSqlCloneName : public TqmSqlNode
{
    QM_CLASS(TqmSqlCloneName)

  public:
    using TqmSqlNode::TqmSqlNode;

    void Assign(TqmSqlNode& Source) override;
    // Both names ignoring case, and the index.
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTokenName FTableName;
    TqmSqlTokenName FSchemaName;
    int32_t FIndex = 0;
};

// One column of CREATE INDEX.
class TqmSqlIndexElement : public TqmSqlNode
{
    QM_CLASS(TqmSqlIndexElement)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TqmSqlIndexElement() override;

    // The locale id; a collation name is resolved on first need ("Unknown collation:%s" when unknown,
    // leaving FLocaleInt as it was) and kept.
    int32_t Locale();

    void Assign(TqmSqlNode& Source) override;
    // The null behaviour is not compared.
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool FIgnoreCase = false;
    TqmSqlCompareFlags* FCompareFlags = nullptr;
    TqmNullBehaviour FNullBehaviour = nbTop;
    TqmSqlTokenName FCollationName;
    TqmSqlColumn* FCol = nullptr;
    bool FDescending = false;
    int32_t FLocaleInt = 0;
};

// " ON UPDATE " / " ON DELETE " texts of a reference action.
std::u16string SqlReferenceActionText(TqmSqlReferenceAction aAction);

} // namespace qm
