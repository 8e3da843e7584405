/*
 * Gives a test nodes made from script text or stored bytes, and turns engine exceptions into
 * values it can compare. SetUp starts the SQL units and makes the owner block before anything is
 * parsed or read; TearDown undoes this in reverse. Nodes returned by Statements belong to scripts
 * the fixture keeps, so they are usable only until TearDown.
 */
#include "SqlStatementTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlCondExp.h"
#include "sql/qmsqlDataDef.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlPSM.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlViews.h"

namespace qm::sqltest
{

void SqlStatementTest::SetUp()
{
    qmStartSqlBase();
    qmStartSqlCondExp();
    qmStartSqlTableExp();
    qmStartSqlDataManip();
    qmStartSqlDataDef();
    qmStartSqlPSM();
    qmStartSqlViews();
    fOwner.reset(qmNew<TqmSqlBlock>(nullptr));
}

void SqlStatementTest::TearDown()
{
    // The owner block and the parsed scripts go first, while the units their node classes come
    // from are still started; the units then stop in the reverse order of SetUp.
    fOwner.reset(nullptr);
    fScripts.clear();
    qmStopSqlViews();
    qmStopSqlPSM();
    qmStopSqlDataDef();
    qmStopSqlDataManip();
    qmStopSqlTableExp();
    qmStopSqlCondExp();
    qmStopSqlBase();
}

std::vector<TqmSqlRootNode*> SqlStatementTest::Statements(const std::u16string& aScript)
{
    fScripts.push_back(std::make_unique<TParsedScript>(aScript));
    TParsedScript& parsed = *fScripts.back();
    EXPECT_NE(parsed.Block, nullptr) << parsed.Outcome();
    // EXPECT_NE does not stop the test, so a failed parse goes on with an empty list, which First
    // turns into nullptr.
    return parsed.Block ? parsed.Block->StatementList() : std::vector<TqmSqlRootNode*>();
}

SqlStatementTest::Raised SqlStatementTest::RaisedBy(const std::function<void()>& aCall)
{
    Raised raised;
    try
    {
        aCall();
    }
    catch (const EqmBaseException& error)
    {
        raised.Code = uint32_t(error.ErrorCode());
        raised.Message = MessageText(error);
    }
    return raised;
}

void SqlStatementTest::ExpectDamaged(const std::vector<uint8_t>& aBytes, const std::u16string& aReason)
{
    Raised raised = RaisedBy(
        [&]
        {
            TqmSqlNode* node = Read(aBytes);
            TqmSqlNode::FreeNode(node);
        });
    EXPECT_EQ(raised.Code, qmSqlDamagedTreeErrorCode) << Utf16ToUtf8(aReason);
    EXPECT_NE(raised.Message.find(aReason), std::u16string::npos) << Utf16ToUtf8(raised.Message);
}

Record::Record(const char16_t* aClass, int32_t aVersion)
{
    fWriter.WriteByte(qmSqlPSMNodeMarker);
    fWriter.WriteInt(aVersion);
    fWriter.WritePString(aClass);
}

std::vector<uint8_t> Record::Bytes()
{
    std::vector<uint8_t> bytes(size_t(fStream.Size()));
    fStream.SetPosition(0);
    fStream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    return bytes;
}

} // namespace qm::sqltest
