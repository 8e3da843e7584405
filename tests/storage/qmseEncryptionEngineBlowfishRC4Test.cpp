/*
 * Tests an encryption engine first on its own, through its password and block calls, and then
 * underneath table files, the block cache and journal recovery. Two helpers undo the enciphering
 * with the bare cipher, so the stored bytes are checked without relying on the engine's own
 * decoding. The engine tests register the engine in SetUp, which has to happen before MakeEngine
 * can find it by name. The table tests write through a transaction, look at the raw file, then
 * close the table and reopen it with a list of passwords, so that what they read back comes from
 * the file and not from the cache.
 */
#include "storage/qmseEncryptionEngineBlowfishRC4.h"

#include "storage/StorageTestSupport.h"
#include "storage/qmseJournalEngine.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm::test
{
namespace
{

// The expected built-in keys are spelled out here, and a test compares them with DefaultKey() and
// deciphers a block with them. A changed key in the engine therefore fails a test; without that,
// tables created without a password would stop opening.
constexpr char cUserKey[] = "Jm4qT8vW2xL6nR0pZ3cY7hK1sD5fG9bN2eU6iO0aQ4wE8rT3yM7uP1lS5kV9jH2x";
constexpr char cServerKey[] = "Rf8tB3nQ6wZ1kX9mD4vL7cP2hS5yJ0gT3uE8oA6rN1iW4qK7eG2xC9bM5zY0lF3d";

// Deleter for EnginePtr: engines come out of CreateEngine and go back through qmFree, not through
// delete. It takes the base class pointer, to which the derived pointer held by EnginePtr
// converts.
struct EngineFree
{
    void operator()(TqmBaseEncryptionEngine* aEngine) const { qmFree(aEngine); }
};
using EnginePtr = std::unique_ptr<TqmBlowfishRC4EncryptionEngine, EngineFree>;

// The engine "sy3fPpxucqv" of one side, made through the registry.
uint32_t MakeEngine(bool aServer, const TqmUnicodeStrings& aPasswords, uint8_t* aHeader, bool aCreating,
                    EnginePtr& aEngine)
{
    // Starts as null so that a refusal by CreateEngine, which makes no engine, reaches the caller
    // as an empty aEngine.
    TqmBaseEncryptionEngine* engine = nullptr;
    uint32_t result = TqmBaseEncryptionEngine::CreateEngine(qmBlowfishRC4EngineName, aPasswords, aHeader,
                                                            aCreating, aServer, engine);
    // The reset also happens after a refusal, so an engine that aEngine held before is released
    // and cannot be mistaken for a new one. The cast relies on the name being registered for this
    // class on both sides.
    aEngine.reset(static_cast<TqmBlowfishRC4EncryptionEngine*>(engine));
    return result;
}

// Fetches the error left behind by a call that reported its failure as a return value instead of
// throwing. aMessage may be null when just the code matters.
uint32_t PendingCode(std::u16string* aMessage = nullptr)
{
    uint32_t code;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(code, message);
    if (aMessage) *aMessage = message;
    return code;
}

// The data key in a key header, unwrapped by hand with salt and password; aMacOk tells whether the
// key header's MAC matched.
std::string UnwrapByHand(const uint8_t* aKeyHeader, const std::string& aPassword, bool& aMacOk)
{
    // The wrapping key is the 16 salt bytes followed directly by the password bytes. The explicit
    // length keeps zero bytes inside the salt, where a conversion from a C string would stop. The
    // rest of the header is the IV at 16 to 23, the wrapped data key at 24 to 39 and the MAC at 40
    // to 47, 48 bytes together.
    std::string wrapping(reinterpret_cast<const char*>(aKeyHeader), 16);
    wrapping += aPassword;
    TqmBlowFishRC4 cipher(wrapping);
    cipher.ResetIV(qmGetCardinal(aKeyHeader, 16), qmGetCardinal(aKeyHeader, 20));
    uint8_t key[16];
    // Deciphers a copy, because Decode works in place and callers unwrap the same header again
    // with another password.
    std::memcpy(key, aKeyHeader + 24, 16);
    cipher.Decode(key, 16);
    uint8_t mac[8];
    // The MAC comes out of the state the cipher has after Decode, so Final has to follow it.
    cipher.Final(mac);
    aMacOk = std::memcmp(mac, aKeyHeader + 40, 8) == 0;
    // The bytes are returned even when the MAC did not match; they are then not the data key, so
    // callers have to look at aMacOk before using them.
    return std::string(reinterpret_cast<const char*>(key), 16);
}

// Deciphers an enciphered image of n bytes by hand: contents before the trailer, IV at n - 16, MAC at
// n - 8. True when the MAC matches.
bool DecipherByHand(const std::string& aKey, uint8_t* aBlock, uint32_t n)
{
    // For n = 4096 the contents are bytes 0 to 4079, the two IV words lie at 4080 and 4084, and
    // the MAC fills 4088 to 4095. The block is deciphered in place, so it is changed even when the
    // result is false.
    TqmBlowFishRC4 cipher(aKey);
    cipher.ResetIV(qmGetCardinal(aBlock, n - 16), qmGetCardinal(aBlock, n - 12));
    // Stops short of the trailer, which leaves the stored MAC untouched for the comparison below.
    cipher.Decode(aBlock, n - 16);
    uint8_t mac[8];
    cipher.Final(mac);
    return std::memcmp(mac, aBlock + n - 8, 8) == 0;
}

// Test contents that differ along the block. The step of 7 runs through all 256 byte values in
// every 256 bytes, and i >> 8 shifts each such stretch by one so that neighbouring stretches are
// not equal. With seed 3, byte 0 is 3, byte 1 is 10 and byte 256 is 4.
std::vector<uint8_t> Pattern(uint32_t aSize, uint8_t aSeed)
{
    std::vector<uint8_t> bytes(aSize);
    for (uint32_t i = 0; i < aSize; ++i)
        bytes[i] = uint8_t(aSeed + i * 7 + (i >> 8));
    return bytes;
}

// ---------------------------------------------------------------------------------------------------
// The engine on its own

class BlowfishEngineTest : public ::testing::Test
{
  protected:
    // Start and Stop have to stay paired, since the registration lives until the last Stop.
    void SetUp() override { qmseEncryptionEngineBlowfishRC4Start(); }
    void TearDown() override { qmseEncryptionEngineBlowfishRC4Stop(); }

    // A key header inside guard bytes, so that a write beyond its 48 bytes shows.
    struct Header
    {
        // The 64 bytes are 8 guard bytes, the 48 of the key header and 8 more guard bytes, all
        // preset to 0xEE. The preset also lets a test prove that a refused call wrote nothing at
        // all.
        Header() { Bytes.fill(0xEE); }
        uint8_t* Key() { return Bytes.data() + 8; }
        bool GuardsIntact() const
        {
            // Checks both guards in one pass: bytes 0 to 7 before the header and 56 to 63 behind
            // it.
            for (size_t i = 0; i < 8; ++i)
                if (Bytes[i] != 0xEE || Bytes[56 + i] != 0xEE) return false;
            return true;
        }
        std::array<uint8_t, 64> Bytes;
    };
};

TEST_F(BlowfishEngineTest, RegisteredOnBothSidesWithTheirSizes)
{
    for (bool server : {false, true})
    {
        // The upper-case spelling checks that engine names are found regardless of case.
        EXPECT_TRUE(TqmBaseEncryptionEngine::HasEngine(u"SY3FPPXUCQV", server));
        EXPECT_EQ(TqmBaseEncryptionEngine::ReservedHeaderSpace(qmBlowfishRC4EngineName, server), 48u);
        // The space per block is the trailer of 8 bytes IV and 8 bytes MAC, so it does not grow
        // with the block size.
        for (TqmBlockSize size : {qmbs4k, qmbs8k, qmbs16k, qmbs32k, qmbs64k})
            EXPECT_EQ(TqmBaseEncryptionEngine::ReservedSpacePerBlock(qmBlowfishRC4EngineName, server, size),
                      16u);
    }
    // One name leads to two classes, one per side; the server flag picks between them.
    EXPECT_EQ(TqmBaseEncryptionEngine::FindEngine(qmBlowfishRC4EngineName, false),
              TqmUserBlowfishRC4EncryptionEngine::ClassInfo());
    EXPECT_EQ(TqmBaseEncryptionEngine::FindEngine(qmBlowfishRC4EngineName, true),
              TqmServerBlowfishRC4EncryptionEngine::ClassInfo());
    // This undoes the single Start of SetUp, so the engine has to disappear from the registry.
    qmseEncryptionEngineBlowfishRC4Stop();
    EXPECT_FALSE(TqmBaseEncryptionEngine::HasEngine(qmBlowfishRC4EngineName, false))
        << "the last stop unregisters";
    // Registers again so that the Stop in TearDown has a Start to match.
    qmseEncryptionEngineBlowfishRC4Start();
}

TEST_F(BlowfishEngineTest, KeyHeaderAndBlockTrailerHaveTheStoredLayout)
{
    Header header;
    EnginePtr engine;
    ASSERT_EQ(MakeEngine(false, {u"secret"}, header.Key(), true, engine), 0u);
    EXPECT_TRUE(header.GuardsIntact()) << "the key header is 48 bytes";

    // Salt and password unwrap the data key, and the MAC at 40 covers it.
    bool macOk = false;
    std::string dataKey = UnwrapByHand(header.Key(), "secret", macOk);
    EXPECT_TRUE(macOk);
    // A password differing just in the case of one letter gives another wrapping key, which the
    // MAC has to expose.
    UnwrapByHand(header.Key(), "Secret", macOk);
    EXPECT_FALSE(macOk);

    // Blocks are keyed with the data key: contents enciphered, IV and MAC in the last 16 bytes.
    for (uint32_t n : {4096u, 8192u, 65536u})
    {
        SCOPED_TRACE(n);
        std::vector<uint8_t> plain = Pattern(n, uint8_t(n >> 10));
        std::vector<uint8_t> stored(n, 0);
        engine->CodeBlock(plain.data(), stored.data(), n, 0);
        // The comparison ends at n - 16 because the trailer replaces the last 16 bytes of the
        // block; whatever the plain block held there is not stored.
        EXPECT_NE(std::memcmp(stored.data(), plain.data(), n - 16), 0);
        // Asserted rather than expected, since the next line compares the contents this call
        // deciphers in place.
        ASSERT_TRUE(DecipherByHand(dataKey, stored.data(), n));
        EXPECT_EQ(std::memcmp(stored.data(), plain.data(), n - 16), 0);
    }

    // Salt, IV and data key are fresh for every table, even under the same password.
    Header other;
    EnginePtr second;
    ASSERT_EQ(MakeEngine(false, {u"secret"}, other.Key(), true, second), 0u);
    EXPECT_NE(std::memcmp(header.Key(), other.Key(), 16), 0) << "salt";
    EXPECT_NE(std::memcmp(header.Key() + 16, other.Key() + 16, 8), 0) << "IV";
    EXPECT_NE(UnwrapByHand(other.Key(), "secret", macOk), dataKey) << "data key";
}

TEST_F(BlowfishEngineTest, WithoutKeyHeaderEachSideUsesItsBuiltInKey)
{
    struct Case
    {
        bool Server;
        const char* Key;
    };
    for (Case c : {Case{false, cUserKey}, Case{true, cServerKey}})
    {
        SCOPED_TRACE(c.Server);
        EnginePtr engine;
        // A null key header means there is no wrapped data key to read, so the built-in key
        // enciphers the blocks directly. The password given is ignored, which the empty
        // ExtractPassword() below confirms.
        ASSERT_EQ(MakeEngine(c.Server, {u"ignored"}, nullptr, false, engine), 0u);
        EXPECT_EQ(engine->DefaultKey(), c.Key);
        EXPECT_EQ(engine->ExtractPassword(), u"");
        std::vector<uint8_t> plain = Pattern(4096, 3), stored(4096);
        engine->CodeBlock(plain.data(), stored.data(), 4096, 0);
        EXPECT_TRUE(DecipherByHand(c.Key, stored.data(), 4096));
        EXPECT_EQ(std::memcmp(stored.data(), plain.data(), 4080), 0);
    }
}

TEST_F(BlowfishEngineTest, PasswordsDecideWhoOpensATable)
{
    struct Case
    {
        const char* What;
        TqmUnicodeStrings Create;
        bool CreateServer;
        TqmUnicodeStrings Open;
        bool OpenServer;
        uint32_t Result;
        std::u16string Extracted;
    };
    // Every row creates a key header with one list and side, then opens it with another. Code
    // 10015 is the refusal for want of a matching password, and Extracted is the entry of the list
    // that matched, empty when the table has no password. The Japanese row needs a system code
    // page that holds those characters; its first candidate is a mere prefix of the password and
    // must not match.
    const Case cases[] = {
        {"no password, none given", {}, false, {}, false, 0, u""},
        {"no password, any given", {}, false, {u"whatever"}, false, 0, u""},
        {"the password", {u"secret"}, false, {u"secret"}, false, 0, u"secret"},
        {"the password second in the list", {u"secret"}, false, {u"wrong", u"secret"}, false, 0, u"secret"},
        {"only a wrong password", {u"secret"}, false, {u"wrong"}, false, 10015, u""},
        {"no password given", {u"secret"}, false, {}, false, 10015, u""},
        {"passwords are exact", {u"secret"}, false, {u"SECRET", u"secret "}, false, 10015, u""},
        {"a password in the system code page", {u"日本語"}, false, {u"日本", u"日本語"}, false, 0, u"日本語"},
        {"an empty password is no password", {u""}, false, {}, false, 0, u""},
        {"a password opens on either side", {u"secret"}, false, {u"secret"}, true, 0, u"secret"},
        {"the built-in keys differ per side", {}, true, {}, false, 10015, u""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        Header header;
        EnginePtr creator;
        // Creating fills the key header, and the later call with aCreating false reads that same
        // header, so the header is all that passes from creator to opener.
        ASSERT_EQ(MakeEngine(c.CreateServer, c.Create, header.Key(), true, creator), 0u);
        EnginePtr engine;
        EXPECT_EQ(MakeEngine(c.OpenServer, c.Open, header.Key(), false, engine), c.Result);
        EXPECT_EQ(engine != nullptr, c.Result == 0) << "a refused table gets no engine";
        if (engine)
        {
            EXPECT_EQ(engine->ExtractPassword(), c.Extracted);
        }
    }
}

TEST_F(BlowfishEngineTest, AuthenticationAsksForThePasswordThatOpenedTheTable)
{
    Header withPassword, without;
    EnginePtr a, b;
    ASSERT_EQ(MakeEngine(false, {u"secret"}, withPassword.Key(), true, a), 0u);
    ASSERT_EQ(MakeEngine(false, {}, without.Key(), true, b), 0u);
    // An engine with a password accepts a list if any entry matches, so the wrong first entry does
    // no harm. An engine without one accepts whatever list it gets, even an empty one.
    EXPECT_EQ(a->AuthenticatePassword({u"x", u"secret"}), 0u);
    EXPECT_EQ(a->AuthenticatePassword({u"x"}), 10015u);
    EXPECT_EQ(a->AuthenticatePassword({}), 10015u);
    EXPECT_EQ(b->AuthenticatePassword({}), 0u);
    EXPECT_EQ(b->AuthenticatePassword({u"x"}), 0u);
}

// Covers refusals that must happen before the key header is touched. The Thai password needs a
// system code page that lacks those characters, whereas the Japanese one in the test of password
// lists needs a code page that has them.
TEST_F(BlowfishEngineTest, CreationRefusesTwoPasswordsAndPasswordsTheCodePageCannotHold)
{
    Header header;
    EnginePtr engine;
    std::u16string message;
    EXPECT_EQ(MakeEngine(false, {u"one", u"two"}, header.Key(), true, engine), 9986u);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(PendingCode(&message), 9986u);
    EXPECT_EQ(message, u"More than one key specified when creating new table");
    EXPECT_EQ(MakeEngine(false, {u"รหัส"}, header.Key(), true, engine), 10015u);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(PendingCode(&message), 10015u);
    EXPECT_NE(message.find(u"system code page"), std::u16string::npos);
    // Looks at the whole array, guards and header alike, after both refusals.
    for (size_t i = 0; i < header.Bytes.size(); ++i)
        ASSERT_EQ(header.Bytes[i], 0xEE) << "a refused creation writes nothing";

    // Such a password never matches a table by the question marks it would collapse to.
    ASSERT_EQ(MakeEngine(false, {u"????"}, header.Key(), true, engine), 0u);
    EXPECT_EQ(MakeEngine(false, {u"รหัส"}, header.Key(), false, engine), 10015u);
    // A password the code page cannot hold is passed over when opening; it does not end the
    // search, and the second entry still matches.
    EXPECT_EQ(MakeEngine(false, {u"รหัส", u"????"}, header.Key(), false, engine), 0u);
}

TEST_F(BlowfishEngineTest, BlocksRoundTripAndAnyDamageIsCorruption)
{
    Header header;
    EnginePtr engine;
    ASSERT_EQ(MakeEngine(true, {u"secret"}, header.Key(), true, engine), 0u);
    const uint32_t n = 8192;
    std::vector<uint8_t> plain = Pattern(n, 9);
    std::vector<uint8_t> first(n), second(n);
    // Enciphers the same contents with the same arguments twice; just the IV can make the two
    // results differ. Equal results would mean a reused IV.
    engine->CodeBlock(plain.data(), first.data(), n, 5);
    engine->CodeBlock(plain.data(), second.data(), n, 5);
    EXPECT_NE(first, second) << "every write takes a fresh IV";

    std::vector<uint8_t> block = first;
    engine->DecodeBlock(block.data(), n, 5);
    EXPECT_EQ(std::memcmp(block.data(), plain.data(), n - 16), 0);
    block = plain;
    // Source and target are the same buffer here, so CodeBlock must not need the plain bytes after
    // it has overwritten them.
    engine->CodeBlock(block.data(), block.data(), n, 0);
    engine->DecodeBlock(block.data(), n, 0);
    EXPECT_EQ(std::memcmp(block.data(), plain.data(), n - 16), 0) << "in place";

    struct Case
    {
        const char* What;
        uint32_t Offset;
    };
    // The offsets sit on both sides of each border in the 8192 byte block: contents end at 8175,
    // the IV covers 8176 to 8183 and the MAC 8184 to 8191. A check that left out any of these
    // areas would let one case pass.
    for (Case c : {Case{"first content byte", 0}, Case{"last content byte", n - 17}, Case{"IV", n - 16},
                   Case{"IV, second word", n - 9}, Case{"MAC", n - 8}, Case{"last MAC byte", n - 1}})
    {
        SCOPED_TRACE(c.What);
        // Starts from the intact image each time, because the failed decoding of the previous case
        // has altered the block.
        block = first;
        block[c.Offset] ^= 0x01;
        std::u16string message = ExpectCode(8962, [&] { engine->DecodeBlock(block.data(), n, 5); });
        EXPECT_TRUE(Contains(message, u"Corrupt file - other than header."));
    }
    // Checks the class of the exception, where the loop looked at its code and message. The block
    // still holds what the last damaged case left, so it has to fail again.
    EXPECT_THROW(engine->DecodeBlock(block.data(), n, 5), EqmBlowfishRC4EncryptionEngineException);

    // Another table's data key does not read this table's blocks.
    Header otherHeader;
    EnginePtr other;
    // The password is the same on purpose: each creation draws its own data key, so sharing a
    // password must not make blocks interchangeable between tables.
    ASSERT_EQ(MakeEngine(true, {u"secret"}, otherHeader.Key(), true, other), 0u);
    block = first;
    ExpectCode(8962, [&] { other->DecodeBlock(block.data(), n, 5); });
}

TEST_F(BlowfishEngineTest, ChangingThePasswordRewrapsTheSameDataKey)
{
    Header header;
    EnginePtr engine;
    ASSERT_EQ(MakeEngine(false, {u"old"}, header.Key(), true, engine), 0u);
    std::vector<uint8_t> plain = Pattern(4096, 1), stored(4096);
    // Enciphered before the change, so that decoding it later proves the data key itself was kept.
    engine->CodeBlock(plain.data(), stored.data(), 4096, 0);
    // Keeps the old header including its guards, which is why the salt is found at offset 8 in the
    // comparison below.
    std::array<uint8_t, 64> before = header.Bytes;

    // Rewrites the key header in the caller's buffer and updates the engine's own password. No
    // block has to be enciphered again, since blocks depend on the data key and not on the
    // password.
    engine->ChangePassword(header.Key(), u"new");
    EXPECT_TRUE(header.GuardsIntact());
    EXPECT_NE(std::memcmp(before.data() + 8, header.Key(), 16), 0) << "a new salt";
    EXPECT_EQ(engine->ExtractPassword(), u"new");
    EXPECT_EQ(engine->AuthenticatePassword({u"old"}), 10015u);

    EnginePtr reopened;
    EXPECT_EQ(MakeEngine(false, {u"old"}, header.Key(), false, reopened), 10015u);
    ASSERT_EQ(MakeEngine(false, {u"new"}, header.Key(), false, reopened), 0u);
    std::vector<uint8_t> block = stored;
    // This engine got its data key from the rewrapped header alone, so a successful decoding shows
    // that the header still carries the original key.
    reopened->DecodeBlock(block.data(), 4096, 0);
    EXPECT_EQ(std::memcmp(block.data(), plain.data(), 4080), 0)
        << "blocks written before the change still read";

    // An empty password falls back to the built-in key.
    reopened->ChangePassword(header.Key(), u"");
    EXPECT_EQ(reopened->ExtractPassword(), u"");
    // Opens with an empty list, which works because the last change wrapped the data key under the
    // built-in key of this side.
    ASSERT_EQ(MakeEngine(false, {}, header.Key(), false, engine), 0u);
    EXPECT_EQ(engine->ExtractPassword(), u"");

    // Taken anew, since the header has been rewritten since the earlier copy.
    before = header.Bytes;
    EXPECT_THROW(engine->ChangePassword(header.Key(), u"รหัส"), EqmBlowfishRC4EncryptionEngineException);
    EXPECT_EQ(header.Bytes, before) << "a refused change leaves the key header";
}

// A change whose key header went back (a rolled-back transaction) gives the old password back.
TEST_F(BlowfishEngineTest, AdoptingThePasswordTheHeaderIsWrappedUnder)
{
    Header header;
    EnginePtr engine;
    ASSERT_EQ(MakeEngine(false, {u"old"}, header.Key(), true, engine), 0u);
    std::vector<uint8_t> plain = Pattern(4096, 2), stored(4096);
    engine->CodeBlock(plain.data(), stored.data(), 4096, 0);
    const std::array<uint8_t, 64> before = header.Bytes;
    // Changing the password and then putting the old header bytes back leaves the engine with
    // "new" while the header is wrapped under "old". That is the mismatch AdoptPassword has to
    // resolve.
    engine->ChangePassword(header.Key(), u"new");
    header.Bytes = before;

    EXPECT_FALSE(engine->AdoptPassword(header.Key(), u"new"));
    EXPECT_EQ(engine->ExtractPassword(), u"new") << "a refused password changes nothing";
    // A password the code page cannot hold makes AdoptPassword return false, whereas
    // ChangePassword throws for it.
    EXPECT_FALSE(engine->AdoptPassword(header.Key(), u"รหัส"));
    EXPECT_TRUE(engine->AdoptPassword(header.Key(), u"old"));
    EXPECT_EQ(engine->ExtractPassword(), u"old");
    EXPECT_EQ(engine->AuthenticatePassword({u"new"}), 10015u);
    EXPECT_EQ(engine->AuthenticatePassword({u"old"}), 0u);
    // Adopting must leave the engine with the data key it had, so a block enciphered before both
    // changes still decodes.
    std::vector<uint8_t> block = stored;
    engine->DecodeBlock(block.data(), 4096, 0);
    EXPECT_EQ(std::memcmp(block.data(), plain.data(), 4080), 0);

    // The built-in key stands for the empty password.
    engine->ChangePassword(header.Key(), u"");
    EXPECT_TRUE(engine->AdoptPassword(header.Key(), u""));
    EXPECT_FALSE(engine->AdoptPassword(header.Key(), u"old"));
}

TEST_F(BlowfishEngineTest, ParallelBlockOperationsShareThePool)
{
    Header header;
    EnginePtr engine;
    ASSERT_EQ(MakeEngine(false, {u"secret"}, header.Key(), true, engine), 0u);
    constexpr int cThreads = 6, cRounds = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Each thread captures its own t by value, because the loop moves on while the threads run.
    // The rest is captured by reference, which holds since all threads are joined before the test
    // ends.
    for (int t = 0; t < cThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                // The buffers belong to one thread, and the patterns differ by seed, so contents
                // mixed up between threads would show. What the threads share is the engine and
                // the failure counter.
                std::vector<uint8_t> plain = Pattern(4096, uint8_t(t)), block(4096);
                for (int r = 0; r < cRounds; ++r)
                {
                    engine->CodeBlock(plain.data(), block.data(), 4096, uint32_t(r));
                    engine->DecodeBlock(block.data(), 4096, uint32_t(r));
                    if (std::memcmp(block.data(), plain.data(), 4080) != 0) failures++;
                }
            });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // The 6 threads make 6 * 20 * 2 = 240 block operations. A count between 1 and 6 shows that
    // ciphers are reused and not made anew per operation.
    EXPECT_GE(engine->CipherCount(), 1);
    EXPECT_LE(engine->CipherCount(), cThreads) << "at most one cipher per concurrent block operation";
}

// ---------------------------------------------------------------------------------------------------
// Enciphered table files

class EncryptedTableTest : public StorageFixture
{
  protected:
    // A new enciphered table: block 0, then aBlocks - 1 blocks carrying the pattern.
    TqmBaseFile* CreateEncrypted(const std::u16string& aName, uint32_t aBlocks,
                                 const TqmUnicodeStrings& aPasswords, TqmBlockSize aSize = qmbs4k,
                                 bool aForServer = false)
    {
        TqmBaseFile* file = TqmBaseFile::Alloc(true, aName, fBm);
        fFiles.push_back(file);
        // Block size, engine name and side have to be set before AddHeader, which lays out block 0
        // and the key header from them.
        file->fiBlockSize = aSize;
        file->fiEncryptionEngineName = qmBlowfishRC4EngineName;
        file->fiForServer = aForServer;
        file->OpenFile(omReadWrite, smShareRead, false, true);
        TestTransaction trans(fBm);
        EXPECT_EQ(file->AddHeader(&trans, aPasswords, qmSignatureV2), 0u);
        // With aBlocks of 1 the loop does not run and the table consists of block 0 alone.
        for (TqmBlockNumber n = 1; n < aBlocks; ++n)
            WriteNewBlock(file, &trans, n, PatternByte(1, n));
        SetUsedBlocks(file, &trans, aBlocks);
        trans.Commit();
        EXPECT_TRUE(trans.LastFlushOk);
        return file;
    }

    // Opens an existing table as the server engine does; aFile is nil when it was refused.
    uint32_t OpenEncrypted(const std::u16string& aName, const TqmUnicodeStrings& aPasswords,
                           TqmBaseFile*& aFile, bool aForServer = false)
    {
        // A table can fail to open in two ways: a refusal comes back as a result code, while
        // damage to the layout throws. Both paths drop the file and leave aFile null, and just an
        // opened file is added to fFiles.
        aFile = TqmBaseFile::Alloc(true, aName, fBm);
        aFile->fiForServer = aForServer;
        uint32_t result;
        try
        {
            aFile->OpenFile(omReadWrite, smShared, false, false);
            result = Attach(aFile, aPasswords);
        }
        catch (...)
        {
            // The exchange clears aFile before the file is dropped, so the caller holds no
            // dangling pointer when the exception is passed on.
            DropFile(std::exchange(aFile, nullptr));
            throw;
        }
        if (result == 0)
            fFiles.push_back(aFile);
        else
        {
            // A refused attach has to undo its own work, so the engine, the header access and the
            // cached block 0 are checked before the file is dropped.
            EXPECT_EQ(aFile->fiEncryptionEngine, nullptr);
            EXPECT_EQ(aFile->fiHeaderAccessFactory, nullptr);
            EXPECT_EQ(aFile->fiBlockZero, nullptr) << "nothing of a refused table stays cached";
            DropFile(aFile);
            aFile = nullptr;
        }
        return result;
    }

    // Adds the file to the block manager, which reads block 0 and tries the passwords. It is
    // called a second time on a cached file to check that the password is asked for again.
    uint32_t Attach(TqmBaseFile* aFile, const TqmUnicodeStrings& aPasswords)
    {
        TqmReleaseMethod release;
        PqmBlock header = nullptr;
        bool readOnly = false;
        uint32_t result = fBm->AddFile(aFile, nullptr, aPasswords, false, release, header, readOnly);
        release.Release(header);
        EXPECT_FALSE(readOnly);
        return result;
    }

    // Reads bytes straight from the file system, past the cache and the engine. aSize is the
    // physical block size with the trailer included, so block 2 of 4096 bytes starts at 8192. With
    // block 0 it serves to read the first aSize bytes of any file.
    std::vector<uint8_t> RawBlock(const std::u16string& aName, TqmBlockNumber aBlock, uint32_t aSize)
    {
        auto f = fFs.Open(aName, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
        std::vector<uint8_t> bytes(aSize);
        f->ReadExactAt(uint64_t(aBlock) * aSize, bytes.data(), aSize);
        return bytes;
    }

    // Toggles one bit with an exclusive or, so the byte is sure to change whatever its value was.
    void FlipByte(const std::u16string& aName, uint64_t aOffset)
    {
        auto f = fFs.Open(aName, FileAccess::ReadWrite, FileShare::Shared, FileDisposition::OpenExisting);
        uint8_t b;
        f->ReadExactAt(aOffset, &b, 1);
        b ^= 0x40;
        f->WriteAt(aOffset, &b, 1);
    }

    // Writes the first aSize bytes of aValue as they lie in memory, so aSize may be at most 4. On
    // a little-endian machine the value 47 with size 2 is stored as 2F 00.
    void PutWord(const std::u16string& aName, uint64_t aOffset, uint32_t aValue, size_t aSize)
    {
        auto f = fFs.Open(aName, FileAccess::ReadWrite, FileShare::Shared, FileDisposition::OpenExisting);
        f->WriteAt(aOffset, &aValue, aSize);
    }
};

TEST_F(EncryptedTableTest, StoredLayoutAndBlocksReadBackThroughTheCache)
{
    struct Case
    {
        TqmBlockSize Size;
        uint32_t Physical;
    };
    for (Case c : {Case{qmbs4k, 4096}, Case{qmbs16k, 16384}})
    {
        SCOPED_TRACE(c.Physical);
        const std::u16string name = c.Size == qmbs4k ? u"/db/enc4.qm1" : u"/db/enc16.qm1";
        TqmBaseFile* file = CreateEncrypted(name, 5, {u"secret"}, c.Size);
        // The usable area loses 16 bytes to the trailer and 4 to the owner ID: 4076 of 4096 bytes,
        // or 16364 of 16384.
        const uint32_t usable = c.Physical - 16 - 4;
        EXPECT_EQ(file->fiBlockSizeBytes, usable);
        EXPECT_TRUE(BlockHolds(file, 3, PatternByte(1, 3))) << "through the cache, before any read";

        std::vector<uint8_t> zero = RawBlock(name, 0, c.Physical);
        EXPECT_EQ(qmBlockSignature(zero.data()), qmSignatureV2) << "block 0 is never enciphered";
        EXPECT_EQ(qmGetWord(zero.data(), qmhoEncryptionSpace), 48u);
        EXPECT_EQ(qmGetCardinal(zero.data(), qmhoUsableSize), usable);
        // Sections have to end below the key header: with 4076 usable bytes the limit is 4076 - 49
        // = 4027, the very offset at which the header is unwrapped below.
        EXPECT_EQ(qmGetWord(zero.data(), qmhoSectionLimit), usable - 48 - 1);
        // The engine name is stored as a length byte followed by its characters, here 11 of them,
        // without a terminator.
        EXPECT_EQ(zero[qmhoEncryptionEngine], 11);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&zero[qmhoEncryptionEngine + 1]), 11), "sy3fPpxucqv");
        bool macOk = false;
        std::string dataKey = UnwrapByHand(zero.data() + usable - 49, "secret", macOk);
        EXPECT_TRUE(macOk) << "the key header lies at usable - 49";

        for (TqmBlockNumber n = 1; n < 5; ++n)
        {
            std::vector<uint8_t> raw = RawBlock(name, n, c.Physical);
            EXPECT_NE(qmBlockSignature(raw.data()), cTestSignature)
                << "block " << n << " is stored enciphered";
            // Deciphers the raw block in place; the checks after it read the plain contents from
            // the same buffer.
            ASSERT_TRUE(DecipherByHand(dataKey, raw.data(), c.Physical)) << "block " << n;
            EXPECT_EQ(qmBlockSignature(raw.data()), cTestSignature);
            EXPECT_EQ(qmBlockNumberOf(raw.data()), n);
            EXPECT_EQ(raw[usable - 1], PatternByte(1, n));
            // The owner ID lies right behind the usable area, at 4076 to 4079 in a 4096 byte
            // block, and so still before the trailer at 4080.
            EXPECT_EQ(qmGetInteger(raw.data(), usable), 0) << "the owner ID is enciphered with the block";
        }

        // From the file again.
        CloseTable(file);
        ASSERT_EQ(OpenEncrypted(name, {u"secret"}, file), 0u);
        ASSERT_NE(file->fiEncryptionEngine, nullptr);
        EXPECT_EQ(file->fiEncryptionEngine->ExtractPassword(), u"secret");
        EXPECT_EQ(file->fiBlockSizeBytes, usable);
        for (TqmBlockNumber n = 1; n < 5; ++n)
            EXPECT_TRUE(BlockHolds(file, n, PatternByte(1, n))) << "block " << n;
    }
}

