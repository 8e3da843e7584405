/*
 * Decides whether a name may be used for a table, table path, alias or other object, and
 * recognises temporary-table names by their brackets or leading hash signs. The checks hand the
 * characters of a name to qmCheckIdentifier with the error code that fits the kind of name. A path
 * is cut at its first colon: the root goes through the table check, the rest through a check that
 * calls itself for the next segment. Nothing is stored between calls.
 */
#include "server/qmsdServerEngineNames.h"

#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllException.h"
#include "foundation/qmllUtils.h"
#include "server/qmsdServerEngineTypes.h"

namespace qm
{

namespace
{

bool IsBracketed(std::u16string_view aName)
{
    // At least one character must stand between the brackets, so "<>" is not bracketed and
    // stripping never leaves an empty name.
    return aName.size() > 2 && aName.front() == u'<' && aName.back() == u'>';
}

// True when aName begins with exactly aCount '#' characters and is longer than aMinLength.
bool HasHashPrefix(std::u16string_view aName, size_t aCount, size_t aMinLength)
{
    // A name of exactly aMinLength characters passes: "##a" has 3 and satisfies count 2, minimum
    // 3. The second test keeps aName[aCount] in range.
    if (aName.size() < aMinLength || aName.size() <= aCount) return false;
    for (size_t i = 0; i < aCount; ++i)
        if (aName[i] != u'#') return false;
    return aName[aCount] != u'#';
}

// The head before the first ':' and whether there was one.
bool SplitAtColon(std::u16string_view aName, std::u16string_view& aHead, std::u16string_view& aRest)
{
    const size_t colon = aName.find(u':');
    if (colon == std::u16string_view::npos)
    {
        aHead = aName;
        aRest = {};
        return false;
    }
    aHead = aName.substr(0, colon);
    aRest = aName.substr(colon + 1);
    return true;
}

} // namespace

uint32_t qmCheckTableName(std::u16string_view aName, bool aNotFoundIfEmpty, bool aAllowReserved)
{
    // Tested before the brackets come off, so "<a:b>" is refused too.
    if (aName.find(u':') != std::u16string_view::npos)
        return EqmBaseException::qmSetMessage(qmInvalidTableNameErrorCode,
                                              qmOrgPlaceholder() +
                                                  u" Child name separators \":\" are not allowed.");
    std::u16string_view name = IsBracketed(aName) ? aName.substr(1, aName.size() - 2) : aName;
    uint32_t result = qmCheckIdentifier(name, qmInvalidTableNameErrorCode, false, aAllowReserved);
    if (result != 0 && aName.empty() && aNotFoundIfEmpty) return qmTableDoesNotExistErrorCode;
    return result;
}

uint32_t qmCheckChildTablePath(std::u16string_view aPath)
{
    std::u16string_view head, rest;
    const bool more = SplitAtColon(aPath, head, rest);
    if (head != u"." && head != u"..")
        if (uint32_t result = qmCheckIdentifier(head, qmInvalidTableNameErrorCode, false, true))
            return result;
    // A trailing colon still counts as a further segment: "a:" checks "a" and then an empty
    // segment.
    return more ? qmCheckChildTablePath(rest) : 0;
}

uint32_t qmCheckTablePath(std::u16string_view aName, bool aNotFoundIfEmpty, bool aAllowReserved)
{
    if (aName.empty() && aNotFoundIfEmpty) return qmTableDoesNotExistErrorCode;
    std::u16string_view root, rest;
    const bool more = SplitAtColon(aName, root, rest);
    // The whole name being empty was dealt with above; an empty root, as in ":x", is left to the
    // identifier check, hence the false.
    if (uint32_t result = qmCheckTableName(root, false, aAllowReserved)) return result;
    return more ? qmCheckChildTablePath(rest) : 0;
}

uint32_t qmCheckAliasName(std::u16string_view aName, bool aUnknownIfEmpty)
{
    if (aName.empty() && aUnknownIfEmpty) return qmUnknownDatabaseErrorCode;
    return qmCheckIdentifier(aName, qmInvalidAliasNameErrorCode, false, true);
}

uint32_t qmCheckObjectName(std::u16string_view aName, bool aNotFoundIfEmpty)
{
    if (aName.empty() && aNotFoundIfEmpty) return qmObjectNotFoundErrorCode;
    return qmCheckIdentifier(aName, qmInvalidNameErrorCode, false, true);
}

bool qmIsGlobalTempTableName(std::u16string_view aName)
{
    return IsBracketed(aName) || HasHashPrefix(aName, 3, 4);
}

bool qmIsDatabaseTempTableName(std::u16string_view aName)
{
    return HasHashPrefix(aName, 2, 3);
}

bool qmIsTempTableName(std::u16string_view aName)
{
    return HasHashPrefix(aName, 1, 2);
}

} // namespace qm
