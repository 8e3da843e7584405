#pragma once
// SQL statements that change data, run through the statement interface of an SQL engine linked to a
// real server engine, with their results read back through a table proxy of the same database.
//
// "t" has an AutoInc key, a unique Int32 "a" whose default is 7, an Int32 "b", a wide text, a packed
// decimal (FmtBCD 12,3), a BCD (10,2), a date and a memo.

#include "SqlServerTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllStreams.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlProxiesTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{

// What one execution answered.
struct TRun
{
    uint32_t Code = 0;
    int32_t RowsAffected = -1;
    int32_t RecordsRead = -1;
    std::u16string Message;
};

// An integer as SQL text.
inline std::u16string Number(int64_t aValue)
{
    return Utf8ToUtf16(std::to_string(aValue));
}

// An explicit transaction of one to four statements, committed or rolled back at random. aStatement
// appends one statement's text and answers whether it succeeds; aFails becomes true when one does not
// (the whole transaction then goes), aCommitted tells whether it ends with COMMIT.
template <class TStatement>
std::u16string RandomTransaction(std::mt19937& aRandom, TStatement&& aStatement, bool& aFails,
                                 bool& aCommitted)
{
    aCommitted = aRandom() % 3 != 0;
    std::u16string text = u"START TRANSACTION";
    const int count = 1 + int(aRandom() % 4);
    for (int i = 0; i < count; ++i)
    {
        std::u16string sql;
        aFails = !aStatement(sql) || aFails;
        text += u"; " + sql;
    }
    return text + (aCommitted ? u"; COMMIT" : u"; ROLLBACK");
}

// A random script over a model: one statement alone (two scripts in three) or an explicit transaction
// of them. aStatement(aModel, aSql) appends one statement's text, changes aModel as the statement does
// and answers the rows it affects, or nothing when it fails. aAfter comes in equal to aBefore and ends
// as the model after the script (aBefore again when the transaction rolls back); aAffected is a lone
// statement's count; aFails tells whether a statement fails.
template <class TModel, class TStatement>
std::u16string RandomScript(std::mt19937& aRandom, const TModel& aBefore, TModel& aAfter,
                            TStatement&& aStatement, std::optional<int32_t>& aAffected, bool& aFails)
{
    std::u16string text;
    aFails = false;
    if (aRandom() % 3)
    {
        aAffected = aStatement(aAfter, text);
        aFails = !aAffected;
        return text;
    }
    // A failing statement takes the whole transaction back.
    bool commit = false;
    text = RandomTransaction(
        aRandom, [&](std::u16string& aSql) { return aStatement(aAfter, aSql).has_value(); }, aFails, commit);
    if (!commit) aAfter = aBefore;
    return text;
}

inline TqmSqlParamDesc Param(TqmFieldType aType, const Variant& aValue)
{
    TqmSqlParamDesc param;
    param.piParamType = qmptInput;
    param.piDataType = aType;
    VariantToFieldBytes(aType, 65001, 0, 0, aValue, param.piData);
    return param;
}

// Parameters of the usual types.
inline TqmSqlParamDesc Int(int32_t aValue)
{
    return Param(qmtInt32, Variant(aValue));
}

inline TqmSqlParamDesc Big(int64_t aValue)
{
    return Param(qmtInt64, Variant(aValue));
}

inline TqmSqlParamDesc Small(int16_t aValue)
{
    return Param(qmtInt16, Variant(aValue));
}

inline TqmSqlParamDesc Dbl(double aValue)
{
    return Param(qmtDouble, Variant(aValue));
}

inline TqmSqlParamDesc Txt(const char16_t* aValue)
{
    return Param(qmtWideString, Variant(std::u16string(aValue)));
}

inline TqmSqlParamDesc NullOf(TqmFieldType aType)
{
    return Param(aType, Variant::Null());
}

using TDataManipDictionary = std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)>;

// The dictionary of "t".
inline TDataManipDictionary NewDataManipDictionary()
{
    TDataManipDictionary dict(qmNew<TqmDataDictionary>(), [](TqmDataDictionary* aDict) { qmFree(aDict); });
    TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
    fields->AddField(u"id", u"", qmtAutoInc, 0, 0, false);
    TqmFieldDescriptor* a = fields->AddField(u"a", u"", qmtInt32, 0, 0, false);
    fields->AddField(u"b", u"", qmtInt32, 0, 0, false);
    fields->AddField(u"name", u"", qmtWideString, 20, 0, false);
    fields->AddField(u"amount", u"", qmtFmtBCD, 12, 3, false);
    fields->AddField(u"price", u"", qmtBCD, 10, 2, false);
    fields->AddField(u"d", u"", qmtDate, 0, 0, false);
    fields->AddField(u"memo", u"", qmtBlobMemo, 0, 0, false);
    static_cast<TqmConstDefaultValueDescriptor*>(
        a->AddDefaultValue(TqmConstDefaultValueDescriptor::StaticClass()))
        ->SetAsVariant(Variant(int32_t(7)));
    TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
    auto addIndex = [&](const std::u16string& aIndex, int32_t aField)
    {
        TqmIndexDescriptor* index =
            indices->AddIndex(aIndex, 0, idNone, u"", TqmCompKeyDescriptor::StaticClass());
        static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Add(aField);
        return index;
    };
    indices->SetDefaultIndex(addIndex(u"ById", 0)->Number());
    addIndex(u"ByA", 1);
    return dict;
}