TEST_F(EncryptedTableTest, IteratingDeciphersUnlessRaw)
{
    // A new file grows to four blocks at least.
    TqmBaseFile* file = CreateEncrypted(u"/db/iter.qm1", 4, {});
    struct Seen
    {
        std::vector<TqmBlockSignature> Signatures;
    };
    // One callback serves both kinds of iteration; the cookie says which Seen to fill. A null
    // block is recorded as 0, which keeps the position of a damaged block visible in the list.
    auto collect = [](void* aCookie, TqmBlockNumber, PqmBlock aBlock)
    {
        static_cast<Seen*>(aCookie)->Signatures.push_back(aBlock ? qmBlockSignature(aBlock) : 0);
        return birContinue;
    };
    Seen plain, raw;
    file->IterateBlocks(&plain, collect);
    file->IterateBlocksRaw(&raw, collect);
    EXPECT_EQ(plain.Signatures, (std::vector<TqmBlockSignature>{qmSignatureV2, cTestSignature, cTestSignature,
                                                                cTestSignature}));
    ASSERT_EQ(raw.Signatures.size(), 4u);
    EXPECT_EQ(raw.Signatures[0], qmSignatureV2);
    EXPECT_NE(raw.Signatures[1], cTestSignature);

    CloseTable(file);
    // Hits byte 100 of block 1. The table is closed first so that the damage is read from the file
    // and not hidden by a cached block.
    FlipByte(u"/db/iter.qm1", 4096 + 100);
    ASSERT_EQ(OpenEncrypted(u"/db/iter.qm1", {}, file), 0u);
    Seen damaged;
    file->IterateBlocks(&damaged, collect);
    // Iteration goes on past the damaged block: blocks 2 and 3 still arrive deciphered.
    EXPECT_EQ(damaged.Signatures,
              (std::vector<TqmBlockSignature>{qmSignatureV2, 0, cTestSignature, cTestSignature}))
        << "a block that fails its MAC is passed as nil";
}

