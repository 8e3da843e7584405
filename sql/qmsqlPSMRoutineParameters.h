#pragma once
// The parameter definitions of a stored routine, in declaration order, as the routine owns them: names
// are unique (ignoring case), and the list is copied, compared and streamed as a whole.
//
// Streamed form: int32 count, then per parameter LString name, int32 type, size, decimals, [int32 mode,]
// LString character set, collation, int32 locale, code page.

#include "sql/qmsqlPSMParmDef.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlNode;
class TqmSqlPSMReader;
class TqmSqlPSMWriter;

// The parameter definitions of a routine, in declaration order.
class TqmSqlRoutineParameters
{
  public:
    int32_t Count() const { return int32_t(fItems.size()); }
    TqmSqlParmDef* Get(int32_t aIndex) const;
    // A name already in the list (ignoring case) raises "Duplicate name in parameter list:"%s" %s" with
    // the routine name's place.
    void Add(std::unique_ptr<TqmSqlParmDef> aParm, const std::u16string& aRoutineLocation);
    void Clear() { fItems.clear(); }
    // The names separated by ", ".
    std::u16string Names() const;
    bool EqualTo(const TqmSqlRoutineParameters& aOther) const;
    void CloneFrom(const TqmSqlRoutineParameters& aSource, TqmSqlNode* aLiteralParent);
    // Each parameter as name, type, size, decimals, [mode,] character set, collation, locale, code page.
    void Save(TqmSqlPSMWriter& aStream, bool aWithMode) const;
    // Reads them back (default dtNull, mode IN without modes), each checked as Add checks it.
    void Load(TqmSqlPSMReader& aStream, bool aWithMode, const std::u16string& aRoutineLocation);

  private:
    std::vector<std::unique_ptr<TqmSqlParmDef>> fItems;
};

} // namespace qm
