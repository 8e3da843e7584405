/*
 * Checks the bookmarks that TqmBookmarkHandler writes: a head of 24 bytes, followed by the index
 * key when the handler has a key engine. The fixture builds a small dictionary with an engine and
 * a handler per index, and its helper turns field values, a position and a reference number into a
 * finished bookmark. The tests then read, compare or alter those bytes. A call returns 0 for
 * success, 10021 for a bookmark that is refused or cannot be used, and 9986 for a buffer that
 * cannot take one.
 */
#include "storage/qmsdBookmarkHandling.h"

#include "StorageTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"

#include <algorithm>
#include <memory>
#include <string>

namespace qm
{
namespace
{

// Sets up four indexes and their handlers; the position in the two vectors is the index number,
// which the tests use to pick a handler.
class BookmarkTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qmStartStorageUnits();
        qmStartDataDictionary();
        fDict = qmNew<TqmDataDictionary>();
        // The order of these two calls fixes the field numbers used below: n is field 0, s is
        // field 1.
        fDict->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
        fDict->FieldsDescriptor()->AddField(u"s", u"", qmtWideString, 8, 0, false);
        // Index 1 over n and s, indexes 2 and 3 over n alone (keys of the same length).
        Comp(u"ns")->Add(0);
        // Finds the index made by the call before, so both fields end up in one key.
        Comp(u"ns")->Add(1);
        Comp(u"n2")->Add(0);
        Comp(u"n3")->Add(0);
        // The loop starts at 0 because a new dictionary already has an index 0, on the reference
        // number; the three added above are 1 to 3.
        for (int32_t i = 0; i < 4; ++i)
        {
            fEngines.push_back(TqmBaseKeyEngine::CreateFor(Index(i)->KeyDescriptor()));
            fHandlers.push_back(std::make_unique<TqmBookmarkHandler>(i, fEngines.back()));
        }
    }
    void TearDown() override
    {
        // The handlers point to the engines, and the engines were made from the dictionary's key
        // descriptors, so each goes before what it relies on.
        fHandlers.clear();
        for (TqmBaseKeyEngine*& e : fEngines)
            qmFreeAndNil(e);
        // Freed while the dictionary unit is still running; the units then stop in the opposite
        // order of their start.
        qmFree(fDict);
        qmStopDataDictionary();
        qmStopStorageUnits();
    }

    TqmIndexDescriptor* Index(int32_t aIndex) const
    {
        return fDict->IndicesDescriptor()->IndexDescriptor(aIndex);
    }
    // Looks the index up by name and adds it when it is not there yet. The cast holds because an
    // index added without a key class gets a composite key.
    TqmCompKeyDescriptor* Comp(const char16_t* aName)
    {
        TqmIndexDescriptor* index = fDict->IndicesDescriptor()->GetDescriptorFromName(aName);
        if (!index) index = fDict->IndicesDescriptor()->AddIndex(aName, 0, idAll);
        return static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
    }

    // A bookmark of handler aIndex on the key of (n, s).
    std::vector<uint8_t> Mark(int32_t aIndex, TqmIndexPathPosition aPosition, int32_t aN, int64_t aRefNr,
                              bool aKeyValid = true, const std::u16string& aS = u"x")
    {
        // The handler and the engine must belong to the same index, or the key would not have the
        // length the handler expects.
        TqmBaseKeyEngine* e = fEngines[size_t(aIndex)];
        // The record length is asked for on each call, since a test may add fields to the
        // dictionary.
        std::vector<uint8_t> record(size_t(fDict->FieldsDescriptor()->RecordLength()));
        fDict->FieldsDescriptor()->InitRecord(record.data());
        fDict->FieldsDescriptor()->fsdSetFieldByIndexAsVariant(record.data(), 0, Variant(aN));
        fDict->FieldsDescriptor()->fsdSetFieldByIndexAsVariant(record.data(), 1, Variant(aS));
        PqmByteArray key = e->AllocKey();
        // The final true builds the key without regard to an index condition. The key is built
        // even when aKeyValid is false; then it is the state that tells the handler not to store
        // it.
        e->BuildKey(record.data(), key, aRefNr, true);
        std::vector<uint8_t> mark(fHandlers[size_t(aIndex)]->BookmarkSize());
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and does not
        // compile in a function that returns one. The state lists position, key valid, deleted and
        // reference number.
        EXPECT_EQ(fHandlers[size_t(aIndex)]->WriteBookmark(mark.data(), uint32_t(mark.size()),
                                                           {aPosition, aKeyValid, false, aRefNr}, key),
                  0u);
        e->FreeKey(key);
        return mark;
    }

