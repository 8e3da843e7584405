/*
 * Checks that SQL node trees survive being written to bytes and read back, and that damaged bytes
 * are refused with an engine error. Trees built in memory are written and read again, while
 * streams that no writer would produce are put together byte by byte with a small builder. A
 * record starts with a marker byte, a version and a class name, followed by the fields of the
 * class and its nested records; an older form without marker and version is read too. The last
 * tests feed in wrong counts and lengths, excessive nesting, cut streams and randomly changed
 * bytes.
 */
#include "SqlNodeTestSupport.h"

#include "foundation/qmllStreams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace qm::sqltest
{
namespace
{

// Builds the bytes of a stream by hand.
class Bytes
{
  public:
    // Like the other appending methods it returns the object itself, so a record can be written as
    // one chain in stream order.
    Bytes& Byte(uint8_t aValue)
    {
        Data.push_back(aValue);
        return *this;
    }
    // Appends four bytes, lowest first: 2 becomes 02 00 00 00. The cast to unsigned gives negative
    // values their two's complement bytes, so -1 becomes FF FF FF FF.
    Bytes& Int(int32_t aValue)
    {
        for (int i = 0; i < 4; ++i)
            Data.push_back(uint8_t(uint32_t(aValue) >> (8 * i)));
        return *this;
    }
    Bytes& Ascii(std::string_view aText)
    {
        Data.insert(Data.end(), aText.begin(), aText.end());
        return *this;
    }
    // The length takes a single byte, so the text may have at most 255 characters.
    Bytes& PString(std::string_view aText) { return Byte(uint8_t(aText.size())).Ascii(aText); }
    // The length takes four bytes here; mixing up the two string forms would shift everything
    // after it.
    Bytes& LString(std::string_view aText) { return Int(int32_t(aText.size())).Ascii(aText); }
    // A current node record header.
    Bytes& Node(std::string_view aClass, int32_t aVersion = 1)
    {
        // The marker 0xFF tells this form from the older one, which begins directly with the
        // length of the class name.
        return Byte(0xFF).Int(aVersion).PString(aClass);
    }

    std::vector<uint8_t> Data;
};

class StreamingTest : public SqlNodeTest
{
  protected:
    // A script with a statement, SET PASSWORDS, an ATOMIC compound statement and a holder of columns.
    TqmSqlBlock* SampleTree()
    {
        // The root has no owner, so the caller must free it; the nodes added below go with it.
        TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
        AddStatement(*block, u"first")->Ddl = true;
        auto* passwords = qmNew<TqmSqlSetPasswords>(block);
        block->AddStatement(passwords);
        passwords->SetMode(spAddList);
        passwords->AddPassword(u"secret");
        // Characters outside ASCII show that passwords keep their full width in the stream.
        passwords->AddPassword(u"\u79D8\u5BC6");
        TqmSqlStatementBlock* compound = AddBlock(*block, true);
        // A negative number, so the round trip covers the sign as well.
        AddStatement(*compound, u"inner")->TransactionStep = -1;
        auto* holder = qmNew<TestHolder>(compound);
        compound->AddStatement(holder);
        // The owner is the list and not the holder, and the round trip test checks that reading
        // restores such parents.
        auto* column = qmNew<TqmSqlColumn>(holder->Items);
        column->SetColumnName(Tokens.Make(u"\"Order Date\""));
        holder->Items->Add(column);
        auto* item = qmNew<TqmSqlInsertItem>(holder->Items);
        item->SetColumnNameStr(u"price");
        holder->Items->Add(item);
        auto* versioned = qmNew<TestVersioned>(holder);
        versioned->Value = 42;
        holder->Child = versioned;
        return block;
    }

    // Returns the error that reading raises. If the bytes are accepted after all, the node is
    // freed, so a failing test does not leak as well.
    Raised ReadRaised(const std::vector<uint8_t>& aBytes, TqmSqlNode* aOwner = nullptr)
    {
        return RaisedBy(
            [&]
            {
                TqmSqlNode* node = ReadNodeFrom(aBytes, aOwner);
                qmFreeAndNil(node);
            });
    }
};

TEST_F(StreamingTest, ATreeReadBackEqualsTheTreeWritten)
{
    TqmSqlBlock* block = SampleTree();
    std::vector<uint8_t> bytes = StreamNode(*block);
    TqmSqlNode* read = ReadNodeFrom(bytes);
    ASSERT_NE(dynamic_cast<TqmSqlBlock*>(read), nullptr);
    // Equality is asked from both sides, because each node compares with its own code.
    EXPECT_TRUE(read->Equals(block));
    EXPECT_TRUE(block->Equals(read));
    EXPECT_EQ(read->ToString(), block->ToString());
    EXPECT_EQ(read->ToString(), u" RUN first;SET PASSWORDS ADD 'secret', '\u79D8\u5BC6'; RUN inner;  HOLD ( "
                                u"\"Order Date\", price); ;");
    // Writing the copy again must give the same bytes, which also covers fields that the text does
    // not show.
    EXPECT_EQ(StreamNode(*read), bytes);

    // Index 2 is the compound statement, after \"first\" and SET PASSWORDS. The casts below rely
    // on the order in which SampleTree adds its nodes.
    auto* compound = static_cast<TqmSqlStatementBlock*>(static_cast<TqmSqlBlock*>(read)->StatementList()[2]);
    EXPECT_TRUE(compound->Atomic());
    auto* holder = static_cast<TestHolder*>(compound->StatementList()[1]);
    EXPECT_EQ(holder->Parent(), compound);
    EXPECT_EQ(holder->Items->GetItem(0)->Parent(), holder->Items);
    EXPECT_EQ(static_cast<TestVersioned*>(holder->Child)->VersionSeen, 2);
    qmFreeAndNil(read);
    qmFreeAndNil(block);
}

TEST_F(StreamingTest, EachRecordIsReadWithItsOwnVersion)
{
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    auto* holder = qmNew<TestHolder>(block);
    block->AddStatement(holder);
    auto* outer = qmNew<TestVersioned>(holder);
    holder->Child = outer;
    outer->Child = qmNew<TestVersioned>(outer);
    // Only the outer node is written, so its record starts at offset 0.
    std::vector<uint8_t> bytes = StreamNode(*outer);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5),
              (std::vector<uint8_t>{0xFF, 2, 0, 0, 0}));
    // The child's record: after the header (1 + 4 + 14), the value (4) and the presence flag (1).
    ASSERT_EQ(bytes[24], 0xFF);
    EXPECT_EQ(bytes[25], 2);
    // Offset 25 is the lowest byte of the child's version. The child now claims version 1 inside a
    // parent of version 2.
    bytes[25] = 1;

    TqmSqlNode* read = ReadNodeFrom(bytes, holder);
    auto* versioned = static_cast<TestVersioned*>(read);
    EXPECT_EQ(versioned->VersionSeen, 2);
    EXPECT_EQ(static_cast<TestVersioned*>(versioned->Child)->VersionSeen, 1);
    // After the child has been read, the reader must return to the parent's version; otherwise the
    // parent's remaining fields would be read by the child's rules.
    EXPECT_EQ(versioned->VersionAfterChild, 2);
    TqmSqlNode::FreeNode(read);

    // A version the class does not know yet is refused.
    bytes[1] = 3;
    // Offset 1 is the lowest byte of the outer version, so the record now claims version 3.
    Raised raised = ReadRaised(bytes);
    EXPECT_EQ(raised.Code, qmSqlDamagedTreeErrorCode);
    EXPECT_NE(raised.Message.find(u"version 3"), std::u16string::npos)
        << std::string(raised.Message.begin(), raised.Message.end());
    qmFreeAndNil(block);
}

