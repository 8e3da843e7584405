#pragma once
// The class tree of the schema statements: CREATE, DROP and ALTER derive from the DDL root node. A
// CREATE statement stops context searches, so names inside a routine, trigger or view body resolve
// within it and never in the script around it.
//
// The schema and routine statements hold what the parser and the stream reader give them and offer the
// node operations (copy, compare, text, streamed form).

#include "sql/qmsqlBase.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlBaseStreaming.h"

#include <cstdint>
#include <string>

namespace qm
{

enum TqmSqlReferenceAction : uint8_t
{
    raCascade,
    raRestrict,
    raSetNull,
    raSetDefault,
};

class TqmSqlDDLRootNode : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlDDLRootNode)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    // A schema statement inside an ATOMIC block raises "DDL statements not allowed in ATOMIC blocks".
    virtual void CheckDDLAllowed();

  protected:
    // The database a schema statement names, else the one USE made the default.
    std::u16string SchemaDatabaseName(const TqmSqlTokenName& aName) const;
};

// Raises "<aKeywords> not supported in no processing mode" while the thread runs without processing.
void CheckSqlProcessingAllowed(const char16_t* aKeywords);

class TqmSqlCREATE : public TqmSqlDDLRootNode
{
    QM_CLASS(TqmSqlCREATE)

  public:
    using TqmSqlDDLRootNode::TqmSqlDDLRootNode;

    bool IsContextRoot() const override { return true; }

  protected:
    // IsCreate and IsAlter of a copied statement.
    void AssignCreateFlags(const TqmSqlRootNode& aSource)
    {
        IsCreate = aSource.IsCreate;
        IsAlter = aSource.IsAlter;
    }
};

class TqmSqlDROP : public TqmSqlDDLRootNode
{
    QM_CLASS(TqmSqlDROP)

  public:
    using TqmSqlDDLRootNode::TqmSqlDDLRootNode;
};

class TqmSqlALTER : public TqmSqlDDLRootNode
{
    QM_CLASS(TqmSqlALTER)

  public:
    using TqmSqlDDLRootNode::TqmSqlDDLRootNode;
};

// An enumeration value streamed as an int32 (or a byte); a value outside 0..aLast is a damaged stream.
template <class E> E ReadStreamedEnum(TqmSqlPSMReader& aStream, E aLast, const char16_t* aWhat)
{
    int32_t value = aStream.ReadInt();
    if (value < 0 || value > int32_t(aLast))
        aStream.RaiseDamaged(std::u16string(aWhat) + u" of " + IntToStr(value));
    return E(value);
}

} // namespace qm