    TqmDataDictionary* fDict = nullptr;
    // Owned here as raw pointers and freed in TearDown; the handlers do not free them.
    std::vector<TqmBaseKeyEngine*> fEngines;
    std::vector<std::unique_ptr<TqmBookmarkHandler>> fHandlers;
};

TEST_F(BookmarkTest, AnyChangedByteOrAnotherIndexIsRefused)
{
    const TqmBookmarkHandler& h2 = *fHandlers[2];
    std::vector<uint8_t> mark = Mark(2, ippOnKey, 5, 77);
    // The head, one byte of null bits for the single key field, and the four bytes of the integer.
    ASSERT_EQ(mark.size(), 24u + 1 + 4);
    const uint32_t size = uint32_t(mark.size());
    EXPECT_EQ(h2.CheckBookmark(mark.data(), size), 0u);
    // A size above the need is accepted, so a caller may pass the size of a larger buffer.
    EXPECT_EQ(h2.CheckBookmark(mark.data(), size + 10), 0u);
    EXPECT_EQ(TqmBookmarkHandler::ReadState(mark.data()).RefNr, 77);
    // Every byte from the index number to the end of the key is covered, the reserved one too.
    for (size_t i = 0; i < mark.size(); ++i)
    {
        // Flips one bit, and the same operation after the check restores it, so each round alters
        // a single byte. The loop starts at 0, so the four seal bytes ahead of the index number
        // are tried as well.
        mark[i] ^= 0x40;
        EXPECT_EQ(h2.CheckBookmark(mark.data(), size), 10021u) << "byte " << i;
        mark[i] ^= 0x40;
    }
    // One byte short of head and key is refused, as is a null pointer with a good size.
    EXPECT_EQ(h2.CheckBookmark(mark.data(), size - 1), 10021u);
    EXPECT_EQ(h2.CheckBookmark(nullptr, size), 10021u);
    // Index 3 has keys of the same length, but the bookmark is of index 2.
    EXPECT_EQ(fHandlers[3]->KeyEngine()->KeyLength(), fEngines[2]->KeyLength());
    EXPECT_EQ(fHandlers[3]->CheckBookmark(mark.data(), size), 10021u);
    // Renumbered with its index, a handler refuses the bookmarks taken before.
    fHandlers[3]->SetIndexID(2);
    // The same bytes were refused two steps earlier; with the handler's number now 2 they match,
    // so the number makes the difference and not the engine.
    EXPECT_EQ(fHandlers[3]->CheckBookmark(mark.data(), size), 0u);
    // The buffer is one byte too small, which is what gives 9986: a valid state with a null key
    // alone is no error, as the last test of the class shows.
    EXPECT_EQ(h2.WriteBookmark(mark.data(), size - 1, {ippOnKey, true, false, 1}, nullptr), 9986u);
}

TEST_F(BookmarkTest, KeylessBookmarksCarryTheReferenceNumber)
{
    // This handler has no key engine and no index, so its bookmarks consist of the head alone.
    TqmBookmarkHandler* keyless = qmKeylessBookmarkHandler();
    ASSERT_NE(keyless, nullptr);
    EXPECT_EQ(keyless->BookmarkSize(), 24u);
    std::vector<uint8_t> mark(24);
    ASSERT_EQ(keyless->WriteBookmark(mark.data(), 24, {ippOnKey, false, true, 4242}, nullptr), 0u);
    // The index number is at byte 4, and -1 stands for no index. Byte 10 holds the deleted flag,
    // the one flag set in this state.
    EXPECT_EQ(qmGetInteger(mark.data(), 4), -1);
    EXPECT_EQ(mark[10], 1);
    // The keyless handler knows its length beforehand and does not refuse a bookmark over the size
    // passed, not even 0.
    for (uint32_t size : {0u, 5u, 24u, 1000u})
        EXPECT_EQ(keyless->CheckBookmark(mark.data(), size), 0u);
    Variant value;
    EXPECT_EQ(keyless->BookmarkAsVariant(mark.data(), 24, value), 0u);
    // Without a key the value shown for a position on a record is its reference number.
    EXPECT_EQ(value.VInt64(), 4242);
    // Keyed and key-less bookmarks do not mix.
    EXPECT_EQ(fHandlers[0]->CheckBookmark(mark.data(), 1000), 10021u);
    const std::vector<uint8_t> keyed = Mark(0, ippOnKey, 1, 1);
    EXPECT_EQ(keyless->CheckBookmark(keyed.data(), uint32_t(keyed.size())), 10021u);
    // Alters the last byte of the head, which shows that the seal covers the head to its end here
    // too.
    mark[23] = 1;
    EXPECT_EQ(keyless->CheckBookmark(mark.data(), 24), 10021u);

    ASSERT_EQ(keyless->WriteBookmark(mark.data(), 24, {ippBof, false, false, 0}, nullptr), 0u);
    // A position before the first entry has no value to show, which is a success with Null.
    EXPECT_EQ(keyless->BookmarkAsVariant(mark.data(), 24, value), 0u);
    EXPECT_TRUE(value.IsNull());
    ASSERT_EQ(keyless->WriteBookmark(mark.data(), 24, {ippUnknown, false, false, 3}, nullptr), 0u);
    // An unknown position is an error, and the Null left in value by the call before is replaced
    // by Empty.
    EXPECT_EQ(keyless->BookmarkAsVariant(mark.data(), 24, value), 10021u);
    EXPECT_TRUE(value.IsEmpty());
}

