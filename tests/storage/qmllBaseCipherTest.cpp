/*
 * Checks the shared cipher base and its two process-wide registries, the key-wrap classes found by
 * name and the alternative-mode class used by static calls, against fakes simple enough to work
 * out by hand. A fake class creates fake ciphers, and the base's transport, storage, key and
 * random calls are driven through them. The registries are handed plain pointers and outlive a
 * single test, so tests that register fakes run on a fixture that owns the fakes and unregisters
 * them afterwards. Alternative-mode calls return data altered by a class's tag, which reveals the
 * class that served them.
 */
#include "storage/qmllBaseCipher.h"

#include "foundation/qmllException.h"
#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace qm;

namespace
{

// A toy cipher class whose names and priorities the tests choose. Its alternative mode XORs
// every byte with the class's tag, so the tests can see which class served a call.
class FakeClass : public TqmBaseCipherClass
{
  public:
    // An empty key-wrap name keeps the class out of the key-wrap registry, so tests of the
    // alternative mode pass "" and set only the alternative priority and the tag.
    FakeClass(std::string aKeyWrapName, uint32_t aKeyWrapPriority, uint32_t aAltPriority, uint8_t aTag,
              bool aHasAlt = true, uint32_t aBlockLength = 4)
        : fName(std::move(aKeyWrapName)), fKwPriority(aKeyWrapPriority), fAltPriority(aAltPriority),
          fTag(aTag), fHasAlt(aHasAlt), fBlock(aBlockLength)
    {
    }

    const char* ClassName() const override { return "TFakeCipher"; }
    std::unique_ptr<TqmBaseCipher> Create(const std::string& aKey) const override;
    uint32_t BlockLength() const override { return fBlock; }
    uint32_t AltPriority() const override { return fAltPriority; }
    std::string KeyWrapName() const override { return fName; }
    uint32_t KeyWrapPriority() const override { return fKwPriority; }
    void AltEncode(void* aData, uint32_t aLen) const override
    {
        // Without an alternative mode the base is called for its assertion, which leaves the
        // method before the loop touches the data.
        if (!fHasAlt) TqmBaseCipherClass::AltEncode(aData, aLen);
        for (uint32_t i = 0; i < aLen; ++i)
            static_cast<uint8_t*>(aData)[i] ^= fTag;
    }
    void AltDecode(void* aData, uint32_t aLen) const override
    {
        if (!fHasAlt) TqmBaseCipherClass::AltDecode(aData, aLen);
        // XOR with the same tag is its own inverse, so decoding is a second encoding: 1 ^ 0x02
        // gives 3, and 3 ^ 0x02 gives 1 again.
        AltEncode(aData, aLen);
    }
    void GetRandomBlock(void* aData) const override
    {
        // The block is filled with the number of the call, so the output shows which call produced
        // each byte. The counter is mutable because the method is const.
        ++randomCalls;
        std::memset(aData, int(randomCalls), fBlock);
    }

    mutable int randomCalls = 0;

  private:
    std::string fName;
    uint32_t fKwPriority, fAltPriority;
    uint8_t fTag;
    bool fHasAlt;
    uint32_t fBlock;
};

// XOR with the key byte and the IV; the MAC is the XOR of the plaintext blocks.
class FakeCipher : public TqmBaseCipher
{
  public:
    FakeCipher(const FakeClass* aClass, const std::string& aKey) : fClass(aClass) { SetKeys(aKey); }
    TqmCipherClass TheCipher() const override { return fClass; }
    // Just the first key byte counts, and an empty key acts as 0. With "K" (0x4B) and the IV byte
    // 0x5A, the mask is 0x11, so plaintext 0x0A becomes 0x1B.
    void SetKeys(const std::string& aKey) override { fKey = aKey.empty() ? 0 : uint8_t(aKey[0]); }
    void RandomIVBlock(void* aIV) override
    {
        // The "random" IV is constant, so two encodings under one key give equal ciphertexts and
        // tests can compare them directly. It is loaded as well as returned, so enciphering can
        // follow at once.
        std::memset(aIV, 0x5A, 4);
        ResetIVBlock(aIV);
    }
    void ResetIVBlock(const void* aIV) override
    {
        std::memcpy(fIV, aIV, 4);
        // The sum must restart with each IV, or the MAC of one message would carry over into the
        // next.
        std::memset(fSum, 0, 4);
    }
    void Encode(void* aData, uint32_t aLen) override
    {
        auto* p = static_cast<uint8_t*>(aData);
        for (uint32_t i = 0; i < aLen; ++i)
        {
            // The plaintext byte goes into the sum before it is overwritten. Decode sums after its
            // XOR for the same reason, so both directions arrive at the same MAC.
            fSum[i % 4] ^= p[i];
            p[i] ^= uint8_t(fKey ^ fIV[i % 4]);
        }
    }
    void Decode(void* aData, uint32_t aLen) override
    {
        auto* p = static_cast<uint8_t*>(aData);
        for (uint32_t i = 0; i < aLen; ++i)
        {
            p[i] ^= uint8_t(fKey ^ fIV[i % 4]);
            fSum[i % 4] ^= p[i];
        }
    }
    void Final(void* aMac) override { std::memcpy(aMac, fSum, 4); }

