// A prepared statement run again after a change between runs is compared with a freshly prepared
// statement of the same text: what each run answered, and changes made by this session or another.

#pragma once

#include "SqlScriptTestSupport.h"

#include "platform/Format.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace qm::sqltest
{

// What one run answered: its columns as "name:type:size:decimals", its rows, or its failure.
struct TAnswer
{
    uint32_t Code = 0;
    std::u16string Message;
    std::u16string Columns;
    std::u16string Rows;
    bool operator==(const TAnswer&) const = default;
};

inline std::ostream& operator<<(std::ostream& aStream, const TAnswer& aAnswer)
{
    return aStream << "code " << aAnswer.Code << " '" << Utf16ToUtf8(aAnswer.Message) << "' columns '"
                   << Utf16ToUtf8(aAnswer.Columns) << "' rows '" << Utf16ToUtf8(aAnswer.Rows) << "'";
}

class RerunFixture : public ScriptFixture
{
  protected:
    // A second session on the same folder, for changes made by another session.
    void OpenOther() { fOther = OpenDatabase(OpenSession(), u"/dm/"); }

    TAnswer Answer(TqmSqlStatement* aStatement, int32_t aValue)
    {
        TAnswer answer;
        TqmSqlParamList params{Param(qmtInt32, Variant(aValue))};
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        if ((answer.Code = aStatement->SetParams(params, nullptr)) == 0)
            answer.Code = aStatement->Exec(cursor, omReadOnly, &reply);
        if (answer.Code != 0)
        {
            answer.Message = Plain(test::LastMessage());
            return answer;
        }
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
        if (!sqlCursor)
        {
            qmFree(cursor);
            ADD_FAILURE() << "no SQL cursor";
            return answer;
        }
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        for (int32_t i = 0; i < table->FieldCount(); ++i)
        {
            TqmSqlFieldProxy* field = table->FieldC(i);
            answer.Columns += Format(u"%s:%d:%d:%d;", {field->Name(), int32_t(field->GetType()),
                                                       field->GetSize(), field->GetDecimals()});
        }
        for (bool more = table->First(); more; more = table->Next())
        {
            answer.Rows += u"(";
            for (int32_t i = 0; i < table->FieldCount(); ++i)
                answer.Rows += (i ? u"," : u"") + Text(table->FieldC(i)->GetValue(nullptr));
            answer.Rows += u")";
        }
        return answer;
    }
    TAnswer FreshAnswer(const std::u16string& aText, int32_t aValue)
    {
        TqmSqlStatement* statement = KeptStatement();
        if (uint32_t code = statement->Prepare(stQuery, aText, nullptr))
            return {code, Plain(test::LastMessage()), u"", u""};
        return Answer(statement, aValue);
    }
    // aText run by the session of the test, or by another session on the same folder.
    std::function<void()> Mine(const char16_t* aText)
    {
        return [this, aText] { ASSERT_EQ(Exec(aText).Code, 0u) << Utf16ToUtf8(test::LastMessage()); };
    }
    std::function<void()> Others(const char16_t* aText)
    {
        return [this, aText]
        {
            TqmAbstractStatement* statement = nullptr;
            ASSERT_EQ(fOther->StatementAlloc(statement, 0), 0u);
            ASSERT_EQ(statement->Prepare(stQuery, aText, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
            TqmAbstractCursor* none = nullptr;
            EXPECT_EQ(statement->Exec(none, omNone, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
            statement->Close();
        };
    }

    TqmServerDatabase* fOther = nullptr;
};

} // namespace qm::sqltest
