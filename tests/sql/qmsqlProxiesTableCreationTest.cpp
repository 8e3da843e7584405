// Tables created through the database proxy with keys, defaults, locales, CHECK constraints and foreign
// keys; every effect is checked through SQL statements.

#include "SqlTableCreationTestSupport.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdValidationDescriptors.h"

namespace qm::sqltest
{
namespace
{

using TableCreationTest = TableCreationFixture;

const std::vector<TColumn> cMaster = {{u"id", qmtInt32}, {u"code", qmtInt32}, {u"name", qmtWideString, 20}};
// Primary key on id (unique except NULL keys), unique key on code.
const std::vector<int32_t> cMasterKeys = {2, 1, 0, 0, 0, -1, 0, 0, 1, 1, 0, -1};

// The detail of one action: "mid" refers to m's primary key, "mcode" to its code column.
const std::vector<TColumn> cDetail = {{u"no", qmtInt32},
                                      {u"mid", qmtInt32, 0, dtLiteral, Variant(int32_t(0))}};

TEST_F(TableCreationTest, ForeignKeyActionsAreCarriedOutByDeleteAndUpdate)
{
    struct Case
    {
        TqmSqlReferenceAction action;
        bool onDelete;
        bool refused;
        const char16_t* detailAfter;
    };
    // Master rows 0, 1, 2; details 10 -> 1, 11 -> 1, 12 -> 2. The statement changes master 1 (to 5).
    const Case cases[] = {
        {raCascade, true, false, u"12,2"},
        {raRestrict, true, true, u"10,1;11,1;12,2"},
        {raSetNull, true, false, u"10,null;11,null;12,2"},
        {raSetDefault, true, false, u"10,0;11,0;12,2"},
        {raCascade, false, false, u"10,5;11,5;12,2"},
        {raRestrict, false, true, u"10,1;11,1;12,2"},
        {raSetNull, false, false, u"10,null;11,null;12,2"},
        {raSetDefault, false, false, u"10,0;11,0;12,2"},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "action " << int(c.action) << (c.onDelete ? " on delete" : " on update"));
        const std::u16string m = u"m" + IntToStr(n), d = u"d" + IntToStr(n);
        ++n;
        Create(m, cMaster, cMasterKeys);
        TForeignKey key{m, {u"mid"}, {}};
        (c.onDelete ? key.Delete : key.Update) = c.action;
        if (c.onDelete)
            key.Update = raCascade;
        else
            key.Delete = raCascade;
        Create(d, cDetail, {1, 0, -1, 0, 0, -1}, {key});
        for (int id : {0, 1, 2})
            ASSERT_EQ(Exec(u"INSERT INTO " + m + u" (id, code) VALUES (" + IntToStr(id) + u", " +
                           IntToStr(id * 10) + u")")
                          .Code,
                      0u);
        for (auto [no, mid] : {std::pair{10, 1}, {11, 1}, {12, 2}})
            ASSERT_EQ(
                Exec(u"INSERT INTO " + d + u" VALUES (" + IntToStr(no) + u", " + IntToStr(mid) + u")").Code,
                0u)
                << Utf16ToUtf8(test::LastMessage());
        const TRun orphan = Exec(u"INSERT INTO " + d + u" VALUES (13, 9)");
        EXPECT_NE(orphan.Code, 0u) << "a detail row without its master";
        const TRun change = Exec(c.onDelete ? u"DELETE FROM " + m + u" WHERE id = 1"
                                            : u"UPDATE " + m + u" SET id = 5 WHERE id = 1");
        EXPECT_EQ(change.Code != 0, c.refused) << Utf16ToUtf8(change.Message);
        EXPECT_EQ(Rows(u"no,mid", d), c.detailAfter);
    }
}

} // namespace
} // namespace qm::sqltest
