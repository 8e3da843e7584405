#pragma once
// Scripts run through the statement interface against the data-manipulation fixture's table "t", with
// the rows of the last statement's result (or the error) read back as text.

#include "SqlDataManipTestSupport.h"

#include "client/qmdbResultCodes.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace qm::sqltest
{

struct TScriptResult
{
    uint32_t Code = 0;
    std::u16string Message;
    // Each row's values as text ("null" for NULL), joined by ","; rows joined by ";".
    std::u16string Rows;
    // The script's log lines.
    std::string Reply;
};

// The rows of TScriptResult::Rows, one text per row.
inline std::vector<std::u16string> SplitRows(const std::u16string& aRows)
{
    std::vector<std::u16string> rows;
    if (aRows.empty()) return rows;
    for (size_t start = 0;;)
    {
        const size_t end = aRows.find(u';', start);
        rows.push_back(aRows.substr(start, end - start));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return rows;
}

class ScriptFixture : public DataManipFixture
{
  protected:
    // A message without the diagnostic data the engine appends.
    static std::u16string Plain(const std::u16string& aMessage)
    {
        return aMessage.substr(0, aMessage.find(u"<[--!"));
    }
    static std::u16string Text(const Variant& aValue)
    {
        if (aValue.IsNull()) return u"null";
        if ((aValue.VarType() & varTypeMask) == varBoolean) return aValue.AsBoolean() ? u"true" : u"false";
        return aValue.AsString();
    }
    TScriptResult RunOn(TqmSqlStatement* aStatement)
    {
        TScriptResult result;
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        result.Code = aStatement->Exec(cursor, omReadOnly, &reply);
        if (result.Code != 0)
        {
            result.Message = Plain(test::LastMessage());
            return result;
        }
        result.Reply.assign(static_cast<const char*>(reply.Memory()), size_t(reply.GetSize()));
        if (cursor) result.Rows = ReadRows(cursor);
        return result;
    }
    // The rows of a result's cursor, as TScriptResult::Rows has them; the cursor is closed.
    std::u16string ReadRows(TqmAbstractCursor* aCursor)
    {
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(aCursor);
        if (!sqlCursor)
        {
            qmFree(aCursor);
            ADD_FAILURE() << "no SQL cursor";
            return u"";
        }
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        std::u16string rows;
        for (bool more = table->First(); more; more = table->Next())
        {
            if (!rows.empty()) rows += u";";
            bool first = true;
            for (int32_t i = 0; i < table->FieldCount(); ++i)
            {
                // Columns that only order the rows are not shown.
                if (table->FieldC(i)->IsHidden()) continue;
                rows += (first ? u"" : u",") + Text(table->FieldC(i)->GetValue(nullptr));
                first = false;
            }
        }
        return rows;
    }
    // A new statement, closed with the fixture.
    TqmSqlStatement* KeptStatement()
    {
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        return statement;
    }
    // A run of aStatement with aParams whose cursor the test keeps.
    TqmAbstractCursor* StartRun(TqmSqlStatement* aStatement, const TqmSqlParamList& aParams)
    {
        TqmSqlParamList params = aParams;
        EXPECT_EQ(aStatement->SetParams(params, nullptr), 0u);
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(aStatement->Exec(cursor, omReadOnly, &reply), 0u) << Utf16ToUtf8(test::LastMessage());
        return cursor;
    }
    // The table a result's cursor reads.
    static TqmServerRootTable* ResultTableOf(TqmAbstractCursor* aCursor)
    {
        auto* cursor = dynamic_cast<TqmServerTableCursor*>(aCursor);
        return cursor && cursor->Table() ? cursor->Table()->Root() : nullptr;
    }
    // Prepares and runs aText; a text that does not prepare answers the prepare's code and message.
    TScriptResult Script(const std::u16string& aText)
    {
        TqmSqlStatement* statement = KeptStatement();
        if (uint32_t code = statement->Prepare(stQuery, aText, nullptr))
            return {code, Plain(test::LastMessage()), u"", ""};
        return RunOn(statement);
    }
    // The rows of a script that must succeed.
    std::u16string Rows(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        EXPECT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
        return result.Rows;
    }
    struct TTextRowsCase
    {
        const char16_t* Text;
        const char16_t* Rows;
    };
    // Each case's script must succeed with the rows given, as Rows has them.
    void ExpectRows(std::initializer_list<TTextRowsCase> aCases)
    {
        for (const TTextRowsCase& c : aCases)
            EXPECT_EQ(Rows(c.Text), c.Rows) << Utf16ToUtf8(c.Text);
    }
    // The message of a script that must fail.
    std::u16string Failure(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        EXPECT_NE(result.Code, 0u) << Utf16ToUtf8(aText);
        return result.Message;
    }
    // Runs aText on aDatabase, another session's, until no other session's use of the table refuses it
    // (a lock, or the table that cannot be opened while another session holds it for a schema change);
    // 0, or the other failure's code with its message in aMessage. aResult, when given, reads the result.
    uint32_t RunRetried(TqmServerDatabase* aDatabase, const std::u16string& aText, std::u16string& aMessage,
                        const std::function<void(TqmSqlTableProxy&)>& aResult = {})
    {
        for (int attempt = 0;; ++attempt)
        {
            TqmAbstractStatement* statement = nullptr;
            if (uint32_t code = aDatabase->StatementAlloc(statement, 0)) return code;
            uint32_t code = statement->Prepare(stQuery, aText, nullptr);
            TqmAbstractCursor* cursor = nullptr;
            if (code == 0) code = statement->Exec(cursor, aResult ? omReadOnly : omNone, nullptr);
            if (code != 0) aMessage = Plain(test::LastMessage());
            if (code == 0 && aResult && cursor)
            {
                std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
                    qmNew<TqmSqlTableProxy>(nullptr, fProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r",
                                            u"", somReadOnly, false),
                    [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
                aResult(*table);
            }
            else
                qmFree(cursor);
            statement->Close();
            if (code == 0) return 0;
            const bool busy = qmdbCategory(code) == qmdbLockCategory ||
                              aMessage.find(u"Unable to open table") != std::u16string::npos ||
                              aMessage.find(u"exclusive") != std::u16string::npos;
            // A refusal that never ends is a failure too, not a hang.
            if (!busy || attempt == 1000000) return code;
            std::this_thread::yield();
        }
    }
    using DataManipFixture::Rows;
};

} // namespace qm::sqltest
