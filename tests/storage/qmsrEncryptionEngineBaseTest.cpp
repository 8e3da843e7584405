/*
 * Tests the registry of encryption engine classes and the default operations of the engine base.
 * Fake classes are registered under a name, a side and a priority, and the static calls then look
 * them up, ask them for sizes or have them create engines. The fakes belong to the fixture while
 * the registry is shared by the whole process, so each test has to end with them unregistered.
 * Failures arrive in two ways: some calls throw, while CreateEngine returns a code and leaves the
 * text to be fetched separately.
 */
#include "storage/qmsrEncryptionEngineBase.h"

#include "storage/qmsrBufferManager.h"

#include "platform/Exceptions.h"
#include "platform/StringList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qm::test
{
namespace
{

// An engine that copies blocks unchanged and remembers the randomizer it was given.
class FakeEngine : public TqmBaseEncryptionEngine
{
  public:
    explicit FakeEngine(TqmEncryptionEngineClassRef aClass) : fClass(aClass) {}

    TqmEncryptionEngineClassRef ClassType() const override { return fClass; }
    void CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t aRandomizer) override
    {
        // Input and output may overlap here, which memcpy would not allow.
        std::memmove(aBlockOut, aBlockIn, aBlockLen);
        LastRandomizer = aRandomizer;
    }
    // Leaves the block as it is, which undoes CodeBlock because that only copies.
    void DecodeBlock(void*, uint32_t, uint32_t aRandomizer) override { LastRandomizer = aRandomizer; }

    uint32_t LastRandomizer = 0;

  private:
    TqmEncryptionEngineClassRef fClass;
};

// Stands in for an engine class with chosen sizes. A non-zero aFailCode makes Create throw instead
// of returning an engine, which drives the error path of CreateEngine.
class FakeClass : public TqmEncryptionEngineClass
{
  public:
    FakeClass(const char16_t* aName, uint32_t aHeader = 0, uint32_t aChecksum = 0, uint32_t aPerBlock = 0,
              int64_t aFailCode = 0)
        : fName(aName), fHeader(aHeader), fChecksum(aChecksum), fPerBlock(aPerBlock), fFailCode(aFailCode)
    {
    }

    const char16_t* ClassName() const override { return fName; }
    TqmBaseEncryptionEngine* Create(const std::u16string&, bool, bool, uint8_t*,
                                    const TqmUnicodeStrings&) const override
    {
        if (fFailCode != 0)
            throw EqmBaseEncryptionEngineException(fFailCode, u"refused by %s", {std::u16string(fName)});
        // Comes from qmNew, so whoever receives the engine releases it with qmFree.
        return qmNew<FakeEngine>(this);
    }
    uint32_t beeReservedSpacePerBlock(TqmBlockSize aBlockSize) const override
    {
        // Adding the block size makes the result depend on the argument, so a test can tell that
        // the caller's size got through.
        return fPerBlock + aBlockSize;
    }
    uint32_t beeReservedHeaderSpace() const override { return fHeader; }
    uint32_t beeChecksumSize() const override { return fChecksum; }

  private:
    const char16_t* fName;
    uint32_t fHeader, fChecksum, fPerBlock;
    int64_t fFailCode;
};

// Returns the message so the caller can check its text. A missing exception is recorded as a
// failure and gives an empty string; an exception outside EqmBaseException escapes to the test
// framework.
std::u16string ExpectCode(uint32_t aCode, const std::function<void()>& aCall)
{
    try
    {
        aCall();
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_EQ(e.ErrorCode(), aCode) << e.what();
        return e.Message();
    }
    ADD_FAILURE() << "no exception, expected code " << aCode;
    return {};
}

// Fetches the text that belongs to a code CreateEngine returned, so call it right after that,
// before another conversion can replace it.
std::u16string PendingMessage(uint32_t aCode)
{
    uint32_t code;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(code, message);
    EXPECT_EQ(code, aCode);
    return message;
}

std::vector<std::u16string> Lines(const TStrings& aList)
{
    std::vector<std::u16string> lines;
    for (int i = 0; i < aList.Count(); ++i)
        lines.push_back(aList.Get(i));
    return lines;
}

// The fakes stay out of the registries once a test ends, whatever it did.
class EncryptionRegistryTest : public ::testing::Test
{
  protected:
    // Runs after a failed ASSERT too, and before the fixture's fields are destroyed, so no pointer
    // to them stays registered. Unregister must accept a class without entries, since no test
    // registers all five.
    void TearDown() override
    {
        for (const FakeClass* cls : {&fLow, &fHigh, &fServer, &fSized, &fFailing})
            TqmBaseEncryptionEngine::Unregister(cls);
    }

    FakeClass fLow{u"TLowEngine"};
    FakeClass fHigh{u"THighEngine"};
    FakeClass fServer{u"TServerEngine"};
    FakeClass fSized{u"TSizedEngine", 40, 8, 20};
    FakeClass fFailing{u"TFailingEngine", 0, 0, 0, 9986};
};

TEST_F(EncryptionRegistryTest, NamesIgnoreCaseSidesAreApartAndTheHighestPriorityWins)
{
    TqmBaseEncryptionEngine::Register(&fLow, u"Alpha", false, 1);
    TqmBaseEncryptionEngine::Register(&fHigh, u"ALPHA", false, 2);
    TqmBaseEncryptionEngine::Register(&fServer, u"alpha", true, 0);
    EXPECT_EQ(TqmBaseEncryptionEngine::FindEngine(u"alpha", false), &fHigh);
    EXPECT_EQ(TqmBaseEncryptionEngine::FindEngine(u"aLPHa", true), &fServer);
    EXPECT_FALSE(TqmBaseEncryptionEngine::HasEngine(u"Beta", false));
    EXPECT_FALSE(TqmBaseEncryptionEngine::HasEngine(u"", false));
    // Clashes with fHigh, which already holds priority 2 under this name on the same side; the
    // different case of the name does not keep them apart.
    EXPECT_THROW(TqmBaseEncryptionEngine::Register(&fServer, u"Alpha", false, 2), EStringListError)
        << "one priority per name";

    TStringList list;
    // Seeded so that the comparison below fails if the call appends to the list instead of
    // replacing its content.
    list.Add(u"left over");
    TqmBaseEncryptionEngine::GetRegisteredEngines(list, false);
    // Two entries share the name but it is listed once, spelled as first registered, after an
    // empty name that is there even when no engine is.
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"", u"Alpha"}));

    // A negative priority orders as its eight hexadecimal digits: above every positive one.
    TqmBaseEncryptionEngine::Register(&fLow, u"Alpha", false, -1);
    // -1 becomes FFFFFFFF, which sorts above the 00000002 of fHigh.
    EXPECT_EQ(TqmBaseEncryptionEngine::FindEngine(u"Alpha", false), &fLow);

    // fLow holds two entries by now, at 1 and -1. A leftover at -1 would show in the next check,
    // one at 1 only in the HasEngine check after fHigh is gone.
    TqmBaseEncryptionEngine::Unregister(&fLow);
    EXPECT_EQ(TqmBaseEncryptionEngine::FindEngine(u"Alpha", false), &fHigh)
        << "every entry of the class goes";
    TqmBaseEncryptionEngine::Unregister(&fHigh);
    TqmBaseEncryptionEngine::Unregister(&fServer);
    EXPECT_FALSE(TqmBaseEncryptionEngine::HasEngine(u"Alpha", false));
    EXPECT_FALSE(TqmBaseEncryptionEngine::HasEngine(u"Alpha", true));
    TqmBaseEncryptionEngine::GetRegisteredEngines(list, true);
    EXPECT_EQ(Lines(list), std::vector<std::u16string>{u""});
}