class DataManipFixture : public SqlUnitsFixture
{
  protected:
    void SetUp() override
    {
        SqlUnitsFixture::SetUp();
        fSql = qmNew<TqmSqlEngine>(nullptr);
        fEngine->SetSqlEngine(fSql);
        fSession = OpenSession();
        fDatabase = OpenDatabase(fSession, u"/dm/");
        BuildT(u"t");
        fProxy = AcquireDatabaseProxy(fDatabase, 1041, dmDisabled);
    }
    void TearDown() override
    {
        fStatements.clear();
        ReleaseDatabaseProxy(fProxy);
        qmFreeAndNil(fEngine);
        qmFreeAndNil(fSql);
        SqlUnitsFixture::TearDown();
    }

    // Closes the engine with everything on it and opens a new one on the same files.
    void Reopen()
    {
        fStatements.clear();
        ReleaseDatabaseProxy(fProxy);
        qmFreeAndNil(fEngine);
        qmFreeAndNil(fSql);
        fEngine = NewEngine();
        fSql = qmNew<TqmSqlEngine>(nullptr);
        fEngine->SetSqlEngine(fSql);
        fSession = OpenSession();
        fDatabase = OpenDatabase(fSession, u"/dm/");
        fProxy = AcquireDatabaseProxy(fDatabase, 1041, dmDisabled);
    }

    void BuildT(const std::u16string& aName)
    {
        TDataManipDictionary dict = NewDataManipDictionary();
        AddToDictionary(*dict);
        ASSERT_EQ(fDatabase->TableBuild(false, aName, u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(test::LastMessage());
    }
    // Lets a test add to the dictionary of "t" before it is built.
    virtual void AddToDictionary(TqmDataDictionary&) {}

    TqmSqlStatement* NewStatement()
    {
        TqmAbstractStatement* statement = nullptr;
        EXPECT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
        return static_cast<TqmSqlStatement*>(statement);
    }
    // A statement that stays prepared for the test.
    TqmSqlStatement* Prepared(const std::u16string& aText)
    {
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        EXPECT_EQ(statement->Prepare(stQuery, aText, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
        return statement;
    }
    static TRun Run(TqmSqlStatement* aStatement, TqmSqlParamList aParams = {})
    {
        TRun run;
        if (!aParams.empty() && (run.Code = aStatement->SetParams(aParams, nullptr)) != 0)
        {
            run.Message = test::LastMessage();
            return run;
        }
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        run.Code = aStatement->Exec(cursor, omNone, &reply);
        if (run.Code != 0)
        {
            run.Message = test::LastMessage();
            return run;
        }
        EXPECT_EQ(cursor, nullptr);
        std::memcpy(&run.RowsAffected, static_cast<const uint8_t*>(reply.Memory()) + 4, 4);
        std::memcpy(&run.RecordsRead, static_cast<const uint8_t*>(reply.Memory()) + 8, 4);
        return run;
    }
    // Prepares and runs aText once; a text that does not prepare answers the prepare's code.
    TRun Exec(const std::u16string& aText, TqmSqlParamList aParams = {})
    {
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        if (uint32_t code = statement->Prepare(stQuery, aText, nullptr))
            return {code, -1, -1, test::LastMessage()};
        return Run(statement, std::move(aParams));
    }
    // Runs each of aTexts, which must succeed; call it under ASSERT_NO_FATAL_FAILURE.
    void ExecAll(std::initializer_list<const char16_t*> aTexts)
    {
        for (const char16_t* text : aTexts)
            ASSERT_EQ(Exec(text).Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(test::LastMessage());
    }

    using TTableHold = std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)>;
    TTableHold Open(const std::u16string& aName)
    {
        return TTableHold(fProxy->TableByName(nullptr, u"", aName, u"", somWriteShared, true, u""),
                          [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
    }
    // The fields' values of every row in key order: rows separated by ";", values by ",".
    std::u16string Rows(const std::u16string& aFields, const std::u16string& aTable = u"t")
    {
        TTableHold table = Open(aTable);
        if (table->HasDefaultIndex()) table->SetIndex(table->DefaultIndex());
        std::vector<std::u16string> names;
        for (size_t start = 0;;)
        {
            size_t comma = aFields.find(u',', start);
            names.push_back(aFields.substr(start, comma - start));
            if (comma == std::u16string::npos) break;
            start = comma + 1;
        }
        std::u16string all;
        for (bool more = table->First(); more; more = table->Next())
        {
            if (!all.empty()) all += u";";
            for (size_t i = 0; i < names.size(); ++i)
            {
                const Variant value = table->FieldByName(names[i])->GetValue(nullptr);
                all += (i ? u"," : u"") + (value.IsNull() ? std::u16string(u"null") : value.AsString());
            }
        }
        return all;
    }

    TqmSqlEngine* fSql = nullptr;
    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDatabase = nullptr;
    TqmSqlDatabaseProxy* fProxy = nullptr;
    std::vector<std::unique_ptr<TqmSqlStatement, void (*)(TqmSqlStatement*)>> fStatements;
};

} // namespace qm::sqltest