TEST_F(BookmarkTest, ComparisonOrdersEndsKeysReferenceNumbersAndCracks)
{
    // One bookmark of a pair, in the terms Mark takes; s is left at its default, as index 2 has n
    // alone.
    struct Side
    {
        TqmIndexPathPosition position;
        int32_t n;
        int64_t ref;
        bool keyValid = true;
    };
    // Where code is not 0, result is 99: the start value the loop sets, which a failed comparison
    // must leave as it is.
    struct Case
    {
        Side a, b;
        uint32_t code;
        int32_t result;
    };
    // The rows follow the order of decision: the two ends first, then the key, then the reference
    // number, then the crack. So 3 with reference number 9 is below 4 with reference number 1, and
    // a crack after 5 is above a crack before 4. In the last row the left side is the beginning,
    // which settles the result before the unknown right side matters.
    const std::vector<Case> cases{
        {{ippBof, 0, 0}, {ippBof, 0, 0}, 0, 0},
        {{ippBof, 0, 0}, {ippOnKey, 1, 1}, 0, -1},
        {{ippEof, 0, 0}, {ippEof, 0, 0}, 0, 0},
        {{ippEof, 0, 0}, {ippBof, 0, 0}, 0, 1},
        {{ippOnKey, 1, 1}, {ippBof, 0, 0}, 0, 1},
        {{ippOnKey, 9, 1}, {ippEof, 0, 0}, 0, -1},
        {{ippOnKey, 3, 9}, {ippOnKey, 4, 1}, 0, -1},
        {{ippOnCrackAfter, 5, 1}, {ippOnCrackBefore, 4, 1}, 0, 1},
        // Equal keys: the reference numbers, signed.
        {{ippOnKey, 4, -1}, {ippOnKey, 4, 1}, 0, -1},
        // Equal keys and reference numbers: the cracks.
        {{ippOnKey, 4, 2}, {ippOnCrackBefore, 4, 2}, 0, 1},
        {{ippOnKey, 4, 2}, {ippOnCrackAfter, 4, 2}, 0, -1},
        {{ippOnKey, 4, 2}, {ippOnKey, 4, 2}, 0, 0},
        {{ippOnCrackBefore, 4, 2}, {ippOnCrackBefore, 4, 2}, 0, 0},
        {{ippOnCrackBefore, 4, 2}, {ippOnKey, 4, 2}, 0, -1},
        {{ippOnCrackAfter, 4, 2}, {ippOnKey, 4, 2}, 0, 1},
        {{ippOnCrackAfter, 4, 2}, {ippOnCrackAfter, 4, 2}, 0, 0},
        // Unknown positions and missing keys cannot be ordered.
        {{ippUnknown, 4, 2}, {ippOnKey, 4, 2}, 10021, 99},
        {{ippOnKey, 4, 2}, {ippUnknown, 4, 2}, 10021, 99},
        {{ippOnKey, 4, 2, false}, {ippOnKey, 4, 2}, 10021, 99},
        {{ippBof, 0, 0}, {ippUnknown, 4, 2}, 0, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << int(c.a.position) << "/" << c.a.n << "/" << c.a.ref << " against "
                                        << int(c.b.position) << "/" << c.b.n << "/" << c.b.ref);
        const auto a = Mark(2, c.a.position, c.a.n, c.a.ref, c.a.keyValid);
        const auto b = Mark(2, c.b.position, c.b.n, c.b.ref, c.b.keyValid);
        // Set anew for each case, so that a value from the case before cannot pass for this one.
        int32_t result = 99;
        EXPECT_EQ(fHandlers[2]->CompareBookmarks(a.data(), b.data(), uint32_t(a.size()), result), c.code);
        EXPECT_EQ(result, c.result);
    }
    // The check runs first on both.
    auto a = Mark(2, ippOnKey, 1, 1), b = Mark(3, ippOnKey, 1, 1);
    // Both bookmarks have the same length and the same n, and each is sound for its own handler;
    // the second is refused because it names index 3.
    int32_t result = 99;
    EXPECT_EQ(fHandlers[2]->CompareBookmarks(a.data(), b.data(), uint32_t(a.size()), result), 10021u);
    // Without index only the reference numbers and cracks decide.
    std::vector<uint8_t> k1(24), k2(24);
    qmKeylessBookmarkHandler()->WriteBookmark(k1.data(), 24, {ippOnCrackBefore, false, false, 7}, nullptr);
    qmKeylessBookmarkHandler()->WriteBookmark(k2.data(), 24, {ippOnKey, false, false, 7}, nullptr);
    EXPECT_EQ(qmKeylessBookmarkHandler()->CompareBookmarks(k1.data(), k2.data(), 24, result), 0u);
    // The reference numbers are both 7, so the crack before the entry sorts below the entry
    // itself.
    EXPECT_EQ(result, -1);
}