TEST_F(EncryptionRegistryTest, ReservedSpaceAndUnknownNames)
{
    TqmBaseEncryptionEngine::Register(&fSized, u"Sized", true, 0);
    EXPECT_EQ(TqmBaseEncryptionEngine::ReservedHeaderSpace(u"", true), 0u) << "no engine, no space";
    // 40 for the header plus 8 for the checksum.
    EXPECT_EQ(TqmBaseEncryptionEngine::ReservedHeaderSpace(u"sized", true), 48u) << "header and checksum";
    // 20 from the fake plus 2, the numeric value of qmbs16k; the checksum size is not added here.
    EXPECT_EQ(TqmBaseEncryptionEngine::ReservedSpacePerBlock(u"Sized", true, qmbs16k), 22u);

    struct Case
    {
        const char* What;
        std::function<void()> Call;
        std::u16string Name;
    };
    // An empty name is an error for block space, although header space answers 0 for it.
    const Case cases[] = {
        {"header space, other side", [] { TqmBaseEncryptionEngine::ReservedHeaderSpace(u"Sized", false); },
         u"Sized"},
        {"block space, unknown",
         [] { TqmBaseEncryptionEngine::ReservedSpacePerBlock(u"Nope", true, qmbs4k); }, u"Nope"},
        {"block space, empty name", [] { TqmBaseEncryptionEngine::ReservedSpacePerBlock(u"", true, qmbs4k); },
         u""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        std::u16string message;
        try
        {
            c.Call();
            ADD_FAILURE() << "no exception";
        }
        catch (const EqmBaseEncryptionEngineException& e)
        {
            EXPECT_EQ(e.ErrorCode(), 15503u);
            message = e.Message();
        }
        EXPECT_NE(message.find(u"Unknown encryption engine: \"" + c.Name + u"\""), std::u16string::npos);
    }

    // The pointer starts out non-null to prove that a failed CreateEngine resets it. The object is
    // on the stack, so the call may only overwrite the pointer, never free what it points to.
    FakeEngine stale(&fSized);
    TqmBaseEncryptionEngine* engine = &stale;
    EXPECT_EQ(TqmBaseEncryptionEngine::CreateEngine(u"Nope", {}, nullptr, true, true, engine), 15503u);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(PendingMessage(15503), u"Unknown encryption engine: \"Nope\"");
}

TEST_F(EncryptionRegistryTest, EnginesAreMadeByCodeAndTheBaseOperationsBehave)
{
    TqmBaseEncryptionEngine::Register(&fFailing, u"Failing", false, 0);
    TqmBaseEncryptionEngine::Register(&fSized, u"Sized", false, 0);
    TqmBaseEncryptionEngine* engine = nullptr;
    // The exception thrown in Create does not reach the caller; its code becomes the return value.
    EXPECT_EQ(TqmBaseEncryptionEngine::CreateEngine(u"Failing", {}, nullptr, false, false, engine), 9986u);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(PendingMessage(9986), u"refused by TFailingEngine")
        << "the exception's text goes with its code";

    // ASSERT rather than EXPECT, because everything below dereferences the engine.
    ASSERT_EQ(TqmBaseEncryptionEngine::CreateEngine(u"Sized", {u"pw"}, nullptr, false, false, engine), 0u);
    ASSERT_NE(engine, nullptr);
    // Valid because FakeClass::Create makes nothing but FakeEngine objects.
    auto* fake = static_cast<FakeEngine*>(engine);
    EXPECT_EQ(engine->ClassType(), &fSized);
    EXPECT_EQ(engine->beeChecksumSize(), 8u);
    // FakeEngine does not override these two: the base accepts any password and has none to
    // extract.
    EXPECT_EQ(engine->AuthenticatePassword({u"whatever"}), 0u);
    EXPECT_EQ(engine->ExtractPassword(), u"");

    // The file passes the block number; the engine sees block number x block length.
    std::vector<uint8_t> in(4096, 7), out(4096, 0), cookie{1, 2}, checksum;
    engine->CodeBlockEx(in.data(), out.data(), 4096, 3, cookie, checksum);
    EXPECT_EQ(fake->LastRandomizer, 3u * 4096);
    EXPECT_EQ(out, in);
    EXPECT_EQ(cookie, (std::vector<uint8_t>{1, 2})) << "the base keeps the cookie";
    // 0x100000 x 4096 is exactly 2^32, leaving 0 in 32 bits. Unlike coding, decoding empties the
    // cookie.
    engine->DecodeBlockEx(out.data(), 4096, 0x100000, cookie);
    EXPECT_EQ(fake->LastRandomizer, 0u) << "the product wraps at 32 bits";
    EXPECT_TRUE(cookie.empty());

    uint8_t header[48] = {};
    std::u16string message = ExpectCode(12289, [&] { engine->ChangePassword(header, u"new"); });
    EXPECT_NE(message.find(u"ChangePassword not supported by TSizedEngine"), std::u16string::npos);
    // Reporting a checksum size of 8 is not enough to get checksums: the base version of this call
    // throws.
    EXPECT_THROW(engine->beeAddChecksumForBlock(in.data(), 4096, 1, checksum), EqmBufferManagerException);
    qmFree(engine);
}

} // namespace
} // namespace qm::test