TEST_F(EncryptedTableTest, OnlyTheRightPasswordOpensATable)
{
    CloseTable(CreateEncrypted(u"/db/pw.qm1", 3, {u"secret"}));
    CloseTable(CreateEncrypted(u"/db/open.qm1", 3, {}));
    CloseTable(CreateEncrypted(u"/db/server.qm1", 3, {}, qmbs4k, true));
    struct Case
    {
        const char* What;
        const char16_t* Name;
        TqmUnicodeStrings Passwords;
        bool ForServer;
        uint32_t Result;
    };
    const Case cases[] = {
        {"wrong password", u"/db/pw.qm1", {u"wrong"}, false, 10015},
        {"no password", u"/db/pw.qm1", {}, false, 10015},
        {"right password second", u"/db/pw.qm1", {u"wrong", u"secret"}, false, 0},
        {"right password, server side", u"/db/pw.qm1", {u"secret"}, true, 0},
        {"no password needed", u"/db/open.qm1", {u"anything"}, false, 0},
        {"another side's built-in key", u"/db/server.qm1", {}, false, 10015},
        {"own side's built-in key", u"/db/server.qm1", {}, true, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        TqmBaseFile* file = nullptr;
        EXPECT_EQ(OpenEncrypted(c.Name, c.Passwords, file, c.ForServer), c.Result);
        if (file)
        {
            EXPECT_TRUE(BlockHolds(file, 2, PatternByte(1, 2)));
            // Closing between the cases makes the next one read block 0 from the file, so no case
            // profits from an engine already attached.
            CloseTable(file);
        }
    }

    // A table attached again while cached asks its engine for the password.
    TqmBaseFile* file = nullptr;
    ASSERT_EQ(OpenEncrypted(u"/db/pw.qm1", {u"secret"}, file), 0u);
    EXPECT_EQ(Attach(file, {u"wrong"}), 10015u);
    EXPECT_EQ(Attach(file, {}), 10015u);
    EXPECT_EQ(Attach(file, {u"x", u"secret"}), 0u);
}

TEST_F(EncryptedTableTest, DamagedBlocksAndKeyHeadersGiveTheirErrors)
{
    CloseTable(CreateEncrypted(u"/db/dmg.qm1", 4, {u"secret"}));
    // Byte 2000 of block 2, well inside the contents, so blocks 1 and 3 have to stay readable.
    FlipByte(u"/db/dmg.qm1", 2 * 4096 + 2000);
    TqmBaseFile* file = nullptr;
    ASSERT_EQ(OpenEncrypted(u"/db/dmg.qm1", {u"secret"}, file), 0u);
    TqmReleaseMethod release;
    // The second attempt shows that a failed read leaves nothing in the cache that a later
    // GetBlock could hand out as good.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        std::u16string message = ExpectCode(8962, [&] { fBm->GetBlock(file, nullptr, 2, false, release); });
        EXPECT_TRUE(Contains(message, u"Corrupt file - other than header."));
        EXPECT_EQ(fBm->FindBlock(file, 2), nullptr) << "no deciphered garbage stays cached";
    }
    EXPECT_TRUE(BlockHolds(file, 1, PatternByte(1, 1)));
    EXPECT_TRUE(BlockHolds(file, 3, PatternByte(1, 3)));
    CloseTable(file);

    const uint32_t usable = 4096 - 20;
    struct Case
    {
        const char* What;
        uint64_t Offset;
        uint32_t Value; // flipped when 0
        size_t Size;
        uint32_t Result;
    };
    // With 4076 usable bytes the key header starts at 4027 and its MAC at 4067. Damage there looks
    // like a wrong password and gives 10015. The other two break the layout itself: 47 bytes
    // cannot hold a key header of 48, and a usable size of 4092 would reach over the trailer that
    // starts at 4080.
    const Case cases[] = {
        {"key header MAC", usable - 49 + 40, 0, 0, 10015},
        {"key header salt", usable - 49, 0, 0, 10015},
        {"header space smaller than the key header", qmhoEncryptionSpace, 47, 2, 9992},
        {"usable area over the trailer", qmhoUsableSize, 4096 - 4, 4, 9992},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        // Made anew for each case, so the damage of one case does not add to the next.
        CloseTable(CreateEncrypted(u"/db/key.qm1", 2, {u"secret"}));
        if (c.Value == 0)
            FlipByte(u"/db/key.qm1", c.Offset);
        else
            PutWord(u"/db/key.qm1", c.Offset, c.Value, c.Size);
        if (c.Result == 9992)
        {
            // Broken layout is thrown out of OpenEncrypted instead of being returned as a code,
            // hence the two branches.
            ExpectCode(9992, [&] { OpenEncrypted(u"/db/key.qm1", {u"secret"}, file); });
            EXPECT_EQ(fFiles.size(), 0u);
        }
        else
            EXPECT_EQ(OpenEncrypted(u"/db/key.qm1", {u"secret"}, file), c.Result);
    }
}

