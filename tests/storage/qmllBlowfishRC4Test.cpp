/*
 * Pins the Blowfish and RC4 primitives to published vectors, then checks the cipher that combines
 * them against fixed ciphertexts and MACs of the stored format. The combined cipher needs an IV,
 * takes whole 8-byte blocks in one or more calls and yields its MAC at the end, after which a new
 * IV is required. Round trips, altered input and misuse are tried on that sequence. The later
 * tests cover the random generator shared by threads, key derivation and the counted registration
 * of the class.
 */
#include "storage/qmllBlowfishRC4.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace qm;

namespace
{

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& hex)
{
    Bytes out;
    // Two digits make one byte, and a last odd digit is dropped. Text that does not start with a
    // hex digit makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* p, size_t n)
{
    // Upper case, because the results are compared as text with the upper-case vectors.
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

Bytes Pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    // Repeatable test data in which neighbouring blocks differ: with seed 1 the first bytes are 1,
    // 38 and 75, and byte 8 is 1 + 296 + 1 = 298, stored as 42. The shifted term also keeps the
    // data from repeating after 256 bytes.
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 37 + (i >> 3));
    return b;
}

// Lays out the two IV words with the lowest byte first, left word before right: 0x01234567 becomes
// 67 45 23 01. This is the form ResetIVBlock reads, so it must agree with what ResetIV does with
// the words.
Bytes IVBytes(uint32_t l, uint32_t r)
{
    Bytes iv(8);
    for (int i = 0; i < 4; ++i)
    {
        iv[i] = uint8_t(l >> (8 * i));
        iv[4 + i] = uint8_t(r >> (8 * i));
    }
    return iv;
}

// One key schedule's result. Enciphering and deciphering both work from the same pair, so the two
// tables must stay together.
struct BlowfishTables
{
    TqmBlowfishP P;
    TqmBlowfishS S;
};

} // namespace