TEST_F(StreamingTest, TheOlderRecordFormIsReadAsVersionOne)
{
    // A statement block in the older form holding a current record and an older one.
    Bytes bytes;
    // The older form has neither marker nor version: the class name comes first, and the 2 is the
    // number of statements.
    bytes.PString("TqmSqlStatementBlock").Int(2);
    // After the text come a flag byte and an integer. The flag is 1 in the second statement, which
    // is why that one answers as DDL below.
    bytes.Node("TestStatement").LString("a").Byte(0).Int(0);
    bytes.PString("TestStatement").LString("b").Byte(1).Int(1);
    // The atomic flag follows the statements, so it is found only if both records were read to
    // their exact end.
    bytes.Byte(1);
    TqmSqlNode* read = ReadNodeFrom(bytes.Data);
    auto* block = dynamic_cast<TqmSqlStatementBlock*>(read);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->Atomic());
    ASSERT_EQ(block->StatementList().size(), 2u);
    EXPECT_EQ(block->ToString(), u" RUN a;  RUN b; ");
    EXPECT_TRUE(block->StatementList()[1]->IsDDLStatement());
    qmFreeAndNil(read);

    // An empty class name is followed by the name.
    Bytes named;
    // The empty name in the header is not an error by itself; the real name is taken from the
    // string after it.
    named.Node("").PString("TqmSqlColumn").LString("x");
    read = ReadNodeFrom(named.Data, nullptr);
    EXPECT_EQ(read->ToString(), u" x");
    TqmSqlNode::FreeNode(read);
}

