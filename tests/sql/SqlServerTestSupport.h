#pragma once
// SQL statements on a real server engine in a test: the server fixture's engine and in-memory file
// system, an SQL engine linked to it, a session and a database on a folder. The SQL engine's statements
// bind to a proxy over their server database that forwards transactions and options and records the
// password lists it is handed, so that a test sees which passwords reached the session directly.

#include "../server/ServerTestSupport.h"

#include "conversion/qmsrConversionUnits.h"
#include "platform/CodePages.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace qm::sqltest
{

class TSessionProxy : public TqmSqlDatabaseProxy
{
  public:
    TSessionProxy(TqmSqlAbstractDatabase* aDatabase, TqmSqlPSMDictionary* aCatalogue)
        : fDatabase(aDatabase), fCatalogue(aCatalogue)
    {
    }

    uint32_t StartTransaction(bool aSnapShot, bool, bool) override
    {
        return fDatabase->TransactionStart(false, aSnapShot);
    }
    void Commit() override { qmCheckErrorCode(fDatabase->TransactionCommit()); }
    void AbortTransaction() override
    {
        uint32_t level = 0;
        if (TransactionGetLevel(level) == 0) qmCheckErrorCode(fDatabase->TransactionRollback());
    }
    uint32_t TransactionGetLevel(uint32_t& aTransLevel) override
    {
        int32_t level = 0;
        uint32_t code = fDatabase->TransactionGetLevel(level);
        aTransLevel = uint32_t(level);
        return code;
    }
    void AddPasswords(const TqmFastStringListIC& aList) override
    {
        Calls.push_back(u"add " + aList.CommaText());
    }
    void RemovePasswords(const TqmFastStringListIC& aList) override
    {
        Calls.push_back(u"remove " + aList.CommaText());
    }
    void RemoveAllPasswords() override { Calls.push_back(u"remove all"); }
    uint32_t SessionOptionGetEffective(const std::u16string& aName, std::u16string& aValue) override
    {
        return fDatabase->Session()->esoOptionGetEffective(aName, aValue);
    }
    std::u16string User() override { return fDatabase->Session()->UserName(); }
    Variant LastAutoincValue() override { return Variant::Null(); }
    TqmSqlDatabaseProxy* GetDatabase(const std::u16string& aName) override
    {
        return aName.empty() || aName == fDatabase->Alias() ? this : nullptr;
    }
    std::u16string DefaultDatabaseName() override { return fDatabase->Alias(); }
    TqmSqlPSMDictionary* PsmDictionary() override { return fCatalogue; }

    std::vector<std::u16string> Calls;

  private:
    TqmSqlAbstractDatabase* fDatabase;
    TqmSqlPSMDictionary* fCatalogue;
};

// An SQL engine whose statements bind to a TSessionProxy; the last one made stays reachable.
class TTestSqlEngine : public TqmSqlEngine
{
  public:
    using TqmSqlEngine::TqmSqlEngine;
    TqmSqlDatabaseProxy* AcquireDatabaseProxy(TqmSqlAbstractDatabase* aDatabase,
                                              TqmSqlPSMDictionary* aCatalogue) override
    {
        // The catalogue's own proxy is not counted.
        if (!aCatalogue) return qmNew<TSessionProxy>(aDatabase, aCatalogue);
        // Returns its own proxy: LastProxy may already be another thread's.
        TSessionProxy* proxy = qmNew<TSessionProxy>(aDatabase, aCatalogue);
        LastProxy = proxy;
        ++Acquired;
        return proxy;
    }
    void ReleaseDatabaseProxy(TqmSqlDatabaseProxy*& aProxy) override
    {
        TSessionProxy* last = static_cast<TSessionProxy*>(aProxy);
        LastProxy.compare_exchange_strong(last, nullptr);
        if (aProxy->PsmDictionary()) ++Released;
        TqmSqlEngine::ReleaseDatabaseProxy(aProxy);
    }
    // Statements of several threads acquire at once.
    std::atomic<TSessionProxy*> LastProxy{nullptr};
    std::atomic<int> Acquired{0};
    std::atomic<int> Released{0};
};

// The server fixture with the units SQL statements need; BLOBs need the conversion units' handlers.
class SqlUnitsFixture : public test::ServerFixture
{
  protected:
    static void SetUpTestSuite()
    {
        ServerFixture::SetUpTestSuite();
        qmStartConversionUnits();
    }
    static void TearDownTestSuite()
    {
        qmStopConversionUnits();
        ServerFixture::TearDownTestSuite();
    }
};

class SqlServerFixture : public SqlUnitsFixture
{
  protected:
    void SetUp() override
    {
        SqlUnitsFixture::SetUp();
        fSql = qmNew<TTestSqlEngine>(nullptr);
        fEngine->SetSqlEngine(fSql);
        fSession = OpenSession();
        fDatabase = OpenDatabase(fSession, u"/sql/");
    }
    void TearDown() override
    {
        qmFreeAndNil(fEngine);
        qmFreeAndNil(fSql);
        SqlUnitsFixture::TearDown();
    }

    TqmSqlStatement* NewStatement()
    {
        TqmAbstractStatement* statement = nullptr;
        EXPECT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
        return static_cast<TqmSqlStatement*>(statement);
    }

    // The bytes of a stream from its start.
    static std::vector<uint8_t> Bytes(TqmMemoryStream& aStream)
    {
        const auto* data = static_cast<const uint8_t*>(aStream.Memory());
        return {data, data + aStream.GetSize()};
    }
    // A signed 32-bit length and the text in the system ANSI code page.
    static std::vector<uint8_t> AnsiReply(const std::u16string& aText)
    {
        std::string ansi = UnicodeToAnsi(aText);
        std::vector<uint8_t> bytes(4);
        int32_t length = int32_t(ansi.size());
        std::memcpy(bytes.data(), &length, 4);
        bytes.insert(bytes.end(), ansi.begin(), ansi.end());
        return bytes;
    }
    static void AppendInt32(std::vector<uint8_t>& aBytes, int32_t aValue)
    {
        uint8_t raw[4];
        std::memcpy(raw, &aValue, 4);
        aBytes.insert(aBytes.end(), raw, raw + 4);
    }
    // The passwords the session adds to every table access.
    std::vector<std::u16string> SessionPasswords()
    {
        TqmUnicodeStrings passwords = fSession->ssBuildPasswords(u"", u"t", u"");
        return {passwords.begin(), passwords.end()};
    }

    TTestSqlEngine* fSql = nullptr;
    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDatabase = nullptr;
};

} // namespace qm::sqltest