// With the published byte order switched on, the tables reproduce the published Blowfish vectors;
// the variable-key rows exercise keys shorter and longer than one block.
TEST(Blowfish, PublishedVectorsWithPublishedByteOrder)
{
    struct Case
    {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
        {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
        {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
        {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
        {"F0E1D2C3B4", "FEDCBA9876543210", "B39E44481BDB1E6E"},
        {"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
        {"F0E1D2C3B4A5968778", "FEDCBA9876543210", "15750E7A4F4EC577"},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
    };
    // The same tables serve each case in turn, so the key schedule has to set them up completely;
    // anything left from the previous key would spoil the next vector.
    auto t = std::make_unique<BlowfishTables>();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + " / " + c.plain);
        const Bytes key = Hex(c.key), plain = Hex(c.plain);
        qmBlowfishKeySchedule<true>(t->P, t->S, key.data(), key.size());
        // Published vectors read the block big-endian.
        uint32_t L = uint32_t(plain[0]) << 24 | plain[1] << 16 | plain[2] << 8 | plain[3];
        // The first byte is widened before the shift, because a byte of 0x80 or more moved up by
        // 24 bits does not fit a signed int. FEDCBA98 is such a case.
        uint32_t R = uint32_t(plain[4]) << 24 | plain[5] << 16 | plain[6] << 8 | plain[7];
        const uint32_t L0 = L, R0 = R;
        qmBlowfishEncipher<true>(t->P, t->S, L, R);
        // Sixteen hex digits and the terminating zero.
        char got[17];
        std::snprintf(got, sizeof got, "%08X%08X", L, R);
        EXPECT_EQ(got, std::string(c.cipher));
        qmBlowfishDecipher<true>(t->P, t->S, L, R);
        EXPECT_EQ(L, L0);
        EXPECT_EQ(R, R0);
    }
}

// The stored byte order is really different from the published one, and its own encipher and
// decipher are inverses.
TEST(Blowfish, StoredByteOrderDiffersAndInverts)
{
    // The same key and block go through both byte orders. Each set of tables must be used with the
    // template argument it was built with, or deciphering would not undo enciphering.
    auto pub = std::make_unique<BlowfishTables>();
    auto own = std::make_unique<BlowfishTables>();
    const std::string key = "Secret key";
    qmBlowfishKeySchedule<true>(pub->P, pub->S, key.data(), key.size());
    qmBlowfishKeySchedule<false>(own->P, own->S, key.data(), key.size());
    uint32_t pl = 0x11111111, pr = 0x22222222, ol = pl, orr = pr;
    qmBlowfishEncipher<true>(pub->P, pub->S, pl, pr);
    qmBlowfishEncipher<false>(own->P, own->S, ol, orr);
    // It is enough that one half differs, since a block is equal only when both halves are.
    EXPECT_FALSE(pl == ol && pr == orr);
    // Value computed independently from the cipher's description.
    EXPECT_EQ(ol, 0x31191B22u);
    EXPECT_EQ(orr, 0x3747FDDFu);
    qmBlowfishDecipher<false>(own->P, own->S, ol, orr);
    EXPECT_EQ(ol, 0x11111111u);
    EXPECT_EQ(orr, 0x22222222u);
}

TEST(RC4, PublishedVectors)
{
    struct Case
    {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
        {"Wiki", "pedia", "1021BF0420"},
        {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.key);
        TqmRC4 rc4(c.key);
        const std::string plain = c.plain;
        Bytes out;
        uint32_t word = 0;
        for (size_t i = 0; i < plain.size(); ++i)
        {
            // The generator hands out four key stream bytes at a time, the earliest in the lowest
            // byte. For "Key" the stream starts EB 9F, so 'P' (0x50) becomes BB and 'l' (0x6C)
            // becomes F3. The nine letters of "Plaintext" take three words, the last used for one
            // byte only.
            if (i % 4 == 0) word = rc4.KeyStream();
            out.push_back(uint8_t(plain[i]) ^ uint8_t(word >> (8 * (i % 4))));
        }
        EXPECT_EQ(ToHex(out), c.cipher);
    }
}

// Reset and the mixing pass are the published key schedule run over the keyed state: from the
// identity (empty key) they must give the same stream as keying with the code itself.
TEST(RC4, ResetAndMixMatchTheKeySchedule)
{
    // The length is passed explicitly so that a zero byte could not end the key early.
    const std::string key128(reinterpret_cast<const char*>(Pattern(128, 9).data()), 128);
    Bytes code256(256);
    // The RC4 key schedule repeats a short key over its 256 steps. Writing that repetition out as
    // K, e, y, K and so on gives Reset the same input that the constructor derives from "Key".
    for (size_t i = 0; i < 256; ++i)
        code256[i] = uint8_t("Key"[i % 3]);

    TqmRC4 keyed("Key");
    TqmRC4 reset; // empty key: the identity
    reset.Reset(code256.data());
    TqmRC4 keyed128(key128);
    TqmRC4 mixed;
    // Here 128 code bytes have to serve all 256 steps, so they are used twice, just as a 128-byte
    // key would be.
    mixed.Mix(key128.data(), 128);
    for (int i = 0; i < 64; ++i)
    {
        ASSERT_EQ(reset.KeyStream(), keyed.KeyStream()) << i;
        ASSERT_EQ(mixed.KeyStream(), keyed128.KeyStream()) << i;
    }

    // Reset goes back to the keyed permutation and restarts the generator.
    TqmRC4 a("Secret"), b("Secret");
    const Bytes code = Pattern(256, 3);
    // Only a is moved on before the reset. The streams can agree afterwards only if Reset discards
    // both the changed permutation and the position in the stream.
    a.KeyStream();
    a.Reset(code.data());
    b.Reset(code.data());
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(a.KeyStream(), b.KeyStream());
}

TEST(RC4, MixRefusesOtherCodeLengths)
{
    TqmRC4 rc4("k");
    // Long enough for the largest length tried, so each refusal is due to the length alone. 512
    // shows that being a multiple of 128 is not sufficient.
    const Bytes code(512, 7);
    for (uint32_t len : {0u, 1u, 64u, 127u, 129u, 255u, 257u, 512u})
        EXPECT_THROW(rc4.Mix(code.data(), len), EAssertionFailed) << len;
}

// The stored format: ciphertexts and MACs computed independently from the cipher's description.
TEST(BlowFishRC4, StoredFormatVectors)
{
    struct Case
    {
        std::string key;
        uint32_t ivl, ivr;
        Bytes plain;
        const char* cipher;
        const char* mac;
    };
    // Eighty distinct bytes, so ignoring the part beyond byte 72 in Blowfish and using it in RC4
    // both affect the expected result.
    std::string longKey;
    for (int i = 0; i < 80; ++i)
        longKey += char((i * 7 + 3) & 255);
    Bytes counting(32);
    for (int i = 0; i < 32; ++i)
        counting[i] = uint8_t(i);
    // Exactly 24 characters, which makes three blocks; the cipher accepts whole blocks only.
    const std::string fox = "The quick brown fox jump";
    const Case cases[] = {
        {"Secret key", 0x01234567, 0x89ABCDEF, counting,
         "012EC18C37EB6018E9B925B5C05EDC68415F6214D88015AA095695A9E9F0BF98", "59E28D429CD74A43"},
        // Empty key: Blowfish keyed with a blank, RC4 left as the identity.
        {"", 0, 0, Bytes(16, 0), "FA0EE0354BFA46FDB1A97EE48E0064EF", "A0E7E84EAC5E43D0"},
        // Longer than Blowfish's 72 key bytes (RC4 still takes all of it).
        {longKey, 0xFFFFFFFF, 0x80000000, Bytes(fox.begin(), fox.end()),
         "03A112473EF1912F883EB76AFF3978120B714ECF9480217F", "5828272A4CF94C97"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.cipher);
        TqmBlowFishRC4 enc(c.key);
        Bytes data = c.plain;
        uint8_t mac[8];
        enc.ResetIV(c.ivl, c.ivr);
        enc.Encode(data.data(), uint32_t(data.size()));
        enc.Final(mac);
        EXPECT_EQ(ToHex(data), c.cipher);
        EXPECT_EQ(ToHex(mac, 8), c.mac);

        // A second object deciphers, so nothing remembered from encoding can help. It also takes
        // the IV as bytes where the first took words, which ties the two forms together.
        TqmBlowFishRC4 dec(c.key);
        dec.ResetIVBlock(IVBytes(c.ivl, c.ivr).data());
        dec.Decode(data.data(), uint32_t(data.size()));
        dec.Final(mac);
        EXPECT_EQ(data, c.plain);
        EXPECT_EQ(ToHex(mac, 8), c.mac);
    }
}

// Encode and Decode continue the running state across calls: several pieces equal one piece.
TEST(BlowFishRC4, PiecewiseEqualsWhole)
{
    const Bytes plain = Pattern(64);
    TqmBlowFishRC4 whole("k1"), pieces("k1");
    Bytes a = plain, b = plain;
    uint8_t macA[8], macB[8];
    whole.ResetIV(7, 9);
    whole.Encode(a.data(), 64);
    whole.Final(macA);
    pieces.ResetIV(7, 9);
    pieces.Encode(b.data(), 8);
    // An empty piece is allowed and must leave the running state untouched.
    pieces.Encode(b.data() + 8, 0);
    pieces.Encode(b.data() + 8, 40);
    pieces.Encode(b.data() + 48, 16);
    pieces.Final(macB);
    EXPECT_EQ(a, b);
    EXPECT_EQ(0, std::memcmp(macA, macB, 8));

    // Final ended the previous message, so the IV is set again. The pieces are now 24 and 40
    // bytes, unlike those used for encoding, since the boundaries leave no trace in the data.
    pieces.ResetIV(7, 9);
    pieces.Decode(b.data(), 24);
    pieces.Decode(b.data() + 24, 40);
    pieces.Final(macB);
    EXPECT_EQ(b, plain);
    EXPECT_EQ(0, std::memcmp(macA, macB, 8));
}

TEST(BlowFishRC4, TransportRoundTripOverSizes)
{
    // The same two objects handle each size in turn, so a message must depend on its own IV and
    // not on what was processed before it.
    TqmBlowFishRC4 sender("table key"), receiver("table key");
    for (uint32_t len : {0u, 8u, 16u, 120u, 4080u})
    {
        SCOPED_TRACE(len);
        const Bytes plain = Pattern(len, uint8_t(len));
        Bytes data = plain;
        uint8_t iv[8], mac[8];
        sender.EncodeTransport(iv, data.data(), len, mac);
        // An empty message has nothing that could differ, so the comparison is made only for the
        // longer ones. Its MAC is still checked below.
        if (len >= 16)
        {
            EXPECT_NE(data, plain);
        }
        EXPECT_TRUE(receiver.DecodeTransport(iv, data.data(), len, mac));
        EXPECT_EQ(data, plain);
    }
}

// Any change to the ciphertext, the IV or the key makes the MAC differ.
TEST(BlowFishRC4, TamperingFailsTheMac)
{
    const Bytes plain = Pattern(256);
    TqmBlowFishRC4 cipher("table key");
    Bytes sealed = plain;
    uint8_t iv[8], mac[8];
    cipher.EncodeTransport(iv, sealed.data(), 256, mac);

    // The positions are the first byte, the end of the first block, a byte in the middle and the
    // very last one, each with its lowest and its highest bit flipped.
    for (size_t pos : {size_t(0), size_t(7), size_t(100), size_t(255)})
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)})
        {
            SCOPED_TRACE(pos);
            // Decoding overwrites its input even when the MAC is wrong, so each attempt needs a
            // new copy.
            Bytes data = sealed;
            data[pos] ^= flip;
            EXPECT_FALSE(cipher.DecodeTransport(iv, data.data(), 256, mac));
        }

    uint8_t badIV[8];
    std::memcpy(badIV, iv, 8);
    badIV[5] ^= 0x10;
    Bytes data = sealed;
    EXPECT_FALSE(cipher.DecodeTransport(badIV, data.data(), 256, mac));

    // The key differs from the right one in its last letter only.
    TqmBlowFishRC4 other("table kez");
    data = sealed;
    EXPECT_FALSE(other.DecodeTransport(iv, data.data(), 256, mac));

    data = sealed;
    // The unchanged message still opens, which shows that the failures above came from the changes
    // and that refused messages do not spoil the cipher for later ones.
    EXPECT_TRUE(cipher.DecodeTransport(iv, data.data(), 256, mac));
}

