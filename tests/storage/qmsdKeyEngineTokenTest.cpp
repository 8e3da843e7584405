/*
 * Checks the binary keys that two kinds of token index engine build, compare and read back,
 * looking at raw bytes as well as at the engines' answers. BitArray and MainIndex fill a
 * descriptor, and Made has the engine family create the matching engine from it. Key supplies a
 * buffer, InternalBuildKey fills it, and the test reads it through Units and U16 or hands it to
 * CompareKey and KeyAsVariant. The fixture owns descriptors, engines and buffers, so the
 * references and pointers it returns stay usable for the whole test.
 */
#include "storage/qmsdKeyEngineToken.h"

#include "StorageTestSupport.h"

#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "platform/Nls.h"
#include "platform/WideStrings.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace qm
{
namespace
{

using test::Owned;

TqmWideString W(std::u16string_view aText)
{
    return TqmWideString(aText.begin(), aText.end());
}

class TokenKeyTest : public ::testing::Test
{
  protected:
    void SetUp() override { qmStartStorageUnits(); }
    void TearDown() override
    {
        // Engines go before the descriptors they were created from, and both go before the storage
        // units are stopped.
        fEngines.clear();
        fDescriptors.clear();
        qmStopStorageUnits();
    }

    // aMax counts UTF-16 units, so the token area takes twice as many bytes. aPerField adds a
    // two-byte field number at the end of the key, and a locale of 0 makes CompareKey order by
    // bytes.
    TqmBitArrayTokenKeyEngine& BitArray(int32_t aMax, bool aPerField, bool aReverse, uint32_t aLocale = 0,
                                        uint32_t aFlags = 0)
    {
        auto* d = qmNew<TqmBitArrayTokenKeyDescriptor>(nullptr);
        fDescriptors.emplace_back(d);
        d->SetMaxTokenSize(aMax);
        d->SetPerFieldIndex(aPerField);
        d->SetReverse(aReverse);
        d->SetLocale(aLocale);
        d->SetFlags(aFlags);
        return Made<TqmBitArrayTokenKeyEngine>(d);
    }

    // aLocation appends four bytes after the token area; they are stored and can be read back, but
    // take no part in CompareKey.
    TqmMainIndexTokenKeyEngine& MainIndex(int32_t aMax, bool aLocation, uint32_t aLocale = 0,
                                          uint32_t aFlags = 0)
    {
        auto* d = qmNew<TqmMainIndexTokenKeyDescriptor>(nullptr);
        fDescriptors.emplace_back(d);
        d->SetMaxTokenSize(aMax);
        d->SetIncludeLocation(aLocation);
        d->SetLocale(aLocale);
        d->SetFlags(aFlags);
        return Made<TqmMainIndexTokenKeyEngine>(d);
    }

    // A key of the engine that the test frees.
    PqmByteArray Key(TqmBaseKeyEngine& aEngine)
    {
        // Eight bytes of 0xEE follow the key, so a write past KeyLength() can be seen. When fKeys
        // grows, its inner vectors are moved and keep their storage, so pointers handed out
        // earlier remain valid.
        fKeys.emplace_back(std::vector<uint8_t>(aEngine.KeyLength() + 8, 0xEE));
        return fKeys.back().data();
    }

    static std::u16string Units(const uint8_t* aAt, size_t aCount)
    {
        std::u16string text(aCount, u'\0');
        // Copied with memcpy because a key is a plain byte buffer that need not be aligned for
        // char16_t. aCount is in units, hence the factor of two.
        std::memcpy(text.data(), aAt, aCount * 2);
        return text;
    }
    static uint16_t U16(const uint8_t* aAt)
    {
        uint16_t value;
        std::memcpy(&value, aAt, 2);
        return value;
    }

  private:
    // The engine comes from the family by the descriptor's class name, as an index engine gets it.
    template <class E> E& Made(TqmBaseKeyDescriptor* aDescriptor)
    {
        TqmBaseKeyEngine* engine = TqmBaseKeyEngine::CreateFor(aDescriptor);
        fEngines.emplace_back(engine);
        auto* typed = dynamic_cast<E*>(engine);
        EXPECT_NE(typed, nullptr) << "engine class " << Utf16ToUtf8(engine->ClassName());
        return *typed;
    }

    std::vector<Owned<TqmBaseKeyDescriptor>> fDescriptors;
    std::vector<Owned<TqmBaseKeyEngine>> fEngines;
    std::vector<std::vector<uint8_t>> fKeys;
};

TEST_F(TokenKeyTest, BitArrayKeysHoldSegmentCutTokenAndField)
{
    TqmBitArrayTokenKeyEngine& perField = BitArray(20, true, false);
    // 2 bytes of segment + 2 of unit count + 20 * 2 of token + 2 of field number = 46. Without the
    // field number 44 remain, as for the plain engine at the end.
    EXPECT_EQ(perField.KeyLength(), 46u);
    EXPECT_EQ(perField.MaxFieldCount(), 3) << "segment, token and field";
    PqmByteArray key = Key(perField);
    perField.InternalBuildKey(0x1234, W(u"abcdefghijklmnopqrstuvwxy"), -2, key);
    EXPECT_EQ(U16(key), 0x1234);
    EXPECT_EQ(U16(key + 2), 20) << "25 units cut to 20";
    EXPECT_EQ(Units(key + 4, 20), u"abcdefghijklmnopqrst");
    // The field number follows the full token area, at 4 + 20 * 2 = 44, however short the token
    // is. The cast brings back the sign of -2, which is stored as 0xFFFE.
    EXPECT_EQ(int16_t(U16(key + 44)), -2);
    EXPECT_EQ(key[46], 0xEE) << "nothing written past the key";

    // A cut that would end on a high surrogate keeps one unit less.
    std::u16string surrogate = u"abcdefghijklmnopqrs\U0001F600xyz";
    // The 19 letters leave room for one unit, but the pair needs two: unit 20 would be the high
    // surrogate D83D on its own.
    perField.InternalBuildKey(0, W(surrogate), 0, key);
    EXPECT_EQ(U16(key + 2), 19);
    // The buffer still held the 't' of the key before in unit 20, so the zero shows that the
    // unused tail is cleared when a key is rebuilt.
    EXPECT_EQ(Units(key + 4, 20), std::u16string(u"abcdefghijklmnopqrs") + u'\0');

    // An empty token: no units, the segment and the field number stay.
    perField.InternalBuildKey(7, {}, 3, key);
    EXPECT_EQ(U16(key), 7);
    EXPECT_EQ(U16(key + 2), 0);
    EXPECT_EQ(Units(key + 4, 20), std::u16string(20, u'\0'));
    EXPECT_EQ(U16(key + 44), 3);
    // Field 1 is the token, and an empty one reads as null rather than as an empty string.
    EXPECT_TRUE(perField.KeyAsVariant(key, 1).IsNull());

    TqmBitArrayTokenKeyEngine& plain = BitArray(20, false, false);
    EXPECT_EQ(plain.KeyLength(), 44u);
    EXPECT_EQ(plain.MaxFieldCount(), 2);
}

TEST_F(TokenKeyTest, ReverseKeysMirrorCharactersAndKeepSurrogatePairsInOrder)
{
    TqmBitArrayTokenKeyEngine& reverse = BitArray(10, false, true);
    PqmByteArray key = Key(reverse);
    reverse.InternalBuildKey(0, W(u"abc"), 0, key);
    EXPECT_EQ(Units(key + 4, 3), u"cba");
    // The units a, D83D, DE00, b, c become c, b, D83D, DE00, a. Reversing unit by unit would put
    // DE00 before D83D, which is not valid UTF-16.
    reverse.InternalBuildKey(0, W(u"a\U0001F600bc"), 0, key);
    EXPECT_EQ(Units(key + 4, 5), u"cb\U0001F600a") << "the pair mirrored as one character";
    // The cut comes first: of "x" + pair + "yz" at 2 units only "x" stays.
    TqmBitArrayTokenKeyEngine& shortReverse = BitArray(2, false, true);
    PqmByteArray shortKey = Key(shortReverse);
    // Mirroring before the cut would have kept "zy", the end of the text, instead.
    shortReverse.InternalBuildKey(0, W(u"x\U0001F600yz"), 0, shortKey);
    EXPECT_EQ(U16(shortKey + 2), 1);
    EXPECT_EQ(Units(shortKey + 4, 1), u"x");
}

TEST_F(TokenKeyTest, BitArrayKeysOrderBySegmentTokenAndSignedField)
{
    TqmBitArrayTokenKeyEngine& engine = BitArray(8, true, false);
    PqmByteArray a = Key(engine), b = Key(engine);
    struct Case
    {
        uint16_t Segment1;
        std::u16string_view Token1;
        int16_t Field1;
        uint16_t Segment2;
        std::u16string_view Token2;
        int16_t Field2;
        int Expected;
    };
    const Case cases[] = {
        {1, u"zzz", 0, 0xFFFF, u"aaa", 0, -1}, // segments unsigned and first
        {5, u"", 9, 5, u"a", -9, -1},          // an empty token first
        {5, u"", 1, 5, u"", 1, 0},
        {5, u"\u0100", 0, 5, u"a", 0, -1}, // bytes 00 01 before 61 00
        {5, u"ab", 0, 5, u"abc", 0, -1},   // on an equal prefix the longer is greater
        {5, u"abc", -1, 5, u"abc", 1, -1}, // fields signed
        {5, u"abc", 2, 5, u"abc", 2, 0},
    };
    for (const Case& c : cases)
    {
        engine.InternalBuildKey(c.Segment1, W(c.Token1), c.Field1, a);
        engine.InternalBuildKey(c.Segment2, W(c.Token2), c.Field2, b);
        // Expected is matched exactly, so CompareKey has to return -1, 0 or 1 and not some other
        // negative or positive number.
        EXPECT_EQ(engine.CompareKey(a, b), c.Expected)
            << Utf16ToUtf8(c.Token1) << " / " << Utf16ToUtf8(c.Token2);
        // Swapping the keys must flip the sign, otherwise the index order would contradict itself.
        EXPECT_EQ(engine.CompareKey(b, a), -c.Expected);
    }

    // With a locale the locale's comparison decides; the flags pass through.
    TqmBitArrayTokenKeyEngine& folded = BitArray(8, false, false, 1041, NORM_IGNORECASE);
    PqmByteArray c = Key(folded), d = Key(folded);
    folded.InternalBuildKey(0, W(u"ABC"), 0, c);
    folded.InternalBuildKey(0, W(u"abc"), 0, d);
    EXPECT_EQ(folded.CompareKey(c, d), 0);
    // This engine has the same token size and no field number either, so it can read the keys that
    // the other one built. Just the flags differ, and without them case counts.
    EXPECT_NE(BitArray(8, false, false, 1041, 0).CompareKey(c, d), 0);
}

TEST_F(TokenKeyTest, KeysWithoutLocaleOrderLikeTheirLittleEndianBytes)
{
    // Random tokens over a few units (with surrogates and high bytes) against a byte-wise model.
    TqmMainIndexTokenKeyEngine& engine = MainIndex(6, false);
    // 0x0161 is stored as 61 01 and 'a' as 61 00, so their order hangs on the second byte. D83D is
    // stored as 3D D8 and sorts before 'a', although its unit value is greater.
    const char16_t alphabet[] = {u'a', u'b', 0x0100, 0x0161, 0x3042, 0xD83D, 0xDE00, 0xFF21};
    // The fixed seed gives the same tokens on every run, so the index printed by a failure can be
    // traced again.
    std::mt19937 random(36);
    std::vector<std::u16string> tokens;
    for (int i = 0; i < 300; ++i)
    {
        // Lengths run from 0 to 7 against a maximum of 6, which lets both empty and cut tokens
        // occur.
        std::u16string token(random() % 8, u'\0');
        for (char16_t& unit : token)
            unit = alphabet[random() % std::size(alphabet)];
        tokens.push_back(token);
    }
    auto model = [](std::u16string a, std::u16string b)
    {
        // The model takes the cut from qmTokenKeyLength, so this test proves the order of the keys
        // and not the place of the cut.
        a = a.substr(0, qmTokenKeyLength(W(a), 6));
        b = b.substr(0, qmTokenKeyLength(W(b), 6));
        const size_t n = std::min(a.size(), b.size());
        // memcmp compares unsigned bytes in memory order. With an empty token n is 0, the result
        // is 0 and the lengths decide.
        if (int bytes = std::memcmp(a.data(), b.data(), n * 2)) return bytes < 0 ? -1 : 1;
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    };
    PqmByteArray k1 = Key(engine), k2 = Key(engine);
    for (size_t i = 0; i + 1 < tokens.size(); ++i)
    {
        engine.InternalBuildKey(W(tokens[i]), 0, k1);
        engine.InternalBuildKey(W(tokens[i + 1]), 0, k2);
        ASSERT_EQ(engine.CompareKey(k1, k2), model(tokens[i], tokens[i + 1])) << i;
    }
}

TEST_F(TokenKeyTest, MainIndexKeysCompareTokensOrPrefixesButNeverLocations)
{
    TqmMainIndexTokenKeyEngine& engine = MainIndex(20, true);
    // 2 bytes of unit count + 40 of token + 4 of location = 46. No segment stands in front, so the
    // token starts at byte 2 and the location at byte 42.
    EXPECT_EQ(engine.KeyLength(), 46u);
    EXPECT_EQ(engine.MaxFieldCount(), 2);
    EXPECT_FALSE(engine.SupportsReindex());
    PqmByteArray a = Key(engine), b = Key(engine);
    engine.InternalBuildKey(W(u"security"), 7, a);
    EXPECT_EQ(U16(a), 8);
    EXPECT_EQ(Units(a + 2, 8), u"security");
    uint32_t location;
    std::memcpy(&location, a + 42, 4);
    EXPECT_EQ(location, 7u);
    engine.InternalBuildKey(W(u"security"), 99, b);
    EXPECT_EQ(engine.CompareKey(a, b), 0) << "the location is never compared";

    engine.InternalBuildKey(W(u"sec"), 0, b);
    // The last two arguments limit the comparison to one field and three units, so "security"
    // counts as "sec" here. The full comparison below sees the longer token as greater.
    EXPECT_EQ(engine.CompareKey(a, b, 1, 3), 0) << "a prefix of three units";
    EXPECT_EQ(engine.CompareKey(a, b), 1);
    engine.InternalBuildKey(W(u"sea"), 0, b);
    // At the third unit 'c' stands against 'a', so the key is greater than the prefix "sea".
    EXPECT_EQ(engine.CompareKey(a, b, 1, 3), 1);
    engine.InternalBuildKey(W(u"se"), 0, b);
    EXPECT_EQ(engine.CompareKey(a, b, 1, 3), 1) << "a shorter token is less than the prefix";
    engine.InternalBuildKey({}, 0, b);
    EXPECT_EQ(engine.CompareKey(b, a), -1);
    EXPECT_EQ(engine.CompareKey(b, b), 0);

    // Nothing is built from a record.
    uint8_t record[16] = {};
    // The record is reported as excluded from the index and not as an error, unlike the bit-array
    // engine, which answers the same call with an error code.
    EXPECT_EQ(engine.BuildKey(record, a, 1, false), qmKeyExcluded);

    // Japanese tokens under the Japanese locale, case ignored.
    TqmMainIndexTokenKeyEngine& ja = MainIndex(10, false, 1041, NORM_IGNORECASE);
    PqmByteArray c = Key(ja), d = Key(ja);
    ja.InternalBuildKey(W(u"暗号Key"), 0, c);
    ja.InternalBuildKey(W(u"暗号KEY"), 0, d);
    EXPECT_EQ(ja.CompareKey(c, d), 0);
    ja.InternalBuildKey(W(u"暗号化"), 0, d);
    // Both tokens start with the same two characters, so a limit of two units makes them equal;
    // the full comparison goes on to what follows.
    EXPECT_EQ(ja.CompareKey(c, d, 1, 2), 0);
    EXPECT_NE(ja.CompareKey(c, d), 0);
}

TEST_F(TokenKeyTest, ValuesFieldsAndRefusals)
{
    TqmMainIndexTokenKeyEngine& main = MainIndex(5, true);
    PqmByteArray key = Key(main);
    // 4000000000 is above 2147483647, so a location read back as a signed 32-bit number would turn
    // negative.
    main.InternalBuildKey(W(u"token"), 4000000000u, key);
    // Field -1 asks for the whole key. Here that gives the token alone, while the bit-array engine
    // below returns an array of its fields.
    EXPECT_EQ(main.KeyAsVariant(key, -1).AsString(), u"token");
    EXPECT_EQ(main.KeyAsVariant(key, 0).AsString(), u"token");
    EXPECT_EQ(main.KeyAsVariant(key, 1).AsInt64(), 4000000000);
    for (int32_t field : {-2, 2})
        EXPECT_THROW(main.KeyAsVariant(key, field), EqmBaseKeyEngineException) << field;
    // Field names are matched without regard to case, and a name that the key layout does not have
    // gives -1.
    EXPECT_EQ(main.GetFieldFromName(u"TOKEN"), 0);
    EXPECT_EQ(main.GetFieldFromName(u"location"), 1);
    EXPECT_EQ(MainIndex(5, false).GetFieldFromName(u"Location"), -1);
    uint16_t type = 0, size = 0, codePage = 0;
    // Starts as true, so the false expected below must have been written by the call.
    bool isNull = true;
    const void* value = nullptr;
    ASSERT_TRUE(main.GetFieldForFilter(0, nullptr, key, type, size, isNull, value, codePage));
    EXPECT_EQ(type, qmtWideString);
    EXPECT_EQ(size, 5);
    EXPECT_FALSE(isNull);
    // The value points into the key itself, past the two bytes of unit count, so it is valid no
    // longer than the key buffer.
    EXPECT_EQ(value, key + 2);
    // With field number -1 the name selects the field. The location lies at 2 + 5 * 2 = 12, which
    // is KeyLength() 16 minus 4.
    ASSERT_TRUE(main.GetFieldForFilter(-1, "Location", key, type, size, isNull, value, codePage));
    EXPECT_EQ(type, qmtAutoInc);
    EXPECT_EQ(value, key + main.KeyLength() - 4);
    ASSERT_TRUE(main.GetFieldForFilter(0, nullptr, nullptr, type, size, isNull, value, codePage));
    EXPECT_TRUE(isNull);
    EXPECT_EQ(size, 5) << "the maximum without a key";
    TqmIntf<IqmFieldDescriptor> field;
    main.GetFieldDescriptor(1, field);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->GetName(), u"Location");
    EXPECT_EQ(main.KeyAsString(key), u"'token'");

    TqmBitArrayTokenKeyEngine& bits = BitArray(5, true, false);
    PqmByteArray bitKey = Key(bits);
    bits.InternalBuildKey(3, W(u"abc"), -4, bitKey);
    const Variant all = bits.KeyAsVariant(bitKey, -1);
    ASSERT_EQ(all.VArray().size(), 3u);
    EXPECT_EQ(all.VArray()[0].AsInt64(), 3);
    EXPECT_EQ(all.VArray()[1].AsString(), u"abc");
    EXPECT_EQ(all.VArray()[2].AsInt64(), -4);
    EXPECT_THROW(bits.KeyAsVariant(bitKey, 3), EqmBaseKeyEngineException);
    // Without a field number just fields 0 and 1 exist, so field 2 is refused although the key
    // passed in was built with one.
    EXPECT_THROW(BitArray(5, false, false).KeyAsVariant(bitKey, 2), EqmBaseKeyEngineException);
    EXPECT_EQ(bits.GetFieldFromName(u"field"), 2);
    bits.GetFieldDescriptor(0, field);
    EXPECT_EQ(field->GetFieldType(), qmtWord16);

    // A bit-array key is never built from a record.
    EqmBaseException::qmSetMessage(0, u"");
    uint8_t record[16] = {};
    // BuildKey reports the refusal as a return code instead of throwing, and the text is kept for
    // GetLastConvertedException. A caller has to test the result.
    EXPECT_EQ(bits.BuildKey(record, bitKey, 1, false), 12289u);
    uint32_t code = 0;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(code, message);
    EXPECT_EQ(message, u"BuildKey is not supported by TqmBitArrayTokenKeyEngine");

    // Each engine takes only its own descriptor.
    auto* other = qmNew<TqmMainIndexTokenKeyDescriptor>(nullptr);
    Owned<TqmBaseKeyDescriptor> owned(other);
    // The family check goes by the class that the descriptor itself names and accepts it; asking
    // the bit-array class directly refuses the same descriptor.
    EXPECT_NO_THROW(TqmBaseKeyEngine::CheckValidBaseFromDescriptor(other));
    EXPECT_THROW(TqmBitArrayTokenKeyEngine::CheckValidFromDescriptor(other), EqmBaseKeyEngineException);
}

} // namespace
} // namespace qm