TEST_F(EncryptedTableTest, ChangesAndANewPasswordSurviveReopening)
{
    TqmBaseFile* file = CreateEncrypted(u"/db/chg.qm1", 4, {u"old"});
    {
        TestTransaction trans(fBm);
        RewriteBlock(file, &trans, 1, 0x5A);
        TqmBlockAccess root(file, nullptr, u"chg", 0);
        // The password change joins the same transaction as the rewritten block, so one commit
        // stores both the new key header in block 0 and the enciphered block.
        root.ChangePassword(&trans, u"new");
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk);
    }
    EXPECT_EQ(file->fiEncryptionEngine->ExtractPassword(), u"new");
    CloseTable(file);

    EXPECT_EQ(OpenEncrypted(u"/db/chg.qm1", {u"old"}, file), 10015u);
    ASSERT_EQ(OpenEncrypted(u"/db/chg.qm1", {u"new"}, file), 0u);
    EXPECT_TRUE(BlockHolds(file, 1, 0x5A));
    EXPECT_TRUE(BlockHolds(file, 2, PatternByte(1, 2))) << "blocks written before the change";
    EXPECT_TRUE(BlockHolds(file, 3, PatternByte(1, 3)));
}

TEST_F(EncryptedTableTest, SubEngineBlocksChildHeadersAndFreeMapsAreEnciphered)
{
    TqmBaseFile* file = CreateEncrypted(u"/db/alloc.qm1", 1, {u"secret"});
    const uint32_t usable = 4096 - 20;
    std::vector<TqmBlockNumber> blocks;
    uint16_t section;
    {
        TestTransaction trans(fBm);
        TqmBlockAccess root(file, nullptr, u"alloc", 0);
        // A child of the root access that works for owner 5; its blocks, its header directory and
        // the free-block maps all pass through the same enciphering as the table's own.
        TqmBlockAccess engine(file, &root, u"alloc", 5);
        TqmBaseFileHeaderAccess* header = engine.HeaderAccess(&trans, true);
        section = header->RegisterHeaderSection("Record", 40, true, false);
        for (int i = 0; i < 30; ++i)
        {
            TqmReleaseMethod release;
            PqmBlock block = header->GetNewBlock(&trans, 5, release);
            blocks.push_back(qmBlockNumberOf(block));
            qmPutCardinal(block, 0, cTestSignature);
            // Marks the block with its index, so that the test can tell after reopening which
            // block it got back.
            block[100] = uint8_t(i);
            release.Release(block);
        }
        // More than the free-block array holds: the rest goes to a free-block map block.
        for (int i = 0; i < 25; ++i)
        {
            TqmReleaseMethod release;
            PqmBlock block = fBm->GetBlock(file, &trans, blocks[size_t(i)], true, release);
            header->DeleteBlock(&trans, block);
            release.Release(block);
        }
        qmFree(header);
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk);
    }
    TqmBlockNumber child = 0;
    {
        TqmBlockAccess root(file, nullptr, u"alloc", 0);
        TqmBlockAccess engine(file, &root, u"alloc", 5);
        // The header access itself is not needed here; it is asked for so that HeaderBlock() can
        // tell which block holds the child directory.
        qmFree(engine.HeaderAccess(nullptr, false));
        child = engine.HeaderBlock();
    }
    CloseTable(file);

    // Every block but block 0 is stored enciphered, whatever its owner.
    for (TqmBlockNumber n = 1; n <= blocks.back(); ++n)
    {
        // Reads each stored block raw and compares it with the signatures its plain form could
        // carry: test data, header, free-block map or dead block.
        TqmBlockSignature stored = qmBlockSignature(RawBlock(u"/db/alloc.qm1", n, 4096).data());
        for (TqmBlockSignature plain :
             {cTestSignature, qmSignatureV2, qmSignatureFreeBlockMap, qmSignatureDead})
            EXPECT_NE(stored, plain) << "block " << n;
    }

    ASSERT_EQ(OpenEncrypted(u"/db/alloc.qm1", {u"secret"}, file), 0u);
    TqmBlockAccess root(file, nullptr, u"alloc", 0);
    TqmBlockAccess engine(file, &root, u"alloc", 5);
    TestTransaction trans(fBm);
    TqmBaseFileHeaderAccess* header = engine.HeaderAccess(&trans, true);
    EXPECT_EQ(engine.HeaderBlock(), child) << "the child header directory reads back";
    // Looks the section up under another case and without creating it; getting the same offset
    // back shows that the directory was deciphered properly.
    EXPECT_EQ(header->RegisterHeaderSection("record", 40, false, false), section);
    // Blocks 0 to 24 of the list were freed, so the five from 25 on are the ones that must still
    // hold their marks.
    for (size_t i = 25; i < blocks.size(); ++i)
    {
        TqmReleaseMethod release;
        PqmBlock block = engine.GetBlock(nullptr, blocks[i], 5, false, release);
        EXPECT_EQ(block[100], uint8_t(i)) << "block " << blocks[i];
        EXPECT_EQ(qmGetInteger(block, usable), 5) << "the owner ID survives enciphering";
        release.Release(block);
    }
    // Freed blocks come back through the deciphered free-block map.
    for (int i = 0; i < 25; ++i)
    {
        TqmReleaseMethod release;
        PqmBlock block = header->GetNewBlock(&trans, 5, release);
        // The last allocated block is still in use and was never freed, so a lower number means a
        // freed block was reused, whereas a block added at the end of the file would have a higher
        // one.
        EXPECT_LT(qmBlockNumberOf(block), blocks.back());
        release.Release(block);
    }
    qmFree(header);
    trans.Commit();
    EXPECT_TRUE(trans.LastFlushOk);
}