// A wrong MAC is reported, not raised, and the data is deciphered in place anyway.
TEST(BlowFishRC4, WrongMacStillDeciphers)
{
    const Bytes plain = Pattern(48);
    TqmBlowFishRC4 cipher("k");
    Bytes data = plain;
    uint8_t iv[8], mac[8];
    cipher.EncodeTransport(iv, data.data(), 48, mac);
    // Only the MAC is altered. The ciphertext and IV are intact, so the full plaintext comes back
    // along with the false result.
    mac[3] ^= 1;
    EXPECT_FALSE(cipher.DecodeTransport(iv, data.data(), 48, mac));
    EXPECT_EQ(data, plain);
}

TEST(BlowFishRC4, StorageAndKeyModes)
{
    TqmBlowFishRC4 cipher("storage");
    const Bytes plain = Pattern(64);
    Bytes out(64, 0);
    // Starts with content so that the emptying done by DecodeStorage can be seen.
    std::vector<uint8_t> cookie = {1, 2, 3};
    uint8_t iv[8], mac[8];
    cipher.EncodeStorage(iv, 42, cookie, plain.data(), out.data(), 64, mac);
    EXPECT_EQ(plain, Pattern(64)); // the source is left alone
    EXPECT_NE(out, plain);
    EXPECT_TRUE(cipher.DecodeStorage(iv, 42, cookie, out.data(), 64, mac));
    EXPECT_TRUE(cookie.empty());
    EXPECT_EQ(out, plain);

    // Wrapping a 16-byte data key.
    Bytes dataKey = Pattern(16, 77);
    const Bytes original = dataKey;
    cipher.EncodeKey(iv, dataKey.data(), 16, mac);
    EXPECT_NE(dataKey, original);
    // A new object with the same key string can unwrap, so the IV and MAC are what has to be kept
    // beside the wrapped key.
    TqmBlowFishRC4 unwrap("storage");
    EXPECT_TRUE(unwrap.DecodeKey(iv, dataKey.data(), 16, mac));
    EXPECT_EQ(dataKey, original);
}