TEST_F(StreamingTest, PrimitiveValuesHaveTheirWidths)
{
    TqmMemoryStream stream;
    TqmSqlPSMWriter writer(stream);
    writer.WriteWString(u"");
    // An empty string is its four-byte length and nothing more.
    EXPECT_EQ(stream.Size(), 4);
    writer.WriteLString(u"abc");
    EXPECT_EQ(stream.Size(), 4 + 4 + 3);
    // The length byte cannot hold 300, so the name is cut to 255 characters and the stream grows
    // from 11 to 267 bytes.
    writer.WritePString(std::u16string(300, u'n'));
    EXPECT_EQ(stream.Size(), 11 + 1 + 255);
    writer.WriteWString(u"\u3042z");
    writer.WriteInt64(-2);
    writer.WriteBool(true);
    writer.WriteByte(7);
    writer.WriteLString(u"");

    // The values carry no type marks, so they must be read back in exactly the order in which they
    // were written.
    stream.SetPosition(0);
    TqmSqlPSMReader reader(stream);
    EXPECT_EQ(reader.ReadWString(), u"");
    EXPECT_EQ(reader.ReadLString(), u"abc");
    EXPECT_EQ(reader.ReadPString(), std::u16string(255, u'n'));
    EXPECT_EQ(reader.ReadWString(), u"\u3042z");
    EXPECT_EQ(reader.ReadInt64(), -2);
    EXPECT_TRUE(reader.ReadBool());
    EXPECT_EQ(reader.ReadByte(), 7);
    EXPECT_EQ(reader.ReadLString(), u"");
    EXPECT_EQ(reader.Version(), 1);
}

TEST_F(StreamingTest, TheRegistryKnowsEachClassOnce)
{
    EXPECT_EQ(RaisedBy([] { RegisterPSMNodeClass(TqmSqlBlock::StaticClass()); }).Message,
              u"Class already registered");
    // An empty name gives null, while an unknown one raises.
    EXPECT_EQ(CreatePSMNode(u"", nullptr), nullptr);
    EXPECT_EQ(RaisedBy([] { CreatePSMNode(u"TqmSqlNope", nullptr); }).Message,
              u"Type TqmSqlNope is not registered with the PSM streaming system");
    TqmSqlNode* block = CreatePSMNode(u"tqmsqlblock", nullptr);
    // The lookup ignores case, and the node reports the registered spelling.
    EXPECT_EQ(block->ClassName(), u"TqmSqlBlock");
    qmFreeAndNil(block);
}

