// A table enciphered by SQL through the client components: every statement and the table component
// refuse it with the engine's code and message while the key is missing or wrong, work once the
// session or the component holds it, and what they write stays out of the folder's files in clear.

#include "StudySqlEngine.h"

#include "client/qmdbBase.h"
#include "client/qmdbQuery.h"
#include "platform/WideStrings.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace qm::test
{
namespace
{

constexpr uint32_t cInvalidPassword = 10015;

class EngineEncipheredTableTest : public StudySqlEngineTest
{
  protected:
    std::string TableRows(const std::u16string& aPassword)
    {
        TOwned<TqmTable> table = Table(u"vault", u"tblVault");
        table->SetPassword(aPassword);
        table->Open();
        std::string rows;
        for (; !table->Eof(); table->Next())
            rows += (rows.empty() ? "" : ";") + Utf16ToUtf8(Text(*table, u"name"));
        return rows;
    }
    // The code and message of the engine error aCall raises (0 when it raises none).
    static std::pair<uint32_t, std::string> Raised(const std::function<void()>& aCall)
    {
        try
        {
            aCall();
            return {0, ""};
        }
        catch (const EqmDatabaseError& error)
        {
            return {error.ErrorCode(), Utf16ToUtf8(error.Message())};
        }
    }
    // Whether a file of the folder holds aText as 8-bit or as UTF-16 text.
    bool InClear(const std::string& aText)
    {
        std::string wide;
        for (char c : aText)
            wide += std::string{c, '\0'};
        for (const FileInfo& info : fFs.ListDirectory(u"/study/"))
        {
            if (info.IsDirectory) continue;
            auto file = fFs.Open(u"/study/" + info.Name, FileAccess::Read, FileShare::Shared,
                                 FileDisposition::OpenExisting);
            std::string data(file->Size(), '\0');
            if (!data.empty()) file->ReadAt(0, data.data(), data.size());
            if (data.find(aText) != std::string::npos || data.find(wide) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(EngineEncipheredTableTest, EveryPathNeedsTheKeyAndNothingIsWrittenInClear)
{
    Exec(u"CREATE TABLE vault ENCRYPTION ENGINE '" + std::u16string(qmBlowfishRC4EngineName) +
         u"' ENCRYPT WITH 'k3y' (id INT PRIMARY KEY, name VARCHAR(40), note CLOB)");
    fSession->PasswordAdd(u"k3y");
    Exec(u"CREATE INDEX vname ON vault (name)");
    Exec(u"INSERT INTO vault (id, name, note) VALUES (1, 'qzsecretalpha', 'qzmemobravo'), "
         u"(2, 'qzsecretcharlie', '" +
         std::u16string(20000, u'q') + u"qzmemodelta')");
    Exec(u"UPDATE vault SET name = 'qzsecretecho' WHERE id = 2");
    Exec(u"DELETE FROM vault WHERE id = 1");
    Exec(u"INSERT INTO vault (id, name, note) VALUES (3, 'qzsecretfoxtrot', 'qzmemogolf')");
    EXPECT_EQ(TableRows(u""), "qzsecretecho;qzsecretfoxtrot") << "the session holds the key";

    // Without the key, and with a wrong one, every path is refused: a statement with the error of a
    // table it cannot open, the table component with the engine's own code and text.
    const std::string cannotOpen = "Unable to open table: \"vault\"";
    const std::string invalid = "Invalid password given.";
    const struct
    {
        const char* Name;
        std::function<void()> Call;
        uint32_t Code; // 0: the statement's own
        const std::string& Text;
    } cases[] = {
        {"select", [this] { Rows(u"SELECT name FROM vault"); }, 0, cannotOpen},
        {"select through the index", [this] { Rows(u"SELECT id FROM vault WHERE name = 'x'"); }, 0,
         cannotOpen},
        {"count", [this] { Rows(u"SELECT COUNT(*) FROM vault"); }, 0, cannotOpen},
        {"insert", [this] { Exec(u"INSERT INTO vault (id, name) VALUES (9, 'x')"); }, 0, cannotOpen},
        {"update", [this] { Exec(u"UPDATE vault SET name = 'x'"); }, 0, cannotOpen},
        {"delete", [this] { Exec(u"DELETE FROM vault"); }, 0, cannotOpen},
        {"table component", [this] { TableRows(u""); }, cInvalidPassword, invalid},
        {"table component with a wrong key", [this] { TableRows(u"K3Y"); }, cInvalidPassword, invalid},
    };
    for (const char16_t* held : {u"", u"wrong"})
    {
        fSession->PasswordRemoveAll();
        if (*held) fSession->PasswordAdd(held);
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.Name) + (*held ? " with a wrong key" : " without a key"));
            const auto [code, message] = Raised([&] { c.Call(); });
            EXPECT_NE(code, 0u) << "not refused";
            if (c.Code) EXPECT_EQ(code, c.Code) << message;
            EXPECT_NE(message.find(c.Text), std::string::npos) << message;
        }
        // Nor do schema statements touch it.
        EXPECT_NE(Raised([this] { Exec(u"DROP TABLE vault"); }).first, 0u);
        EXPECT_NE(Raised([this] { Exec(u"CREATE INDEX vid ON vault (id)"); }).first, 0u);
    }
    // The component's own key opens it without the session's.
    EXPECT_EQ(TableRows(u"k3y"), "qzsecretecho;qzsecretfoxtrot");
    fSession->PasswordAdd(u"k3y");
    EXPECT_EQ(Rows(u"SELECT id, name FROM vault ORDER BY id"), "2,qzsecretecho;3,qzsecretfoxtrot");

    // The component changes the key and keeps the new one; the old one opens nothing.
    fSession->PasswordRemoveAll();
    {
        TOwned<TqmTable> table = Table(u"vault", u"tblVault");
        table->SetPassword(u"k3y");
        table->Open();
        table->ChangePassword(u"n3w");
        EXPECT_EQ(table->Password(), u"n3w");
        table->Close();
        table->Open();
        EXPECT_EQ(table->RecordCount(), 2);
    }
    fEngine->seCloseInactiveTables();
    EXPECT_EQ(Raised([this] { TableRows(u"k3y"); }).first, cInvalidPassword);
    EXPECT_EQ(TableRows(u"n3w"), "qzsecretecho;qzsecretfoxtrot");

    // The engine goes, with every file it held.
    Disconnect();
    fEngine.reset();
    for (const char* text : {"qzsecret", "qzmemo"})
        EXPECT_FALSE(InClear(text)) << text;
}

} // namespace
} // namespace qm::test