TEST(BlowFishRC4, AssertionsOnMisuse)
{
    TqmBlowFishRC4 cipher("k");
    uint8_t buf[24] = {}, mac[8];
    // No IV set up yet.
    EXPECT_THROW(cipher.Encode(buf, 8), EAssertionFailed);
    EXPECT_THROW(cipher.Decode(buf, 8), EAssertionFailed);

    cipher.ResetIV(1, 2);
    // None of these is a multiple of eight, and each fits the buffer. The refusals must leave the
    // IV in force, because the next Encode relies on it.
    for (uint32_t len : {1u, 7u, 9u, 20u})
    {
        EXPECT_THROW(cipher.Encode(buf, len), EAssertionFailed) << len;
        EXPECT_THROW(cipher.Decode(buf, len), EAssertionFailed) << len;
    }
    cipher.Encode(buf, 16);
    cipher.Final(mac);
    // After Final a new IV is needed.
    EXPECT_THROW(cipher.Encode(buf, 8), EAssertionFailed);
    EXPECT_THROW(cipher.Decode(buf, 8), EAssertionFailed);
    cipher.ResetIV(3, 4);
    EXPECT_NO_THROW(cipher.Encode(buf, 24));

    // GenerateRandom works in whole blocks.
    uint8_t random[24];
    EXPECT_THROW(cipher.GenerateRandom(random, 12), EAssertionFailed);
    EXPECT_NO_THROW(cipher.GenerateRandom(random, 24));
}

