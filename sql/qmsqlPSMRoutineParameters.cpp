/*
 * Keeps a routine's parameters as an owning list that other code addresses by position. Add guards
 * the uniqueness of names, and Load goes through it, so a streamed list meets the same check as a
 * declared one. Save and Load must agree field by field and on whether modes are present.
 */
#include "sql/qmsqlPSMRoutineParameters.h"

#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlDataDefBase.h"

namespace qm
{

namespace
{

// The smallest streamed parameter: its int32 name length and seven int32 fields.
constexpr int32_t cMinStreamedParameter = 32;

} // namespace

TqmSqlParmDef* TqmSqlRoutineParameters::Get(int32_t aIndex) const
{
    // The pointer handed out stays owned by the list and dies with Clear, CloneFrom or Load.
    if (aIndex < 0 || aIndex >= Count())
        throw EAssertionFailed(u"A routine parameter outside the parameter list was asked for");
    return fItems[size_t(aIndex)].get();
}

void TqmSqlRoutineParameters::Add(std::unique_ptr<TqmSqlParmDef> aParm,
                                  const std::u16string& aRoutineLocation)
{
    // The scan comes before the insertion, so a duplicate leaves the list as it was, and the
    // refused definition is freed with aParm.
    for (const auto& parm : fItems)
        if (SqlSameText(parm->FNameStr, aParm->FNameStr))
            throw EqmInternalSQLException(u"Duplicate name in parameter list:\"%s\" %s",
                                          {aParm->FNameStr, aRoutineLocation});
    fItems.push_back(std::move(aParm));
}

std::u16string TqmSqlRoutineParameters::Names() const
{
    std::u16string names;
    for (const auto& parm : fItems)
        names += (names.empty() ? u"" : u", ") + parm->FNameStr;
    return names;
}

// Parameters are compared pairwise by position, so the same definitions in another order are not
// equal.
bool TqmSqlRoutineParameters::EqualTo(const TqmSqlRoutineParameters& aOther) const
{
    if (aOther.Count() != Count()) return false;
    for (size_t i = 0; i < fItems.size(); ++i)
        if (!fItems[i]->Equals(*aOther.fItems[i])) return false;
    return true;
}

void TqmSqlRoutineParameters::CloneFrom(const TqmSqlRoutineParameters& aSource, TqmSqlNode* aLiteralParent)
{
    // The list is emptied before the source is read, so aSource must be a different list.
    Clear();
    for (const auto& parm : aSource.fItems)
        fItems.emplace_back(parm->Clone(aLiteralParent));
}

void TqmSqlRoutineParameters::Save(TqmSqlPSMWriter& aStream, bool aWithMode) const
{
    aStream.WriteInt(Count());
    for (const auto& parm : fItems)
    {
        aStream.WriteLString(parm->FNameStr);
        aStream.WriteInt(parm->FDataType);
        aStream.WriteInt(parm->FSize);
        aStream.WriteInt(parm->FDecimals);
        // Load must get the same aWithMode. Otherwise the fields shift: an OUT mode, written as 1,
        // would be read as the length of the character set name.
        if (aWithMode) aStream.WriteInt(parm->FMode);
        aStream.WriteLString(parm->FCharacterSet);
        aStream.WriteLString(parm->FCollationName);
        aStream.WriteInt(parm->FLocale);
        aStream.WriteInt(parm->FCodePage);
    }
}

void TqmSqlRoutineParameters::Load(TqmSqlPSMReader& aStream, bool aWithMode,
                                   const std::u16string& aRoutineLocation)
{
    Clear();
    // The minimum fits the form without modes: name length, type, size, decimals, two string
    // lengths, locale and code page are eight int32 values, 32 bytes. A mode adds 4 more.
    for (int32_t count = aStream.ReadCount(cMinStreamedParameter); count > 0; --count)
    {
        std::u16string name = aStream.ReadLString();
        auto type = ReadStreamedEnum(aStream, TqmFieldType(qmFieldTypeCount - 1), u"a field type");
        int32_t size = aStream.ReadInt();
        int32_t decimals = aStream.ReadInt();
        TqmSqlParmMode mode = aWithMode ? ReadStreamedEnum(aStream, pmInOut, u"a parameter mode") : pmIn;
        std::u16string characterSet = aStream.ReadLString();
        std::u16string collation = aStream.ReadLString();
        int32_t locale = aStream.ReadInt();
        int32_t codePage = aStream.ReadInt();
        // The constructor takes decimals before size while the stream holds size first. Both are
        // int32, so a swap would compile unnoticed.
        Add(std::unique_ptr<TqmSqlParmDef>(qmNew<TqmSqlParmDef>(name, type, decimals, size, characterSet,
                                                                codePage, collation, locale, mode, dtNull,
                                                                nullptr)),
            aRoutineLocation);
    }
}

} // namespace qm