  private:
    const FakeClass* fClass;
    uint8_t fKey = 0;
    uint8_t fIV[4] = {};
    uint8_t fSum[4] = {};
};

// Defined down here because make_unique needs the complete FakeCipher, which in turn refers to
// FakeClass.
std::unique_ptr<TqmBaseCipher> FakeClass::Create(const std::string& aKey) const
{
    return std::make_unique<FakeCipher>(this, aKey);
}

std::string U8(const std::u16string& s)
{
    return Utf16ToUtf8(s);
}

// Fake classes registered by a test are taken out again, whatever the test left behind.
class CipherRegistries : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        // A test that stopped early may leave the alternative mode locked, and a locked current
        // class refuses to be unregistered. So the locks are released first, until the assertion
        // says the count is zero; eight rounds bound the loop.
        for (int i = 0; i < 8; ++i)
        {
            try
            {
                TqmBaseCipher::AltUnLock();
            }
            catch (const EAssertionFailed&)
            {
                break;
            }
        }
        // Both calls are made for each class, whether or not the test registered it or already
        // took it out, so they have to accept a class that is not registered.
        for (const auto& c : owned)
        {
            UnregisterKeyWrapClass(c.get());
            c->AltUnregister();
        }
    }
    template <typename... Args> const FakeClass& Make(Args&&... aArgs)
    {
        // Each class is held by pointer, so the reference returned here, and the address given to
        // a registry, stay valid when the vector grows.
        owned.push_back(std::make_unique<FakeClass>(std::forward<Args>(aArgs)...));
        return *owned.back();
    }
    void AltRoundTrip(uint8_t aExpectedTag)
    {
        // With tag 0x02 the bytes 1 and 3 become 3 and 1. A class with another tag would give
        // other values, so the check names the serving class and not merely a working round trip.
        uint8_t data[3] = {1, 2, 3};
        TqmBaseCipher::EncodeAlt(data, 3);
        EXPECT_EQ(data[0], 1 ^ aExpectedTag);
        EXPECT_EQ(data[2], 3 ^ aExpectedTag);
        TqmBaseCipher::DecodeAlt(data, 3);
        EXPECT_EQ(data[0], 1);
    }
    std::vector<std::unique_ptr<FakeClass>> owned;
};

} // namespace

// Decoding works in place, so each attempt starts from a fresh copy of the ciphertext. The second
// attempt flips one bit of the MAC alone: the result turns false, yet the plaintext still comes
// out, so callers must look at the result and not at the data.
TEST(BaseCipher, TransportDecodeReportsMacAndAlwaysDeciphers)
{
    FakeClass cls("", 0, 0, 0);
    auto cipher = cls.Create("K");
    const std::vector<uint8_t> plain = {10, 20, 30, 40, 50, 60, 70, 80};
    std::vector<uint8_t> data = plain;
    uint8_t iv[4], mac[4];
    cipher->EncodeTransport(iv, data.data(), 8, mac);
    EXPECT_EQ(iv[0], 0x5A);
    EXPECT_NE(data, plain);
    std::vector<uint8_t> copy = data;
    EXPECT_TRUE(cipher->DecodeTransport(iv, copy.data(), 8, mac));
    EXPECT_EQ(copy, plain);

    uint8_t badMac[4];
    std::memcpy(badMac, mac, 4);
    badMac[3] ^= 1;
    copy = data;
    EXPECT_FALSE(cipher->DecodeTransport(iv, copy.data(), 8, badMac));
    EXPECT_EQ(copy, plain);

    // Key mode is the transport mode.
    copy = plain;
    // The constant IV makes this comparison possible: the same key, IV and plaintext must give the
    // transport ciphertext byte for byte.
    cipher->EncodeKey(iv, copy.data(), 8, mac);
    EXPECT_EQ(copy, data);
    EXPECT_TRUE(cipher->DecodeKey(iv, copy.data(), 8, mac));
    EXPECT_FALSE(cipher->DecodeKey(iv, data.data(), 8, badMac));
}