TEST_F(BookmarkTest, BookmarksShowTheirKeysAsValues)
{
    Variant value;
    const auto two = Mark(1, ippOnCrackBefore, 12, 3, true, u"ab");
    ASSERT_EQ(fHandlers[1]->BookmarkAsVariant(two.data(), uint32_t(two.size()), value), 0u);
    // A key of several fields comes back as an array in key field order, a key of one field as the
    // plain value.
    ASSERT_EQ(value.VArray().size(), 2u);
    EXPECT_EQ(value.VArray()[0].AsInteger(), 12);
    EXPECT_EQ(value.VArray()[1].AsString(), u"ab");
    const auto one = Mark(2, ippOnKey, 12, 3);
    ASSERT_EQ(fHandlers[2]->BookmarkAsVariant(one.data(), uint32_t(one.size()), value), 0u);
    EXPECT_EQ(value.AsInteger(), 12);
    // At the end no key is needed: the result is Null with success, although the key is marked as
    // not valid.
    const auto eof = Mark(2, ippEof, 0, 0, false);
    ASSERT_EQ(fHandlers[2]->BookmarkAsVariant(eof.data(), uint32_t(eof.size()), value), 0u);
    EXPECT_TRUE(value.IsNull());
    // Without a valid key the bookmark holds a cleared key and shows nothing.
    const auto noKey = Mark(1, ippOnKey, 12, 3, false);
    // Byte 24 is the first of the key and holds its null bits, which are all set in a cleared key.
    EXPECT_EQ(noKey[24], 0xFF);
    EXPECT_EQ(fHandlers[1]->BookmarkAsVariant(noKey.data(), uint32_t(noKey.size()), value), 10021u);
    auto altered = one;
    // Byte 25 is the first of the integer, after the null bits. The value would still be readable,
    // but the seal is checked before anything is shown.
    altered[25] ^= 1;
    EXPECT_EQ(fHandlers[2]->BookmarkAsVariant(altered.data(), uint32_t(altered.size()), value), 10021u);
}