TEST(BlowFishRC4, RandomValuesDiffer)
{
    // These checks compare values that should be random, so they can fail by chance, but for 8
    // bytes the odds are 1 in 2^64.
    uint8_t a[8], b[8];
    TqmBlowFishRC4::GetRandom64(a);
    TqmBlowFishRC4::GetRandom64(b);
    EXPECT_NE(0, std::memcmp(a, b, 8));
    TqmBlowFishRC4::ClassInfo()->GetRandomBlock(b);
    EXPECT_NE(0, std::memcmp(a, b, 8));

    TqmBlowFishRC4 cipher("k");
    uint8_t iv1[8], iv2[8];
    cipher.RandomIVBlock(iv1);
    cipher.RandomIVBlock(iv2);
    EXPECT_NE(0, std::memcmp(iv1, iv2, 8));
    uint32_t l1, r1, l2, r2;
    cipher.RandomIV(l1, r1);
    cipher.RandomIV(l2, r2);
    EXPECT_FALSE(l1 == l2 && r1 == r2);

    uint8_t pool[64] = {};
    cipher.GenerateRandom(pool, 64);
    // The buffer started as zeros, so this catches a generator that writes nothing. The loop then
    // compares the first block with the seven others to catch one block being repeated.
    EXPECT_NE(std::count(pool, pool + 64, 0), 64);
    for (int i = 8; i < 64; i += 8)
        EXPECT_NE(0, std::memcmp(pool, pool + i, 8)) << i;
}

// Ciphers on several threads share the process generator cipher for their IVs, created by
// whichever thread comes first.
TEST(BlowFishRC4, ThreadsShareTheGenerator)
{
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start, so no two threads write the same
    // element. Failures are counted here and asserted after the join.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [t, &failures]
            {
                // Each thread has its own cipher, because the IV and the running MAC belong to the
                // object. The number t is captured by value, since the loop changes it while
                // threads run.
                TqmBlowFishRC4 cipher("shared " + std::to_string(t));
                for (int i = 0; i < 50; ++i)
                {
                    const Bytes plain = Pattern(64, uint8_t(i + t));
                    Bytes data = plain;
                    uint8_t iv[8], mac[8];
                    cipher.EncodeTransport(iv, data.data(), 64, mac);
                    if (!cipher.DecodeTransport(iv, data.data(), 64, mac) || data != plain) ++failures[t];
                }
            });
    // The threads refer to the counters, and destroying a thread that was not joined ends the
    // process, so they are joined before anything is read or released.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(BlowFishRC4, ClassSide)
{
    TqmCipherClass cls = TqmBlowFishRC4::ClassInfo();
    EXPECT_STREQ(cls->ClassName(), "TqmBlowFishRC4");
    EXPECT_EQ(cls->BlockLength(), 8u);
    EXPECT_EQ(cls->KeyWrapName(), "BlowfishRC4");
    EXPECT_EQ(cls->KeyWrapPriority(), 1u);
    EXPECT_EQ(cls->AltPriority(), 0u);
    EXPECT_TRUE(cls->SelfTest());

    // The virtual constructor gives a keyed cipher of the class.
    std::unique_ptr<TqmBaseCipher> made = cls->Create("abc");
    ASSERT_TRUE(made);
    // The class is represented by one object, so comparing pointers is enough to recognise it.
    EXPECT_EQ(made->TheCipher(), cls);
    EXPECT_EQ(made->BlockLength(), 8u);
    Bytes data = Pattern(16), copy = data;
    uint8_t iv[8], mac[8];
    made->EncodeTransport(iv, data.data(), 16, mac);
    TqmBlowFishRC4 direct("abc");
    // A cipher built directly from "abc" opens the message, so Create must key its cipher in the
    // same way as the constructor.
    EXPECT_TRUE(direct.DecodeTransport(iv, data.data(), 16, mac));
    EXPECT_EQ(data, copy);
}