TEST_F(EncryptedTableTest, AnInterruptedCommitIsUndoneAndAReturnedOneKept)
{
    struct Case
    {
        const char* What;
        FileOp Op;
        uint64_t After;
        bool Whole; // the table holds the whole commit, so recovery keeps it
    };
    // Part of the commit in the table, undone; or all of it, written but not synced and no power cut:
    // the journal's checksums of the enciphered bytes recognise it, as on a plain table.
    const Case cases[] = {{"table write", FileOp::Write, 1, false}, {"table sync", FileOp::Sync, 0, true}};
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        const std::u16string name = round++ == 0 ? u"/db/undo1.qm1" : u"/db/undo2.qm1";
        TqmBaseFile* file = CreateEncrypted(name, 4, {u"secret"});
        std::string dataKey;
        {
            bool macOk = false;
            // Block 0 has 4076 usable bytes, so its key header lies at 4027. The temporary vector
            // lives until the end of the whole statement, long enough for UnwrapByHand to read
            // from it.
            dataKey = UnwrapByHand(RawBlock(name, 0, 4096).data() + 4076 - 49, "secret", macOk);
            ASSERT_TRUE(macOk);
        }
        TestTransaction trans(fBm);
        RewriteBlock(file, &trans, 1, 0x11);
        RewriteBlock(file, &trans, 2, 0x22);
        // Set after the rewrites and just before the commit, and limited to names with .qm1, so
        // that the journal is written without trouble and the table is what fails.
        fFs.AddFault({c.Op, u".qm1", c.After, false, EIO});
        trans.Commit();
        EXPECT_FALSE(trans.LastFlushOk);
        // Cleared before recovery, which has to write to the same table file.
        fFs.ClearFaults();

        // The journal keeps the before-images as the file stores them: enciphered.
        std::vector<std::u16string> journals;
        for (const FileInfo& info : fFs.ListDirectory(u"/db/"))
            if (info.Name.ends_with(u".n$2")) journals.push_back(u"/db/" + info.Name);
        ASSERT_EQ(journals.size(), 1u);
        // Takes in the journal's 12 byte file header, the first record and the 4096 byte image
        // behind that record.
        std::vector<uint8_t> journal = RawBlock(journals[0], 0, 12 + qmJournalRecordSize + 4096);
        const size_t image = 12 + qmJournalRecordSize;
        // Makes sure the first record is the one for block 1, because the pattern checked below is
        // that of block 1.
        ASSERT_EQ(qmGetCardinal(journal.data(), 12 + 4), 1u);
        EXPECT_NE(qmBlockSignature(journal.data() + image), cTestSignature);
        // The image opens with the table's data key, so recovery can copy it back as it is,
        // without knowing any password.
        ASSERT_TRUE(DecipherByHand(dataKey, journal.data() + image, 4096));
        EXPECT_EQ(journal[image + 1000], PatternByte(1, 1));

        Restart();
        // Recovery has to run before the table is opened, since it decides which contents the
        // blocks have.
        Tqm1xJournalEngine::Check(u"", u"/db/");
        ASSERT_EQ(OpenEncrypted(name, {u"secret"}, file), 0u);
        // Where the whole commit reached the table the new contents stay; otherwise both rewritten
        // blocks return to their patterns, never one without the other.
        EXPECT_TRUE(BlockHolds(file, 1, c.Whole ? 0x11 : PatternByte(1, 1)))
            << "undone or kept, and readable with the table's key";
        EXPECT_TRUE(BlockHolds(file, 2, c.Whole ? 0x22 : PatternByte(1, 2)));
        EXPECT_TRUE(BlockHolds(file, 3, PatternByte(1, 3)));
    }

    // A commit that returned is never undone: the folder's journal stays behind it (the process died
    // with the power and deletes nothing), and recovery finds the commit whole.
    TqmBaseFile* file = CreateEncrypted(u"/db/kept.qm1", 3, {u"secret"});
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 1, 0x11);
    trans.Commit();
    ASSERT_TRUE(trans.LastFlushOk);
    CrashAndRestart();
    ASSERT_FALSE(fFs.ListDirectory(u"/db/").empty());
    Tqm1xJournalEngine::Check(u"", u"/db/");
    ASSERT_EQ(OpenEncrypted(u"/db/kept.qm1", {u"secret"}, file), 0u);
    EXPECT_TRUE(BlockHolds(file, 1, 0x11));
}