TEST_F(BookmarkTest, AnUnsealedBookmarkSealedLaterIsTheSealedOneForKeysOfEveryLength)
{
    // Keys of under 4, 4 to 7, 8 to 16 and over 16 bytes, and none (the key-less handler).
    fDict->FieldsDescriptor()->AddField(u"b", u"", qmtInt8, 0, 0, false);
    fDict->FieldsDescriptor()->AddField(u"w", u"", qmtInt64, 0, 0, false);
    // The new fields have the numbers 2 and 3, and their indexes become 4 and 5. The handlers of
    // the older indexes keep the engines made in SetUp.
    Comp(u"b")->Add(2);
    Comp(u"w")->Add(3);
    for (int32_t i = 4; i < 6; ++i)
    {
        fEngines.push_back(TqmBaseKeyEngine::CreateFor(Index(i)->KeyDescriptor()));
        fHandlers.push_back(std::make_unique<TqmBookmarkHandler>(i, fEngines.back()));
    }
    // Ordered by key length, in step with the checks on lengths below. With one byte of null bits
    // the first three keys have 2, 5 and 9 bytes.
    std::vector<const TqmBookmarkHandler*> handlers{fHandlers[4].get(), fHandlers[2].get(),
                                                    fHandlers[5].get(), fHandlers[1].get(),
                                                    qmKeylessBookmarkHandler()};
    std::vector<uint32_t> lengths;
    for (const TqmBookmarkHandler* h : handlers)
        lengths.push_back(h->BookmarkSize() - 24);
    ASSERT_LT(lengths[0], 4u);
    ASSERT_TRUE(lengths[1] >= 4 && lengths[1] < 8) << lengths[1];
    ASSERT_TRUE(lengths[2] >= 8 && lengths[2] <= 16) << lengths[2];
    ASSERT_GT(lengths[3], 16u);
    ASSERT_EQ(lengths[4], 0u);

    // The first reference number needs more than 32 bits and the second is negative, so a number
    // cut or read unsigned on the way would not come back the same.
    const TqmBookmarkState states[] = {{ippOnKey, true, false, 0x123456789A},
                                       {ippOnCrackAfter, true, true, -5},
                                       {ippOnKey, false, true, 77},
                                       {ippEof, false, false, 0}};
    for (size_t h = 0; h < handlers.size(); ++h)
        for (const TqmBookmarkState& state : states)
        {
            SCOPED_TRACE("handler " + std::to_string(h) + ", reference number " +
                         std::to_string(state.RefNr));
            const TqmBookmarkHandler& handler = *handlers[h];
            const uint32_t size = handler.BookmarkSize();
            // One byte more than the key, because an empty vector may return a null pointer, and a
            // null key changes what is written.
            std::vector<uint8_t> key(lengths[h] + 1);
            // The bytes run 1, 38, 75 and so on, so a key copied from the wrong place or cut short
            // would differ.
            for (size_t i = 0; i < key.size(); ++i)
                key[i] = uint8_t(i * 37 + 1);
            // Written over old bytes, with room to spare that stays untouched.
            std::vector<uint8_t> sealed(size + 8, 0xAB), unsealed(size + 8, 0xCD);
            ASSERT_EQ(handler.WriteBookmark(sealed.data(), size + 8, state, key.data()), 0u);
            ASSERT_EQ(handler.WriteBookmark(unsealed.data(), size + 8, state, key.data(), false), 0u);
            // The four seal bytes stay 0 until Seal fills them in.
            EXPECT_EQ(qmGetInteger(unsealed.data(), 0), 0);
            EXPECT_EQ(sealed[size], 0xAB);
            EXPECT_EQ(unsealed[size], 0xCD);
            TqmBookmarkHandler::Seal(unsealed.data(), size);
            // The buffers started with different bytes, so they can only agree if both calls wrote
            // every byte up to size, the reserved one included.
            EXPECT_TRUE(std::equal(sealed.begin(), sealed.begin() + size, unsealed.begin()));
            EXPECT_EQ(handler.CheckBookmark(sealed.data(), size), 0u);
            const TqmBookmarkState read = TqmBookmarkHandler::ReadState(sealed.data());
            EXPECT_EQ(read.Position, state.Position);
            EXPECT_EQ(read.KeyValid, state.KeyValid);
            EXPECT_EQ(read.Deleted, state.Deleted);
            EXPECT_EQ(read.RefNr, state.RefNr);
            EXPECT_EQ(sealed[11], 0);
            // The keyless handler stores no key, so there is nothing after the head to compare.
            if (lengths[h] == 0) continue;
            const uint8_t* stored = TqmBookmarkHandler::KeyOf(sealed.data());
            if (state.KeyValid)
                EXPECT_TRUE(std::equal(stored, stored + lengths[h], key.begin()));
            else
            {
                // A key passed along with a state that says not valid is not stored; a cleared one
                // takes its place, so equal states give equal bytes.
                std::vector<uint8_t> cleared(lengths[h]);
                handler.KeyEngine()->ClearKey(cleared.data());
                EXPECT_TRUE(std::equal(stored, stored + lengths[h], cleared.begin()));
            }
        }
    // A valid state without a key: a cleared key, marked not valid.
    std::vector<uint8_t> noKey(handlers[2]->BookmarkSize(), 0x11), cleared(lengths[2]);
    ASSERT_EQ(handlers[2]->WriteBookmark(noKey.data(), uint32_t(noKey.size()), states[0], nullptr, false),
              0u);
    EXPECT_FALSE(TqmBookmarkHandler::ReadState(noKey.data()).KeyValid);
    handlers[2]->KeyEngine()->ClearKey(cleared.data());
    EXPECT_TRUE(std::equal(cleared.begin(), cleared.end(), TqmBookmarkHandler::KeyOf(noKey.data())));
    // A null buffer is refused whatever size is claimed for it.
    EXPECT_EQ(handlers[2]->WriteBookmark(nullptr, 100, states[0], nullptr, false), 9986u);
}

} // namespace
} // namespace qm
