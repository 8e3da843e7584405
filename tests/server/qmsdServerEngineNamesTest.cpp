/*
 * Checks the functions that judge table, alias and object names, and those that sort temporary
 * table names by their prefix. The checkers answer 0 for a good name and an error code otherwise.
 * Case tables send each name through two or three functions, so one row shows where they differ.
 */
#include "server/ServerTestSupport.h"

#include "server/qmsdServerEngineNames.h"

namespace qm::test
{
namespace
{

TEST(ServerNames, TableNamesAndPaths)
{
    struct Case
    {
        const char16_t* name;
        bool notFoundIfEmpty;
        bool allowReserved;
        uint32_t table;
        uint32_t path;
    };
    // A colon is refused in a name but splits a path: "a:b" gives 10039 as a name and 0 as a path.
    // "t:" fails as both, since nothing follows the colon.
    const Case cases[] = {
        {u"qzsc", false, false, 0, 0},          {u"a:b", false, false, 10039, 0},
        {u"<x>", false, false, 0, 0},           {u"<>", false, false, 10039, 10039},
        {u"", true, false, 10024, 10024},       {u"", false, false, 10039, 10039},
        {u"t:..", false, false, 10039, 0},      {u"t:.:child", false, false, 10039, 0},
        {u"t:", false, false, 10039, 10039},    {u"t:bad*name", false, false, 10039, 10039},
        {u"$sys", false, false, 10039, 10039},  {u"$sys", false, true, 0, 0},
        {u" lead", false, false, 10039, 10039},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(qmCheckTableName(c.name, c.notFoundIfEmpty, c.allowReserved), c.table)
            << Utf16ToUtf8(c.name);
        EXPECT_EQ(qmCheckTablePath(c.name, c.notFoundIfEmpty, c.allowReserved), c.path)
            << Utf16ToUtf8(c.name);
    }
    // The loop ended on another bad name, so this call fails afresh to leave its own detail text
    // for the exception built next with 10039.
    qmCheckTableName(u"a:b", false, false);
    EXPECT_EQ(EqmBaseException(10039).Message(),
              u"QumraDB: Invalid table name. Child name separators \":\" are not allowed. [$2737/10039]");
}

TEST(ServerNames, AliasAndObjectNames)
{
    EXPECT_EQ(qmCheckAliasName(u"data", false), 0u);
    EXPECT_EQ(qmCheckAliasName(u"", true), qmUnknownDatabaseErrorCode);
    EXPECT_EQ(qmCheckAliasName(u"", false), qmInvalidAliasNameErrorCode);
    // The flag matters for an empty name only; a bad character gives the invalid-name code even
    // with true.
    EXPECT_EQ(qmCheckAliasName(u"a/b", true), qmInvalidAliasNameErrorCode);
    EXPECT_EQ(qmCheckObjectName(u"", true), qmObjectNotFoundErrorCode);
    EXPECT_EQ(qmCheckObjectName(u"", false), qmInvalidNameErrorCode);
    EXPECT_EQ(qmCheckObjectName(u"ok", false), 0u);
}

TEST(ServerNames, TemporaryNameForms)
{
    struct Case
    {
        const char16_t* name;
        bool global, database, sql;
    };
    // A row sets at most one flag. Four signs, or "#" and "##" with nothing after them, match no
    // kind; "<t>" counts as global like "###t".
    const Case cases[] = {
        {u"#t", false, false, true},     {u"##t", false, true, false}, {u"###t", true, false, false},
        {u"####t", false, false, false}, {u"<t>", true, false, false}, {u"<>", false, false, false},
        {u"#", false, false, false},     {u"##", false, false, false}, {u"t", false, false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(qmIsGlobalTempTableName(c.name), c.global) << Utf16ToUtf8(c.name);
        EXPECT_EQ(qmIsDatabaseTempTableName(c.name), c.database) << Utf16ToUtf8(c.name);
        EXPECT_EQ(qmIsTempTableName(c.name), c.sql) << Utf16ToUtf8(c.name);
    }
}

} // namespace
} // namespace qm::test