TEST_F(EncryptedTableTest, UnknownEngineNamesAreRefused)
{
    TqmBaseFile* file = TqmBaseFile::Alloc(true, u"/db/unknown.qm1", fBm);
    fFiles.push_back(file);
    file->fiEncryptionEngineName = u"Nope";
    file->OpenFile(omReadWrite, smShareRead, false, true);
    {
        TestTransaction trans(fBm);
        // When creating, an unknown engine name throws, and the transaction is rolled back because
        // no header was made.
        std::u16string message = ExpectCode(15503, [&] { file->AddHeader(&trans, {}, qmSignatureV2); });
        EXPECT_TRUE(Contains(message, u"Unknown encryption engine: \"Nope\""));
        trans.Rollback();
    }

    // A table whose block 0 names an engine this system lacks.
    CloseTable(CreateTable(u"/db/named.qm1", 2));
    {
        auto f = fFs.Open(u"/db/named.qm1", FileAccess::ReadWrite, FileShare::Shared,
                          FileDisposition::OpenExisting);
        // The stored form of a name: a length byte of 4 and four characters, 5 bytes without the
        // terminator of the literal. The hex escape ends before the N, which is not a hex digit.
        const char name[] = "\x04Nope";
        f->WriteAt(qmhoEncryptionEngine, name, 5);
    }
    TqmBaseFile* named = nullptr;
    // When opening, the same error comes back as a result code, and its message has to be fetched
    // with PendingCode.
    EXPECT_EQ(OpenEncrypted(u"/db/named.qm1", {}, named), 15503u);
    std::u16string pending;
    EXPECT_EQ(PendingCode(&pending), 15503u);
    EXPECT_EQ(pending, u"Unknown encryption engine: \"Nope\"");
}

} // namespace
} // namespace qm::test