// ---------------------------------------------------------------------------------------------------
// Damaged streams

TEST_F(StreamingTest, DamagedStreamsAreRefusedWithAClearError)
{
    // Returns a copy of the builder, so the result outlives the temporary object that the chain
    // worked on.
    auto statementBlock = [](int32_t aCount) { return Bytes().Node("TqmSqlStatementBlock").Int(aCount); };
    struct Case
    {
        const char* Name;
        std::vector<uint8_t> Data;
        const char16_t* Reason;
    };
    // The reason shows where reading stopped. Counts are refused before an item is read: a million
    // statements with one byte left fail on the count. The check allows for item size: after the
    // password count of 3 there are 5 bytes, enough for one byte each but not for three strings
    // with four-byte lengths.
    const Case cases[] = {
        {"empty", {}, u"a byte of 1 bytes where 0 are left"},
        {"marker only", Bytes().Byte(0xFF).Data, u"an integer of 4 bytes where 0 are left"},
        {"version 0", Bytes().Node("TqmSqlColumn", 0).LString("x").Data, u"version 0"},
        {"version negative", Bytes().Node("TqmSqlColumn", -5).LString("x").Data, u"version -5"},
        {"class name beyond the end", Bytes().Byte(40).Ascii("TqmSql").Data, u"a class name of 40 bytes"},
        {"no class name", Bytes().Node("").PString("").Data, u"a node record without class name"},
        {"negative statement count", statementBlock(-1).Data, u"a count of -1 items"},
        {"statement count beyond the bytes", statementBlock(1000000).Byte(0).Data,
         u"a count of 1000000 items"},
        {"missing atomic flag", statementBlock(0).Data, u"a byte of 1 bytes where 0 are left"},
        {"Boolean of value 2", statementBlock(0).Byte(2).Data, u"a Boolean of value 2"},
        {"negative string length", Bytes().Node("TqmSqlColumn").Int(-3).Data, u"a string of -3 bytes"},
        {"string beyond the end", Bytes().Node("TqmSqlColumn").Int(100).Ascii("abc").Data,
         u"a string of 100 bytes"},
        {"string length near 2^31", Bytes().Node("TqmSqlColumn").Int(0x7FFFFFFF).Data,
         u"a string of 2147483647 bytes"},
        {"statement that is no statement", statementBlock(1).Node("TqmSqlColumn").LString("c").Byte(0).Data,
         u"a TqmSqlColumn where a TqmSqlRootNode belongs"},
        {"SET PASSWORDS mode 7", Bytes().Node("TqmSqlSetPasswords").Int(7).Int(0).Data,
         u"a SET PASSWORDS mode of 7"},
        {"password count beyond the bytes",
         Bytes().Node("TqmSqlSetPasswords").Int(1).Int(3).LString("a").Data, u"a count of 3 items"},
        {"node list count beyond the bytes", Bytes().Node("TqmSqlNodeList").Int(50).Byte(1).Data,
         u"a count of 50 items"},
        {"truncated child", Bytes().Node("TestVersioned", 2).Int(1).Byte(1).Byte(0xFF).Int(1).Data,
         u"a byte of 1 bytes where 0 are left"},
    };
    for (const Case& c : cases)
    {
        Raised raised = ReadRaised(c.Data);
        EXPECT_EQ(raised.Code, qmSqlDamagedTreeErrorCode) << c.Name;
        EXPECT_NE(raised.Message.find(c.Reason), std::u16string::npos)
            << c.Name << ": " << std::string(raised.Message.begin(), raised.Message.end());
        EXPECT_TRUE(raised.Message.starts_with(u"The stored SQL node tree is damaged: ")) << c.Name;
    }
    // An unknown class is named.
    EXPECT_EQ(ReadRaised(Bytes().Node("TqmSqlSELECTX").Data).Message,
              u"Type TqmSqlSELECTX is not registered with the PSM streaming system");
}

