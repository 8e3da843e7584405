#pragma once
// The definition of a routine parameter, DECLAREd local or function result variable: its name, type
// attributes, mode and default. An execution context takes such definitions for its local variables
// and gives each local its default. The stored-routine unit adds the cursor form and the node-like
// operations (clone, equality, text); this file holds what the execution context relies on.

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllMemoryManager.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmSqlLiteral;

enum TqmSqlDefaultType : uint8_t
{
    dtNull,
    dtLiteral,
    dtEmpty,
    dtDate,
    dtTime,
    dtDateTime,
    dtNewGuid,
    dtCurrentUser,
};

enum TqmSqlParmMode : uint8_t
{
    pmIn,
    pmOut,
    pmInOut,
};

class TqmSqlParmDef : public TqmObject
{
  public:
    // Takes over aDefaultValue.
    TqmSqlParmDef(const std::u16string& aName, TqmFieldType aDataType, int32_t aDecimals, int32_t aSize,
                  const std::u16string& aCharacterSet, int32_t aCodePage,
                  const std::u16string& aCollationName, int32_t aLocale, TqmSqlParmMode aMode,
                  TqmSqlDefaultType aDefaultType, TqmSqlLiteral* aDefaultValue);
    ~TqmSqlParmDef() override;

    TqmSqlDefaultType DefaultType() const { return FDefaultType; }
    TqmSqlLiteral* DefaultValue() const { return FDefaultValue; }

    std::u16string FNameStr;
    TqmFieldType FDataType;
    TqmSqlParmMode FMode;
    int32_t FSize;
    int32_t FDecimals;
    std::u16string FCharacterSet;
    int32_t FCodePage;
    std::u16string FCollationName;
    int32_t FLocale; // 0 = none
    TqmSqlDefaultType FDefaultType;
    TqmSqlLiteral* FDefaultValue; // owned
};

// The definitions an execution context creates itself for its internal locals; it frees them.
class TqmSqlParmDefInternal : public TqmSqlParmDef
{
  public:
    using TqmSqlParmDef::TqmSqlParmDef;
};

} // namespace qm