TEST(BaseCipher, StorageModeCopiesThenEnciphers)
{
    FakeClass cls("", 0, 0, 0);
    auto cipher = cls.Create("K");
    const std::vector<uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8};
    // The output starts as 0xEE bytes, so a block that was never copied would show up when it is
    // deciphered. The cookie starts non-empty to show that encoding leaves it alone and decoding
    // clears it.
    std::vector<uint8_t> in = plain, out(8, 0xEE), cookie = {9, 9};
    uint8_t iv[4], mac[4];
    cipher->EncodeStorage(iv, 5, cookie, in.data(), out.data(), 8, mac);
    EXPECT_EQ(in, plain);
    EXPECT_EQ(cookie.size(), 2u); // not used when enciphering
    EXPECT_TRUE(cipher->DecodeStorage(iv, 5, cookie, out.data(), 8, mac));
    EXPECT_TRUE(cookie.empty());
    EXPECT_EQ(out, plain);

    // In place.
    cipher->EncodeStorage(iv, 0, cookie, in.data(), in.data(), 8, mac);
    EXPECT_NE(in, plain);
    EXPECT_TRUE(cipher->DecodeStorage(iv, 0, cookie, in.data(), 8, mac));
    EXPECT_EQ(in, plain);
}

TEST(BaseCipher, GenerateRandomTakesOneBlockAtATime)
{
    FakeClass cls("", 0, 0, 0);
    auto cipher = cls.Create("K");
    uint8_t buf[12] = {};
    cipher->GenerateRandom(buf, 12);
    // Twelve bytes at four per block take three calls, so bytes 0 to 3 hold 1, bytes 4 to 7 hold 2
    // and bytes 8 to 11 hold 3.
    EXPECT_EQ(cls.randomCalls, 3);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[4], 2);
    EXPECT_EQ(buf[11], 3);
    for (uint32_t len : {1u, 3u, 6u, 13u})
        EXPECT_THROW(cipher->GenerateRandom(buf, len), EAssertionFailed) << len;
    // The count is still three, so a bad length is refused before a block is drawn. That matters
    // for 13, which is longer than the buffer.
    EXPECT_EQ(cls.randomCalls, 3);

    // A class without a block length cannot produce random blocks either.
    FakeClass noBlock("", 0, 0, 0, true, 0);
    auto zero = noBlock.Create("K");
    EXPECT_THROW(zero->GenerateRandom(buf, 8), EAssertionFailed);
}

TEST(BaseCipher, ClassDefaults)
{
    // A class that overrides only what it must keeps the base's answers.
    class Minimal : public TqmBaseCipherClass
    {
      public:
        const char* ClassName() const override { return "TMinimal"; }
        std::unique_ptr<TqmBaseCipher> Create(const std::string&) const override { return nullptr; }
    } minimal;
    uint8_t buf[8] = {};
    EXPECT_EQ(minimal.BlockLength(), 0u);
    EXPECT_EQ(minimal.AltPriority(), 0u);
    EXPECT_EQ(minimal.KeyWrapPriority(), 0u);
    EXPECT_TRUE(minimal.KeyWrapName().empty());
    EXPECT_TRUE(minimal.SelfTest());
    EXPECT_EQ(minimal.DeriveKey("p", 1, "s", 1, "l"), nullptr);
    EXPECT_THROW(minimal.AltEncode(buf, 8), EAssertionFailed);
    EXPECT_THROW(minimal.AltDecode(buf, 8), EAssertionFailed);
    EXPECT_THROW(minimal.GetRandomBlock(buf), EAssertionFailed);
    // Without a key-wrap name a class is not registered.
    RegisterKeyWrapClass(&minimal);
    TStringList names;
    GetRegisteredKeyWrapClasses(names);
    EXPECT_EQ(names.Count(), 0);
    EXPECT_EQ(PreferredKeyWrapClass(), nullptr);
}

TEST_F(CipherRegistries, KeyWrapHighestPriorityWinsPerName)
{
    const FakeClass& low = Make("Wrap", 1u, 0u, uint8_t(0));
    const FakeClass& high = Make("Wrap", 2u, 0u, uint8_t(0));
    // Registration order must not matter.
    for (bool highFirst : {false, true})
    {
        SCOPED_TRACE(highFirst);
        RegisterKeyWrapClass(highFirst ? &high : &low);
        RegisterKeyWrapClass(highFirst ? &low : &high);
        EXPECT_EQ(FindKeyWrapClass(u"Wrap"), &high);
        EXPECT_EQ(FindKeyWrapClass(u"wRAP"), &high);
        EXPECT_EQ(MustFindKeyWrapClass(u"WRAP"), &high);
        // The lower class was kept behind the higher one and not discarded, so removing the winner
        // brings it back under the same name.
        UnregisterKeyWrapClass(&high);
        EXPECT_EQ(FindKeyWrapClass(u"Wrap"), &low);
        UnregisterKeyWrapClass(&low);
        EXPECT_EQ(FindKeyWrapClass(u"Wrap"), nullptr);
        TStringList names;
        GetRegisteredKeyWrapClasses(names);
        EXPECT_EQ(names.Count(), 0);
    }
}