TEST_F(StreamingTest, NestingDeeperThanTheLimitIsRefused)
{
    // Nodes that hang below their owner stop at the depth limit of the tree.
    Bytes chain;
    // Runs up to and including the limit, one record more than it allows. Each record ends with a
    // presence flag of 1, so the next one is read as its child.
    for (int32_t level = 0; level <= qmSqlMaxNodeDepth; ++level)
        chain.Node("TestVersioned", 1).Int(level).Byte(1);
    // Gives the chain a parent to hang from, so that the depth of the tree is counted.
    TqmSqlBlock* owner = qmNew<TqmSqlBlock>(nullptr);
    Raised raised = ReadRaised(chain.Data, owner);
    qmFreeAndNil(owner);
    EXPECT_EQ(raised.Message,
              Format(u"Error in statement: The statement is nested too deeply (more than %d levels)",
                     {qmSqlMaxNodeDepth}));

    // Scripts start a tree of their own, so only the reader's count of nested records stops them.
    Bytes scripts;
    // Each script announces one statement, which is the next script. The loop writes two records
    // more than the limit, so the count of nesting is exceeded before the bytes run out.
    for (int32_t level = 0; level <= qmSqlMaxNodeDepth + 1; ++level)
        scripts.Node("TqmSqlBlock").Int(1);
    raised = ReadRaised(scripts.Data);
    EXPECT_EQ(raised.Code, qmSqlDamagedTreeErrorCode);
    EXPECT_NE(raised.Message.find(Format(u"nodes nested more than %d levels deep", {qmSqlMaxNodeDepth})),
              std::u16string::npos)
        << std::string(raised.Message.begin(), raised.Message.end());
}

// Every prefix of a valid stream, and the stream with bytes changed at random, is read or refused with
// an engine error: never a crash, a leak or a read past the end (the sanitizers watch).
TEST_F(StreamingTest, TruncatedAndScrambledStreamsNeverCrash)
{
    TqmSqlBlock* block = SampleTree();
    std::vector<uint8_t> bytes = StreamNode(*block);
    qmFreeAndNil(block);

    // Tells whether the bytes were accepted. Only engine errors count as a refusal; another kind
    // of exception leaves the lambda and fails the test.
    auto readOrRefuse = [&](const std::vector<uint8_t>& aBytes)
    {
        try
        {
            TqmSqlNode* node = ReadNodeFrom(aBytes);
            qmFreeAndNil(node);
            return true;
        }
        catch (const EqmBaseException&)
        {
            return false;
        }
    };
    // Each shorter prefix must be refused, since the tree needs its bytes to the last one.
    for (size_t length = 0; length < bytes.size(); ++length)
        EXPECT_FALSE(readOrRefuse(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length))) << length;
    EXPECT_TRUE(readOrRefuse(bytes));

    const char* scale = std::getenv("QM_TEST_SCALE");
    // The variable multiplies the 300 rounds. Text that is no number, zero and negative values
    // count as 1, so the rounds never drop below 300.
    int rounds = 300 * (scale ? std::max(1, std::atoi(scale)) : 1);
    // The fixed seed makes every run change the same bytes, so a failure can be repeated.
    std::mt19937 random(20240517);
    for (int round = 0; round < rounds; ++round)
    {
        std::vector<uint8_t> scrambled = bytes;
        // Makes one to four changes to a fresh copy. A change may hit the same place twice or
        // write the value already there.
        for (int changes = 1 + int(random() % 4); changes > 0; --changes)
            scrambled[random() % scrambled.size()] = uint8_t(random());
        // The answer is ignored because changed bytes can still form a valid tree, for instance
        // when only a letter of a name differs.
        readOrRefuse(scrambled);
    }
}

} // namespace
} // namespace qm::sqltest