TEST(BlowFishRC4, DeriveKey)
{
    TqmCipherClass cls = TqmBlowFishRC4::ClassInfo();
    struct Case
    {
        Bytes salt;
        std::string label;
        std::string password;
        uint32_t ivl, ivr;
        std::string plain;
        const char* cipher;
        const char* mac;
    };
    Bytes salt16(16);
    for (int i = 0; i < 16; ++i)
        salt16[i] = uint8_t(i);
    const Case cases[] = {
        {Bytes{'s', 'a', 'l', 't'}, "label", "password", 1, 2, std::string(8, '\0'), "E3FD0E789EE998CA",
         "A97A44CB7D848C6B"},
        {salt16, "", "A much longer pass phrase, over 40 bytes!", 0xDEADBEEF, 0x00C0FFEE, "0123456789abcdef",
         "45A885D3D0C19120205207CE1261846D", "CEF4094124B9E00F"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.password);
        // Password and salt are passed with their lengths, so they may contain zero bytes; the
        // 16-byte salt begins with one.
        auto derived = cls->DeriveKey(c.password.data(), uint32_t(c.password.size()), c.salt.data(),
                                      uint32_t(c.salt.size()), c.label);
        ASSERT_TRUE(derived);
        EXPECT_EQ(derived->TheCipher(), cls);
        Bytes data(c.plain.begin(), c.plain.end());
        uint8_t mac[8];
        const Bytes iv = IVBytes(c.ivl, c.ivr);
        // The derived object already holds its key but has no IV yet, so one must be set before
        // the first Encode.
        derived->ResetIVBlock(iv.data());
        derived->Encode(data.data(), uint32_t(data.size()));
        derived->Final(mac);
        EXPECT_EQ(ToHex(data), c.cipher);
        EXPECT_EQ(ToHex(mac, 8), c.mac);
    }

    // Each input matters, and the three do not slide into one another.
    auto macOf = [&](const std::string& pwd, const std::string& salt, const std::string& label)
    {
        auto d = cls->DeriveKey(pwd.data(), uint32_t(pwd.size()), salt.data(), uint32_t(salt.size()), label);
        uint8_t buf[8] = {}, iv[8] = {}, mac[8];
        d->ResetIVBlock(iv);
        d->Encode(buf, 8);
        d->Final(mac);
        return ToHex(mac, 8);
    };
    const std::string base = macOf("pw", "salt", "label");
    EXPECT_EQ(base, macOf("pw", "salt", "label"));
    EXPECT_NE(base, macOf("pW", "salt", "label"));
    EXPECT_NE(base, macOf("pw", "salT", "label"));
    EXPECT_NE(base, macOf("pw", "salt", "label2"));
    // Simply joined, both sides would read "abc". They must still differ, so the border between
    // password and salt has to enter the derivation.
    EXPECT_NE(macOf("ab", "c", ""), macOf("a", "bc", ""));
    // A salt of one zero byte is not the same as no salt, which would be lost if the input were
    // merely padded with zeros.
    EXPECT_NE(macOf("", std::string(1, '\0'), ""), macOf("", "", ""));
}

TEST(BlowFishRC4, UnitStartRegistersReferenceCounted)
{
    // The counting below starts from zero only if nothing else has started the unit and left it
    // running.
    ASSERT_EQ(FindKeyWrapClass(u"BlowfishRC4"), nullptr);
    qmllBlowfishRC4Start();
    EXPECT_EQ(FindKeyWrapClass(u"blowfishRC4"), TqmBlowFishRC4::ClassInfo());
    EXPECT_EQ(MustFindKeyWrapClass(u"BLOWFISHRC4"), TqmBlowFishRC4::ClassInfo());
    EXPECT_EQ(PreferredKeyWrapClass(), TqmBlowFishRC4::ClassInfo());
    // Registered as the alternative-mode class too; it offers no alternative mode of its own.
    uint8_t buf[256] = {};
    // The assertion comes from the class itself; with no class registered it would be an
    // EqmBaseCipherException. The failed call must also give back its lock, or the final stop
    // could not unregister the class.
    EXPECT_THROW(TqmBaseCipher::EncodeAlt(buf, 256), EAssertionFailed);

    // The second start raises the count to two, so the first stop leaves the class registered and
    // only the second one removes it.
    qmllBlowfishRC4Start();
    qmllBlowfishRC4Stop();
    EXPECT_EQ(FindKeyWrapClass(u"BlowfishRC4"), TqmBlowFishRC4::ClassInfo());
    qmllBlowfishRC4Stop();
    EXPECT_EQ(FindKeyWrapClass(u"BlowfishRC4"), nullptr);
    EXPECT_THROW(TqmBaseCipher::AltLock(), EqmBaseCipherException);
    // Random values still work after the generator was dropped.
    TqmBlowFishRC4::GetRandom64(buf);
}