TEST_F(CipherRegistries, KeyWrapUnknownNameRaises)
{
    EXPECT_EQ(FindKeyWrapClass(u"Nope"), nullptr);
    const FakeClass& other = Make("Other", 1, 0, 0);
    RegisterKeyWrapClass(&other);
    // Caught by hand instead of with EXPECT_THROW, because the code and both texts are checked
    // too. Code 0 is shown as "[no error code]" in the full message.
    try
    {
        MustFindKeyWrapClass(u"Nope");
        FAIL() << "no exception";
    }
    catch (const EqmBaseCipherException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 0u);
        EXPECT_EQ(U8(e.ErrorString()), "Unable to find key wrap class with algorithm name \"Nope\"");
        EXPECT_EQ(U8(e.Message()),
                  "QumraDB: Unable to find key wrap class with algorithm name \"Nope\" [no error code]");
    }
}

TEST_F(CipherRegistries, KeyWrapListingAndPreferredClass)
{
    const FakeClass& zero = Make("Zero", 0u, 0u, uint8_t(0));
    const FakeClass& b = Make("bravo", 3u, 0u, uint8_t(0));
    const FakeClass& a = Make("Alpha", 3u, 0u, uint8_t(0));
    const FakeClass& c = Make("Charlie", 2u, 0u, uint8_t(0));
    const FakeClass& bLow = Make("BRAVO", 1u, 0u, uint8_t(0));

    // A class of priority 0 can be found and listed, but it must be named explicitly to be used,
    // since it is not offered as the preferred one.
    RegisterKeyWrapClass(&zero);
    EXPECT_EQ(PreferredKeyWrapClass(), nullptr); // priority 0 is never preferred
    for (const FakeClass* cls : {&b, &a, &c, &bLow})
        RegisterKeyWrapClass(cls);
    // Among equal priorities the first in name order.
    EXPECT_EQ(PreferredKeyWrapClass(), &a);

    TStringList names;
    // The old entry must be gone afterwards, since the call replaces the list's contents.
    names.Add(u"stale");
    GetRegisteredKeyWrapClasses(names);
    // The object slot carries the priority itself as a pointer-sized number; it is not an address
    // and must not be dereferenced.
    auto priority = [&](int i) { return uintptr_t(names.Objects(i)); };
    // Five classes give four entries, because "bravo" and "BRAVO" are one name. The order ignores
    // case, otherwise "bravo" would come after "Zero".
    ASSERT_EQ(names.Count(), 4);
    EXPECT_EQ(U8(names.Strings(0)), "Alpha");
    EXPECT_EQ(priority(0), 3u);
    EXPECT_EQ(U8(names.Strings(1)), "bravo"); // the name as first registered; its best class
    EXPECT_EQ(priority(1), 3u);
    EXPECT_EQ(U8(names.Strings(2)), "Charlie");
    EXPECT_EQ(priority(2), 2u);
    EXPECT_EQ(U8(names.Strings(3)), "Zero");
    EXPECT_EQ(priority(3), 0u);

    UnregisterKeyWrapClass(&a);
    EXPECT_EQ(PreferredKeyWrapClass(), &b);
    UnregisterKeyWrapClass(&b);
    EXPECT_EQ(FindKeyWrapClass(u"Bravo"), &bLow);
    // Only priority 1 is left for bravo, so Charlie with 2 is now preferred.
    EXPECT_EQ(PreferredKeyWrapClass(), &c);
}

TEST_F(CipherRegistries, KeyWrapSamePriorityUnderOneNameIsRefused)
{
    const FakeClass& first = Make("Dup", 4, 0, 0);
    const FakeClass& second = Make("DUP", 4, 0, 0);
    RegisterKeyWrapClass(&first);
    try
    {
        RegisterKeyWrapClass(&second);
        FAIL() << "no exception";
    }
    catch (const EStringListError& e)
    {
        // The refusal surfaces as the string list's own error, whose text says that the list does
        // not allow duplicates. The class registered first stays in place.
        EXPECT_EQ(U8(e.Message()), "文字列リストは重複を許しません");
    }
    EXPECT_EQ(FindKeyWrapClass(u"dup"), &first);
}

