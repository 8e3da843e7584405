#pragma once
// Statements parsed from text for tests of the schema, routine and procedural nodes: a fixture that
// starts every unit whose classes a stored statement holds, keeps the parsed scripts alive, reads stored
// forms under a statement of its own and reports what a call raises; and node records built by hand.

#include "SqlNodeTestSupport.h"
#include "SqlParseTestSupport.h"

#include "foundation/qmllStreams.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseStreaming.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::sqltest
{

class SqlStatementTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // The statements of a script that parses (the script lives as long as the fixture).
    std::vector<TqmSqlRootNode*> Statements(const std::u16string& aScript);
    // The first statement, as the class T (nil for another class).
    template <class T> T* First(const std::u16string& aScript)
    {
        std::vector<TqmSqlRootNode*> statements = Statements(aScript);
        return statements.empty() ? nullptr : dynamic_cast<T*>(statements.front());
    }
    // Reads a node record under a statement of its own, as nodes below a statement are read.
    TqmSqlNode* Read(const std::vector<uint8_t>& aBytes) { return ReadNodeFrom(aBytes, fOwner.get()); }
    TqmSqlBlock* Owner() const { return fOwner.get(); }

    // The code and message of the engine exception the call raises; an empty message when it raises
    // nothing.
    struct Raised
    {
        uint32_t Code = 0;
        std::u16string Message;
    };
    static Raised RaisedBy(const std::function<void()>& aCall);
    // Reading the record raises the damaged-stream error with aReason in its message.
    void ExpectDamaged(const std::vector<uint8_t>& aBytes, const std::u16string& aReason);

  private:
    std::vector<std::unique_ptr<TParsedScript>> fScripts;
    TqmSqlNodeHold<TqmSqlBlock> fOwner{nullptr};
};

// A node record built by hand: the header of the class and version, then what W() writes.
class Record
{
  public:
    Record(const char16_t* aClass, int32_t aVersion);
    TqmSqlPSMWriter& W() { return fWriter; }
    std::vector<uint8_t> Bytes();

  private:
    TqmMemoryStream fStream;
    TqmSqlPSMWriter fWriter{fStream};
};

} // namespace qm::sqltest