TEST_F(CipherRegistries, AltModeWithoutClassRaises)
{
    uint8_t buf[4] = {};
    for (int op = 0; op < 3; ++op)
    {
        try
        {
            if (op == 0)
                TqmBaseCipher::AltLock();
            else if (op == 1)
                TqmBaseCipher::EncodeAlt(buf, 4);
            else
                TqmBaseCipher::DecodeAlt(buf, 4);
            FAIL() << "no exception for " << op;
        }
        catch (const EqmBaseCipherException& e)
        {
            // 12289 is 0x3001, and the message shows both forms.
            EXPECT_EQ(e.ErrorCode(), 12289u);
            EXPECT_EQ(U8(e.Message()), "QumraDB: No alternative mode cipher class registered [$3001/12289]");
        }
    }
    EXPECT_THROW(TqmBaseCipher::AltLock(), EqmBaseException);   // part of the engine's tree
    // The failed calls above must not have counted as uses, or this unlock would succeed.
    EXPECT_THROW(TqmBaseCipher::AltUnLock(), EAssertionFailed); // never below zero
}

TEST_F(CipherRegistries, AltModeFollowsPriorityAndRegistrationOrder)
{
    // Each tag is a different single bit, so the round trips tell the four classes apart.
    const FakeClass& a = Make("", 0, 1, 0x01);
    const FakeClass& b = Make("", 0, 5, 0x02);
    const FakeClass& c = Make("", 0, 5, 0x04);
    const FakeClass& d = Make("", 0, 3, 0x08);

    a.AltRegister();
    AltRoundTrip(0x01);
    b.AltRegister();
    AltRoundTrip(0x02); // higher priority takes over
    c.AltRegister();
    AltRoundTrip(0x02); // equal priority: the one registered first stays
    b.AltRegister();
    AltRoundTrip(0x02); // registering twice changes nothing
    d.AltRegister();
    AltRoundTrip(0x02);

    // One removal is enough although b was registered twice. Had it been stored twice, b would
    // still serve and the tag would remain 0x02.
    b.AltUnregister();
    AltRoundTrip(0x04); // next highest
    a.AltUnregister();  // not current: nothing changes
    AltRoundTrip(0x04);
    c.AltUnregister();
    AltRoundTrip(0x08);
    d.AltUnregister();
    EXPECT_THROW(TqmBaseCipher::AltLock(), EqmBaseCipherException);
}

TEST_F(CipherRegistries, AltModeInUseKeepsItsClass)
{
    const FakeClass& a = Make("", 0, 1, 0x01);
    const FakeClass& b = Make("", 0, 9, 0x02);
    a.AltRegister();
    TqmBaseCipher::AltLock();
    TqmBaseCipher::AltLock();
    b.AltRegister();
    // The round trip takes and releases a use of its own, so the two locks above are still held
    // afterwards.
    AltRoundTrip(0x01); // in use: a higher priority does not take over

    try
    {
        a.AltUnregister();
        FAIL() << "no exception";
    }
    catch (const EqmBaseCipherException& e)
    {
        // The text is compared literally, so its wording has to match the engine's message
        // exactly.
        EXPECT_EQ(e.ErrorCode(), 10241u);
        EXPECT_EQ(
            U8(e.ErrorString()),
            "The alternative mode cipher about to the unregistered is currently locked as begin in use");
    }
    AltRoundTrip(0x01);
    b.AltUnregister(); // not current: allowed while in use
    b.AltRegister();

    TqmBaseCipher::AltUnLock();
    EXPECT_THROW(a.AltUnregister(), EqmBaseCipherException); // still locked once
    TqmBaseCipher::AltUnLock();
    AltRoundTrip(0x01); // unlocking does not switch by itself
    // Removing the current class is what makes the registry choose again, and b with priority 9 is
    // waiting.
    a.AltUnregister();
    AltRoundTrip(0x02);
}

TEST_F(CipherRegistries, AltModeFailureReleasesTheLock)
{
    const FakeClass& noAlt = Make("", 0, 1, 0, false);
    noAlt.AltRegister();
    uint8_t buf[4] = {};
    EXPECT_THROW(TqmBaseCipher::EncodeAlt(buf, 4), EAssertionFailed);
    EXPECT_THROW(TqmBaseCipher::DecodeAlt(buf, 4), EAssertionFailed);
    // The use count went back to zero, so the class can go.
    EXPECT_NO_THROW(noAlt.AltUnregister());
    EXPECT_THROW(TqmBaseCipher::AltUnLock(), EAssertionFailed);
}
