#include "storage/qmseIndexEngineStaticKeyBstarTree.h"

#include "TableEngineTestSupport.h"

#include "dictionary/qmsdFilterEngine.h"
#include "storage/qmseIndicesEngineSimple.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace qm
{
namespace
{

using test::ExpectCode;
using test::PatternByte;
using test::TestTransaction;

int TestScale()
{
    const char* scale = std::getenv("QM_TEST_SCALE");
    return scale ? std::max(1, std::atoi(scale)) : 1;
}

using TEntry = std::pair<std::string, int64_t>;
using TModel = std::set<TEntry>;

// A table of (id Int32, text NullString) with index 1 over the text; texts of aUnits characters make
// keys of aUnits + 2 bytes.
class BstarTreeTest : public test::TableEngineFixture
{
  public:
    void Define(int32_t aUnits, TqmIndexDups aDups, bool aNoNull = false)
    {
        NewDictionary();
        Fields()->AddField(u"id", u"", qmtInt32, 0, 0, aNoNull);
        Fields()->AddField(u"text", u"", qmtNullString, aUnits, 0, aNoNull);
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            fDict->IndicesDescriptor()
                ->AddIndex(u"ByText", 0, aDups, u"",
                           aNoNull ? TqmNoNullCompKeyDescriptor::StaticClass() : nullptr)
                ->KeyDescriptor());
        key->Add(1);
        fUnits = aUnits;
    }
    void CreateWith(int32_t aUnits, TqmIndexDups aDups, bool aNoNull = false)
    {
        Define(aUnits, aDups, aNoNull);
        CreateTable();
    }
    TqmStaticKeyBstarTreeIndexEngine* Tree(int32_t aIndex = 1) const
    {
        return static_cast<TqmStaticKeyBstarTreeIndexEngine*>(fIndices->biseGetIndex(aIndex));
    }
    // Texts that share a long tail: the first two characters decide.
    std::string Text(int aFirst, int aSecond) const
    {
        std::string t{char('a' + aFirst), char('a' + aSecond)};
        t.resize(size_t(fUnits) - 3, 'z');
        return t;
    }
    std::vector<uint8_t> Record(const std::string& aText, bool aNull = false) const
    {
        std::vector<uint8_t> r(RecordLength());
        Fields()->InitRecord(r.data());
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(7));
        if (!aNull) Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(std::string(aText)));
        return r;
    }
    // The key of a text; the empty text stands for a null field.
    std::vector<uint8_t> Key(const std::string& aText) const
    {
        std::vector<uint8_t> key(Tree()->KeyEngine()->KeyLength());
        std::vector<uint8_t> r = Record(aText, aText.empty());
        EXPECT_EQ(Tree()->KeyEngine()->BuildKey(r.data(), key.data(), 0, true), 0u);
        return key;
    }
    Owned<TqmBaseIndexPath> Path() const { return Owned<TqmBaseIndexPath>(Tree()->CreateIndexPath()); }
    // True when the path stands on a key of that text and reference number.
    ::testing::AssertionResult On(TqmBaseIndexPath* aPath, const TEntry& aEntry) const
    {
        if (!aPath->IsOnKey()) return ::testing::AssertionFailure() << "position " << int(aPath->Position);
        const std::vector<uint8_t> key = Key(aEntry.first);
        if (aPath->RefNr != aEntry.second || std::memcmp(aPath->Key, key.data(), key.size()) != 0)
            return ::testing::AssertionFailure()
                   << "on ref " << aPath->RefNr << " instead of " << aEntry.second;
        return ::testing::AssertionSuccess();
    }
    std::u16string Check(TqmBaseTransaction* aTrans = nullptr) { return Tree()->CheckTree(aTrans); }
    std::string TextOf(TqmBaseIndexPath* aPath) const
    {
        return Tree()->KeyEngine()->KeyAsVariant(aPath->Key, 0).AsAnsiString();
    }
    TqmRangeInfo Range(std::vector<uint8_t>& aKey, bool aExclusive, int32_t aPartial = 0) const
    {
        TqmRangeInfo r;
        r.riKey = aKey.data();
        r.riExclusive = aExclusive;
        r.riPartitial = aPartial;
        r.riValid = true;
        return r;
    }
    // The reference numbers a walk by aPath delivers for the keys equal to aKey in its first aFieldCount
    // fields.
    std::set<int64_t> RefsEqual(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                                std::vector<uint8_t>& aKey, int32_t aFieldCount)
    {
        TqmRangeInfo range = Range(aKey, false);
        range.riFieldCount = aFieldCount;
        std::set<int64_t> refs;
        auto keys = [&](void*, int64_t aRefNr, PqmByteArray)
        {
            refs.insert(aRefNr);
            return kirContinue;
        };
        Tree()->Iterate(aTrans, aPath, nullptr, keys, {}, nullptr, range, range, nullptr, nullptr);
        return refs;
    }
    // The reference numbers an iteration delivers, by the key callback.
    std::vector<int64_t> Iterated(TqmBaseTransaction* aTrans, const TqmRangeInfo& aStart,
                                  const TqmRangeInfo& aEnd, bool aForward)
    {
        std::vector<int64_t> refs;
        Owned<TqmBaseIndexPath> path = Path();
        auto keys = [&](void*, int64_t aRefNr, PqmByteArray)
        {
            refs.push_back(aRefNr);
            return kirContinue;
        };
        if (aForward)
            Tree()->Iterate(aTrans, path.get(), nullptr, keys, {}, nullptr, aStart, aEnd, nullptr, nullptr);
        else
            Tree()->IterateBackward(aTrans, path.get(), nullptr, keys, {}, nullptr, aStart, aEnd, nullptr,
                                    nullptr);
        EXPECT_TRUE(aForward ? path->IsEof() : path->IsBof());
        return refs;
    }

    int32_t fUnits = 0;
};

// The first entry of the model at or after (or strictly after) a text, by the first aPrefix characters
// (all with 0).
TModel::const_iterator LowerBound(const TModel& aModel, const std::string& aText, bool aStrict,
                                  size_t aPrefix = 0)
{
    auto cut = [&](const std::string& s) { return aPrefix ? s.substr(0, aPrefix) : s; };
    return std::find_if(aModel.begin(), aModel.end(),
                        [&](const TEntry& e)
                        { return aStrict ? cut(e.first) > cut(aText) : cut(e.first) >= cut(aText); });
}

TEST_F(BstarTreeTest, GeometryFollowsTheKeyAndTheBlockSizeGrowsForLargeKeys)
{
    struct Case
    {
        int32_t units;
        TqmIndexDups dups;
        uint32_t descKey, maxLeaf, maxInternal;
        TqmBlockSize block;
    };
    // Keys of units + 2 bytes (bitmap, text, terminator); above 32 bytes rounded up to a multiple of 4.
    // Usable sizes of a server dictionary: 4092, 8188, 16380, 32764, 65532.
    for (const Case& c :
         std::vector<Case>{{6, idNone, 8, (4092 - 40) / 16, (4092 - 44) / 12, qmbs4k},
                           {6, idAll, 8, (4092 - 40) / 16, (4092 - 44) / 20, qmbs4k},
                           {31, idNone, 36, (4092 - 40) / 44, (4092 - 44) / 40, qmbs4k},
                           {990, idAll, 992, 4, 4, qmbs4k},
                           {1100, idAll, 1104, (8188 - 40) / 1112, (8188 - 44) / 1116, qmbs8k},
                           {16000, idNone, 16004, (65532 - 40) / 16012, (65532 - 44) / 16008, qmbs64k}})
    {
        SCOPED_TRACE(c.units);
        CreateWith(c.units, c.dups);
        EXPECT_EQ(fFile->fiBlockSize, c.block);
        EXPECT_EQ(Tree()->DescKeyLength(), c.descKey);
        EXPECT_EQ(Tree()->MaxLeafNodeKeyCount(), c.maxLeaf);
        EXPECT_EQ(Tree()->MaxInternalNodeKeyCount(), c.maxInternal);
        EXPECT_EQ(Tree()->AddKeyRefsToKeys(), c.dups == idAll);
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
    // The sequential index by reference number: 8-byte slots in leaves.
    CreateWith(6, idNone);
    EXPECT_EQ(Tree(0)->MaxLeafNodeKeyCount(), (4092u - 40) / 8);
    EXPECT_EQ(Tree(0)->MaxInternalNodeKeyCount(), (4092u - 44) / 12);
    Define(17000, idNone);
    std::u16string message = ExpectCode(15494, [&] { fDict->CheckValid(true); });
    EXPECT_TRUE(test::Contains(message, u"Maximum key size has been exceeded. Index: #1 ByText"));
}

TEST_F(BstarTreeTest, RandomChangesMatchAMultisetUnderEveryInvariant)
{
    // Nulls (the empty text in the model) sort first; a nulls-only index holds each text once and any
    // number of nulls.
    // Nodes of 4 keys split and merge all the time; nodes of some 25 keys move their windows.
    for (int32_t units : {990, 798, 150})
        for (TqmIndexDups dups : {idAll, idNone, idNull})
        {
            SCOPED_TRACE(testing::Message() << "units " << units << " dups " << int(dups));
            CreateWith(units, dups, false);
            if (units == 990)
            {
                ASSERT_EQ(Tree()->MaxLeafNodeKeyCount(), 4u);
                ASSERT_EQ(Tree()->MaxInternalNodeKeyCount(), 4u);
            }
            std::mt19937 random(test::TestSeed(1234) + uint32_t(dups));
            const bool ordersByRef = dups != idNone;
            TModel model;
            int64_t nextRef = 1;
            auto text = [&] { return Text(int(random() % 12), int(random() % 12)); };
            // A cursor's path, kept across changes: where it stood and what it must see next.
            Owned<TqmBaseIndexPath> cursor = Path();
            bool cursorSet = false;
            TEntry cursorEntry;
            const int rounds = (units == 150 ? 120 : 60) * TestScale();
            for (int round = 0; round < rounds; ++round)
            {
                const bool commit = random() % 5 != 0;
                TModel working = model;
                InTrans(
                    [&](TqmBaseTransaction* t)
                    {
                        for (int step = 0, steps = int(random() % 8) + 1; step < steps; ++step)
                        {
                            // The tree grows for the first half of the rounds and shrinks in the second.
                            const uint32_t op = random() % 10;
                            if (op < (round < rounds / 2 ? 7u : 3u) || working.empty())
                            {
                                const std::string s = random() % 8 == 0 ? std::string() : text();
                                const int64_t ref = random() % 3 == 0 ? -nextRef++ : nextRef++;
                                const bool unique = dups == idNone || (dups == idNull && !s.empty());
                                const bool present = unique &&
                                                     LowerBound(working, s, false) != working.end() &&
                                                     LowerBound(working, s, false)->first == s;
                                Owned<TqmBaseIndexPath> path = Path();
                                ASSERT_EQ(Tree()->InsertKey(t, Key(s).data(), ref, path.get()), !present)
                                    << s;
                                if (!present)
                                {
                                    working.insert({s, ref});
                                    ASSERT_TRUE(On(path.get(), {s, ref}));
                                }
                            }
                            else
                            {
                                auto it = std::next(working.begin(), long(random() % working.size()));
                                const TEntry gone = *it;
                                Owned<TqmBaseIndexPath> path = Path();
                                // A reference number the index does not hold is refused first.
                                ASSERT_FALSE(Tree()->DeleteKey(t, Key(gone.first).data(),
                                                               gone.second + 1000000, nullptr));
                                ASSERT_TRUE(
                                    Tree()->DeleteKey(t, Key(gone.first).data(), gone.second, path.get()));
                                working.erase(it);
                                // The path stands on the crack where the key was.
                                if (working.empty())
                                    ASSERT_TRUE(path->IsBof());
                                else
                                {
                                    ASSERT_TRUE(path->IsDeleted());
                                    auto after = working.upper_bound(gone);
                                    ASSERT_TRUE(Tree()->NextKey(t, path.get(), nullptr) ==
                                                (after != working.end()));
                                    if (after != working.end())
                                    {
                                        ASSERT_TRUE(On(path.get(), *after));
                                    }
                                }
                            }
                            ASSERT_EQ(Check(t), u"");
                        }
                    },
                    commit);
                if (commit) model = working;
                ASSERT_EQ(Check(), u"") << round;
                uint32_t count = 0;
                Tree()->GetKeyCount(nullptr, count);
                ASSERT_EQ(count, model.size());

                // The cursor path sees the key after its old one, whatever happened to that key.
                if (cursorSet)
                {
                    auto expected = ordersByRef ? model.upper_bound(cursorEntry)
                                                : LowerBound(model, cursorEntry.first, true);
                    ASSERT_EQ(Tree()->NextKey(nullptr, cursor.get(), nullptr), expected != model.end());
                    if (expected != model.end())
                    {
                        ASSERT_TRUE(On(cursor.get(), *expected));
                    }
                }
                cursorSet = !model.empty();
                if (cursorSet)
                {
                    cursorEntry = *std::next(model.begin(), long(random() % model.size()));
                    ASSERT_TRUE(Tree()->FindKey(nullptr, Key(cursorEntry.first).data(), 0, 0,
                                                cursorEntry.second, cursor.get(), skaEqualFirst, nullptr));
                    ASSERT_TRUE(On(cursor.get(), cursorEntry));
                }

                // Searches with every action, whole and by a prefix.
                for (TqmSearchKeyAction action :
                     {skaEqualFirst, skaGreaterEqual, skaGreater, skaEqualLast, skaSmallerEqual, skaSmaller,
                      skaAnyEqual, skaAnyGreaterEqual, skaAnyGreater, skaAnySmallerEqual, skaAnySmaller})
                    for (int32_t partial : {0, 1})
                    {
                        SCOPED_TRACE(testing::Message()
                                     << "action " << int(action) << " partial " << partial);
                        const std::string s = text();
                        const size_t prefix = size_t(partial);
                        auto cut = [&](const std::string& x) { return prefix ? x.substr(0, prefix) : x; };
                        auto ge = LowerBound(model, s, false, prefix),
                             gt = LowerBound(model, s, true, prefix);
                        const bool equal = ge != gt;
                        // The answers: an entry, or the end named (1 Eof, -1 Bof), or "not found".
                        const TEntry* expected = nullptr;
                        int end = 0;
                        bool found = true;
                        auto last = [&](TModel::const_iterator aIt) -> const TEntry*
                        { return aIt == model.begin() ? nullptr : &*std::prev(aIt); };
                        switch (action)
                        {
                        case skaEqualFirst:
                        case skaAnyEqual:
                            found = equal;
                            expected = equal ? &*ge : nullptr;
                            break;
                        case skaEqualLast:
                            found = equal;
                            expected = equal ? last(gt) : nullptr;
                            break;
                        case skaGreaterEqual:
                        case skaAnyGreaterEqual:
                            expected = ge != model.end() ? &*ge : nullptr;
                            end = 1;
                            break;
                        case skaGreater:
                        case skaAnyGreater:
                            expected = gt != model.end() ? &*gt : nullptr;
                            end = 1;
                            break;
                        case skaSmallerEqual:
                        case skaAnySmallerEqual:
                            expected = last(gt);
                            end = -1;
                            break;
                        case skaSmaller:
                        case skaAnySmaller:
                            expected = last(ge);
                            end = -1;
                            break;
                        }
                        Owned<TqmBaseIndexPath> path = Path();
                        const bool result = Tree()->FindKey(nullptr, Key(s).data(), 0, partial, 0, path.get(),
                                                            action, nullptr);
                        ASSERT_EQ(result, found);
                        if (!found) continue;
                        if (expected)
                        {
                            // "Any" actions may stand on any of the equal keys.
                            const bool any = action == skaAnyEqual || action == skaAnyGreaterEqual ||
                                             action == skaAnySmallerEqual;
                            if (any && equal)
                            {
                                ASSERT_TRUE(path->IsOnKey());
                                ASSERT_EQ(cut(TextOf(path.get())), cut(s));
                            }
                            else
                                ASSERT_TRUE(On(path.get(), *expected));
                        }
                        else
                            ASSERT_TRUE(end > 0 ? path->IsEof() : path->IsBof());
                    }

                // Ranges both ways, and record numbers.
                const std::string low = text(), high = text();
                std::vector<uint8_t> lowKey = Key(low), highKey = Key(high);
                for (bool lowExclusive : {false, true})
                    for (bool forward : {true, false})
                    {
                        const TqmRangeInfo start = Range(lowKey, lowExclusive),
                                           end = Range(highKey, !lowExclusive);
                        std::vector<int64_t> expected;
                        for (const TEntry& e : model)
                            if ((lowExclusive ? e.first > low : e.first >= low) &&
                                (!lowExclusive ? e.first < high : e.first <= high))
                                expected.push_back(e.second);
                        if (!forward) std::reverse(expected.begin(), expected.end());
                        ASSERT_EQ(Iterated(nullptr, start, end, forward), expected);
                    }
                std::vector<int64_t> all;
                for (const TEntry& e : model)
                    all.push_back(e.second);
                ASSERT_EQ(Iterated(nullptr, {}, {}, true), all);
                if (!model.empty())
                {
                    const uint32_t k = uint32_t(random() % model.size()) + 1;
                    const TEntry& entry = *std::next(model.begin(), long(k - 1));
                    Owned<TqmBaseIndexPath> path = Path();
                    for (bool flip : {false, true})
                    {
                        const uint32_t number = flip ? uint32_t(model.size()) - k + 1 : k;
                        ASSERT_EQ(
                            Tree()->RecNoSet(nullptr, number, path.get(), {}, {}, nullptr, nullptr, flip),
                            0u);
                        ASSERT_TRUE(On(path.get(), entry));
                        uint32_t recNo = 0;
                        ASSERT_EQ(
                            Tree()->RecNoGet(nullptr, path.get(), {}, {}, nullptr, nullptr, recNo, flip), 0u);
                        ASSERT_EQ(recNo, number);
                    }
                    uint32_t estimate = 0;
                    ASSERT_EQ(Tree()->EstimateRecordCount(nullptr, {}, {}, estimate, false), 0u);
                    ASSERT_LE(estimate, model.size());
                }
            }
            // Everything gone: the index is empty again.
            InTrans(
                [&](TqmBaseTransaction* t)
                {
                    for (const TEntry& e : model)
                        ASSERT_TRUE(Tree()->DeleteKey(t, Key(e.first).data(), e.second, nullptr));
                });
            {
                TqmIndexHeaderHolder access(Tree()->CreateHeaderAccess(nullptr, false, false));
                EXPECT_EQ(access->IndexRoot(), -1);
                EXPECT_EQ(access->IndexPageCount(), 0u);
                EXPECT_EQ(access->IndexKeyCount(), 0u);
            }
            cursor.reset();
            DropEngines();
            fAccess.reset();
            CloseTable(fFile);
        }
}

// Keys in ascending order go straight to the leaf the last one was appended to; deletes, refused
// duplicates, rolled-back transactions and other transactions' changes in between never let one land
// in the wrong leaf.
// A walk whose key callback answers kirSkipGroup gets the first key of each run of equal keys once, in
// either direction, however the runs lie across leaves (runs of 1 to some hundred keys, inserted in
// random order into nodes of 4 and of some 25 keys, some deleted), and sees its transaction's
// uncommitted changes.
TEST_F(BstarTreeTest, GroupSkipsGiveEachRunOfEqualKeysOnce)
{
    for (int32_t units : {990, 150})
    {
        SCOPED_TRACE(testing::Message() << "units " << units);
        Define(units, idAll);
        CreateTable(u"/db/skip" + Utf8ToUtf16(std::to_string(units)) + u".qm1");
        std::mt19937 random(test::TestSeed(4321));
        std::vector<TEntry> entries;
        int64_t ref = 1;
        for (int v = 0; v < 12; ++v)
            for (int n = 0, count = (v * v * 37) % 211 + 1; n < count; ++n)
                entries.push_back({v == 0 ? std::string() : Text(v, 0), ref++});
        std::shuffle(entries.begin(), entries.end(), random);
        TModel model;
        auto runs = [&](TqmBaseTransaction* aTrans, bool aForward)
        {
            std::vector<std::string> texts;
            auto keys = [&](void*, int64_t, uint8_t* aKey)
            {
                const Variant value = Tree()->KeyEngine()->KeyAsVariant(aKey, 0);
                texts.push_back(value.IsNull() ? std::string() : value.AsAnsiString());
                return kirSkipGroup;
            };
            Owned<TqmBaseIndexPath> path = Path();
            if (aForward)
                Tree()->Iterate(aTrans, path.get(), nullptr, keys, {}, nullptr, {}, {}, nullptr, nullptr, 1);
            else
                Tree()->IterateBackward(aTrans, path.get(), nullptr, keys, {}, nullptr, {}, {}, nullptr,
                                        nullptr, 1);
            EXPECT_TRUE(aForward ? path->IsEof() : path->IsBof());
            return texts;
        };
        auto expected = [&](bool aForward)
        {
            std::vector<std::string> texts;
            for (const TEntry& e : model)
                if (texts.empty() || texts.back() != e.first) texts.push_back(e.first);
            if (!aForward) std::reverse(texts.begin(), texts.end());
            return texts;
        };
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (const TEntry& e : entries)
                {
                    ASSERT_TRUE(Tree()->InsertKey(t, Key(e.first).data(), e.second, nullptr));
                    model.insert(e);
                }
            });
        for (size_t i = 0; i < entries.size(); i += 3)
            InTrans(
                [&](TqmBaseTransaction* t)
                {
                    ASSERT_TRUE(
                        Tree()->DeleteKey(t, Key(entries[i].first).data(), entries[i].second, nullptr));
                    model.erase(entries[i]);
                });
        ASSERT_EQ(Check(), u"");
        for (bool forward : {true, false})
            EXPECT_EQ(runs(nullptr, forward), expected(forward)) << forward;
        // A run of its own and the end of another, seen only inside the transaction.
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                TModel before = model;
                for (int n = 0; n < 40; ++n)
                {
                    const TEntry e{n % 2 ? Text(11, 5) : Text(13, 0), ref++};
                    ASSERT_TRUE(Tree()->InsertKey(t, Key(e.first).data(), e.second, nullptr));
                    model.insert(e);
                }
                for (bool forward : {true, false})
                    EXPECT_EQ(runs(t, forward), expected(forward)) << forward;
                model = before;
            },
            false);
        for (bool forward : {true, false})
            EXPECT_EQ(runs(nullptr, forward), expected(forward)) << forward;
    }
}

TEST_F(BstarTreeTest, AscendingInsertsAppendWhereTheLastOneWent)
{
    for (TqmIndexDups dups : {idNone, idAll, idNull})
    {
        SCOPED_TRACE(int(dups));
        CreateWith(990, dups);
        std::mt19937 random(test::TestSeed(7) + uint32_t(dups));
        TModel model;
        int64_t nextRef = 1;
        int next = 0;
        for (int round = 0; round < 40; ++round)
        {
            const bool commit = round % 4 != 2;
            TModel working = model;
            InTrans(
                [&](TqmBaseTransaction* t)
                {
                    for (int step = 0; step < 6; ++step)
                    {
                        const uint32_t op = random() % 6;
                        if (op == 0 && !working.empty())
                        {
                            auto it = std::next(working.begin(), long(random() % working.size()));
                            ASSERT_TRUE(Tree()->DeleteKey(t, Key(it->first).data(), it->second, nullptr));
                            working.erase(it);
                        }
                        else
                        {
                            // Mostly the next text up; now and then one again (a duplicate, or a null).
                            const bool again = op == 1 && next > 0;
                            const std::string s =
                                op == 2 ? std::string() : Text((next - again) / 12, (next - again) % 12);
                            if (!again && !s.empty()) ++next;
                            const bool unique = dups == idNone || (dups == idNull && !s.empty());
                            const bool present =
                                unique && std::any_of(working.begin(), working.end(),
                                                      [&](const TEntry& e) { return e.first == s; });
                            const int64_t ref = nextRef++;
                            Owned<TqmBaseIndexPath> path = Path();
                            ASSERT_EQ(Tree()->InsertKey(t, Key(s).data(), ref, path.get()), !present) << s;
                            if (!present)
                            {
                                working.insert({s, ref});
                                ASSERT_TRUE(On(path.get(), {s, ref}));
                            }
                        }
                        ASSERT_EQ(Check(t), u"");
                    }
                    std::vector<int64_t> refs;
                    for (const TEntry& e : working)
                        refs.push_back(e.second);
                    ASSERT_EQ(Iterated(t, {}, {}, true), refs);
                },
                commit);
            if (commit) model = working;
            // The texts of a rolled-back round are free again.
            if (!commit) next = model.empty() ? 0 : std::max(0, next - 6);
            ASSERT_EQ(Check(), u"") << round;
            if (next >= 140) next = 0;
        }
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
}

// Appends inside nested levels: the leaf the outer level appended to is changed again by the nested
// level, whose rollback leaves the outer level's keys exactly (a level begun again may take the address
// of the one rolled back); a nested commit keeps them. Short keys fill leaves of many keys, long ones
// split the appended leaf often.
TEST_F(BstarTreeTest, AppendsInsideNestedLevelsRollBackWithTheirLevel)
{
    for (int32_t units : {10, 990})
        for (TqmIndexDups dups : {idNone, idAll})
        {
            SCOPED_TRACE(std::to_string(units) + " " + std::to_string(int(dups)));
            CreateWith(units, dups);
            TModel model;
            int64_t nextRef = 1;
            int next = 0;
            auto append = [&](TqmBaseTransaction* aTrans, TModel& aModel, int aCount)
            {
                for (int i = 0; i < aCount; ++i, ++next)
                {
                    const std::string s = Text(next / 12, next % 12);
                    const int64_t ref = nextRef++;
                    ASSERT_TRUE(Tree()->InsertKey(aTrans, Key(s).data(), ref, nullptr)) << s;
                    aModel.insert({s, ref});
                }
                // A duplicate of the last key is refused at the appended leaf, and changes nothing.
                if (dups == idNone && !aModel.empty())
                {
                    ASSERT_FALSE(
                        Tree()->InsertKey(aTrans, Key(aModel.rbegin()->first).data(), nextRef++, nullptr));
                }
            };
            auto keys = [&](TqmBaseTransaction* aTrans)
            {
                std::vector<int64_t> refs;
                for (const TEntry& e : model)
                    refs.push_back(e.second);
                return Iterated(aTrans, {}, {}, true) == refs;
            };
            InTrans(
                [&](TqmBaseTransaction* t)
                {
                    for (int round = 0; round < 12; ++round)
                    {
                        append(t, model, 3);
                        t->StartNested(true);
                        TModel inner = model;
                        const int saved = next;
                        append(t, inner, 1 + round % 4);
                        ASSERT_EQ(Check(t), u"");
                        if (round % 3 == 2)
                        {
                            t->Commit();
                            model = inner;
                        }
                        else
                        {
                            t->Rollback();
                            next = saved;
                        }
                        ASSERT_EQ(Check(t), u"") << round;
                        ASSERT_TRUE(keys(t)) << round;
                    }
                });
            ASSERT_EQ(Check(), u"");
            ASSERT_TRUE(keys(nullptr));
            DropEngines();
            fAccess.reset();
            CloseTable(fFile);
        }
}

// A fixture with records: each change goes through the record engine and the indices engine as a
// cursor makes it.
TEST_F(BstarTreeTest, RangeWalksOfOnePathCarryOnFromTheLeafTheLastOneEnded)
{
    // One path walks run after run of ranges, as the probes of an IN list or a join do: a range end
    // found in the leaf the last walk ended in (or in the leaf of the other end) must give what a search
    // from the root gives, wherever the range lies: inside one leaf, across leaf edges, on absent keys,
    // before and after every key, over runs of equal keys, in any order of the runs and either direction.
    for (int32_t units : {990, 150})
    {
        SCOPED_TRACE(testing::Message() << "units " << units);
        Define(units, idAll);
        CreateTable(u"/db/carry" + Utf8ToUtf16(std::to_string(units)) + u".qm1");
        std::mt19937 random(test::TestSeed(2718));
        TModel model;
        int64_t ref = 1;
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                // Every other second letter is absent; runs of equal keys of one to four entries.
                for (int i = 1; i < 14; ++i)
                    for (int j = 0; j < 12; j += 2)
                        for (int n = 0, count = (i + j) % 4 + 1; n < count; ++n)
                        {
                            const TEntry e{Text(i, j), ref++};
                            ASSERT_TRUE(Tree()->InsertKey(t, Key(e.first).data(), e.second, nullptr));
                            model.insert(e);
                        }
            });
        ASSERT_EQ(Check(), u"");
        struct TProbe
        {
            std::string Low, High;
            bool LowExclusive, HighExclusive;
        };
        std::vector<TProbe> probes;
        for (int i = 0; i < 15; ++i)
            for (int j = 0; j < 13; ++j)
            {
                const std::string a = Text(i, j);
                probes.push_back({a, a, false, false});
                probes.push_back({a, Text(i, j + 3), j % 3 == 0, j % 2 == 0});
                probes.push_back({a, Text(i + 1, j), false, true});
            }
        Owned<TqmBaseIndexPath> path = Path();
        auto run = [&](const std::vector<TProbe>& aProbes, bool aForward, TqmBaseTransaction* aTrans)
        {
            for (const TProbe& probe : aProbes)
            {
                std::vector<uint8_t> low = Key(probe.Low), high = Key(probe.High);
                std::vector<int64_t> expected, refs;
                for (const TEntry& e : model)
                    if ((probe.LowExclusive ? e.first > probe.Low : e.first >= probe.Low) &&
                        (probe.HighExclusive ? e.first < probe.High : e.first <= probe.High))
                        expected.push_back(e.second);
                if (!aForward) std::reverse(expected.begin(), expected.end());
                auto keys = [&](void*, int64_t aRefNr, PqmByteArray)
                {
                    refs.push_back(aRefNr);
                    return kirContinue;
                };
                const TqmRangeInfo start = Range(low, probe.LowExclusive),
                                   end = Range(high, probe.HighExclusive);
                if (aForward)
                    Tree()->Iterate(aTrans, path.get(), nullptr, keys, {}, nullptr, start, end, nullptr,
                                    nullptr);
                else
                    Tree()->IterateBackward(aTrans, path.get(), nullptr, keys, {}, nullptr, start, end,
                                            nullptr, nullptr);
                ASSERT_EQ(refs, expected) << probe.Low << " .. " << probe.High << " forward " << aForward;
            }
        };
        std::vector<TProbe> shuffled = probes, reversed(probes.rbegin(), probes.rend());
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        for (bool forward : {true, false})
            for (const std::vector<TProbe>* order : {&probes, &reversed, &shuffled})
                run(*order, forward, nullptr);
        // Keys added and removed between two runs, in the transaction and after it: the remembered leaf
        // no longer answers.
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int j = 0; j < 13; ++j)
                {
                    const TEntry e{Text(5, j), ref++};
                    ASSERT_TRUE(Tree()->InsertKey(t, Key(e.first).data(), e.second, nullptr));
                    model.insert(e);
                    if (j % 4 != 0) continue;
                    run(probes, true, t);
                    if (HasFatalFailure()) return;
                }
                for (auto it = model.begin(); it != model.end();)
                    if (it->first == Text(7, 4) || it->first == Text(8, 0))
                    {
                        ASSERT_TRUE(Tree()->DeleteKey(t, Key(it->first).data(), it->second, nullptr));
                        it = model.erase(it);
                    }
                    else
                        ++it;
                run(shuffled, false, t);
            });
        ASSERT_EQ(Check(), u"");
        run(probes, true, nullptr);
        run(reversed, false, nullptr);
    }
}

// The probes of an IN list or a join: one path walks equality ranges one after another and keeps the
// index's root between them. Numeric keys (compared by their sort prefixes, null and the smallest
// value sharing one) in either order; between probes the tree grows from nothing to several levels and
// shrinks back, in the path's own transaction, in one rolled back, and in others that commit. Every probe
// gives the keys the model holds for its value.
TEST_F(BstarTreeTest, ProbesOfOnePathFollowTheRootThroughEveryChange)
{
    for (const bool ascend : {true, false})
    {
        SCOPED_TRACE(ascend ? "ascending" : "descending");
        NewDictionary();
        Fields()->AddField(u"k", u"", qmtInt32, 0, 0, false);
        Fields()->AddField(u"text", u"", qmtNullString, 990, 0, false);
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            fDict->IndicesDescriptor()->AddIndex(u"ByK", 0, idAll)->KeyDescriptor());
        key->Add(0)->SetAscend(ascend);
        // Long keys: a few per node, so that a few hundred make a tree of several levels.
        key->Add(1);
        CreateTable(ascend ? u"/db/probes1.qm1" : u"/db/probes0.qm1");
        ASSERT_TRUE(Tree()->KeyEngine()->HasSortPrefix());
        // The model: value (nullopt for null) to the reference numbers of its keys.
        std::map<std::optional<int32_t>, std::set<int64_t>> model;
        auto keyOf = [&](std::optional<int32_t> aValue)
        {
            std::vector<uint8_t> r(RecordLength());
            Fields()->InitRecord(r.data());
            if (aValue) Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(*aValue));
            Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(std::string("t")));
            std::vector<uint8_t> k(Tree()->KeyEngine()->KeyLength());
            EXPECT_EQ(Tree()->KeyEngine()->BuildKey(r.data(), k.data(), 0, true), 0u);
            return k;
        };
        const std::vector<std::optional<int32_t>> values{
            std::nullopt, INT32_MIN, INT32_MIN + 1, -7, -1, 0, 1, 2, 40, INT32_MAX};
        int64_t ref = 1;
        auto add = [&](TqmBaseTransaction* t, std::optional<int32_t> aValue)
        {
            ASSERT_TRUE(Tree()->InsertKey(t, keyOf(aValue).data(), ref, nullptr));
            model[aValue].insert(ref++);
        };
        auto remove = [&](TqmBaseTransaction* t, std::optional<int32_t> aValue)
        {
            std::set<int64_t>& refs = model[aValue];
            if (refs.empty()) return;
            ASSERT_TRUE(Tree()->DeleteKey(t, keyOf(aValue).data(), *refs.begin(), nullptr));
            refs.erase(refs.begin());
        };
        Owned<TqmBaseIndexPath> path = Path();
        // Every value probed by the one path, with the model's keys expected (values absent too).
        auto probe = [&](TqmBaseTransaction* t, const char* aWhen)
        {
            for (const std::optional<int32_t>& value : values)
            {
                std::vector<uint8_t> k = keyOf(value);
                const std::set<int64_t> refs = RefsEqual(t, path.get(), k, 1);
                ASSERT_EQ(refs, model[value]) << aWhen << ", value " << (value ? *value : -999);
                // A find by the same path takes the root from the same memo.
                const bool found = Tree()->FindKey(t, k.data(), 1, 0, 0, path.get(), skaEqualFirst, nullptr);
                ASSERT_EQ(found, !refs.empty()) << aWhen << ", find of " << (value ? *value : -999);
                if (found)
                {
                    ASSERT_EQ(refs.count(path->RefNr), 1u) << aWhen;
                }
            }
        };
        probe(nullptr, "empty");
        std::mt19937 random(test::TestSeed(577));
        auto some = [&] { return values[random() % values.size()]; };
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                // The first key makes the root, later ones split it again and again.
                for (int i = 0; i < 300; ++i)
                {
                    add(t, some());
                    if (HasFatalFailure()) return;
                    if (i < 10 || i % 37 == 0) probe(t, "growing");
                    if (HasFatalFailure()) return;
                }
            });
        ASSERT_EQ(Check(), u"");
        probe(nullptr, "committed");
        // Rolled back: the probes inside see the keys, the probes after it do not.
        const auto kept = model;
        const int64_t keptRef = ref;
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int i = 0; i < 100; ++i)
                    add(t, some());
                probe(t, "before rollback");
            },
            false);
        model = kept;
        ref = keptRef;
        probe(nullptr, "rolled back");
        // Another transaction empties the tree key by key while the path probes between its deletes.
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int round = 0; round < 400 && !HasFatalFailure(); ++round)
                {
                    remove(t, some());
                    if (round % 23 == 0) probe(t, "shrinking");
                }
                for (const std::optional<int32_t>& value : values)
                    while (!model[value].empty() && !HasFatalFailure())
                        remove(t, value);
                probe(t, "emptied");
            });
        ASSERT_EQ(Check(), u"");
        probe(nullptr, "empty again");
        InTrans([&](TqmBaseTransaction* t) { add(t, 2); });
        probe(nullptr, "one key");
        path.reset();
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
}

// Every statement walks with a fresh path in a transaction of its own, and takes the root and the
// internal nodes another transaction read while both see the file's committed blocks. A writer's own
// tree, a snapshot's older one (taken before or during a change), a commit, a rollback and the cache letting
// its images go must each show in the next walk of every reader, whichever read last.
TEST_F(BstarTreeTest, FreshPathsOfManyTransactionsSeeTheirOwnRoot)
{
    NewDictionary();
    Fields()->AddField(u"k", u"", qmtInt32, 0, 0, false);
    Fields()->AddField(u"text", u"", qmtNullString, 990, 0, false);
    auto* key = static_cast<TqmCompKeyDescriptor*>(
        fDict->IndicesDescriptor()->AddIndex(u"ByK", 0, idAll)->KeyDescriptor());
    key->Add(0);
    // Long keys: a few per node, so that the root moves with every few dozen keys.
    key->Add(1);
    CreateTable(u"/db/roots.qm1");
    using TModel = std::map<int32_t, std::set<int64_t>>;
    auto keyOf = [&](int32_t aValue)
    {
        std::vector<uint8_t> r(RecordLength());
        Fields()->InitRecord(r.data());
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(aValue));
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(std::string("t")));
        std::vector<uint8_t> k(Tree()->KeyEngine()->KeyLength());
        EXPECT_EQ(Tree()->KeyEngine()->BuildKey(r.data(), k.data(), 0, true), 0u);
        return k;
    };
    int64_t ref = 1;
    auto add = [&](TqmBaseTransaction* t, TModel& aModel, int32_t aValue)
    {
        ASSERT_TRUE(Tree()->InsertKey(t, keyOf(aValue).data(), ref, nullptr));
        aModel[aValue].insert(ref++);
    };
    auto removeAll = [&](TqmBaseTransaction* t, TModel& aModel, int32_t aValue)
    {
        for (int64_t r : aModel[aValue])
            ASSERT_TRUE(Tree()->DeleteKey(t, keyOf(aValue).data(), r, nullptr));
        aModel.erase(aValue);
    };
    // Values 0..39 probed, each by a fresh path (a find and a walk), in aTrans.
    auto probe = [&](TqmBaseTransaction* t, const TModel& aModel, const std::string& aWhen)
    {
        for (int32_t value = 0; value < 40; ++value)
        {
            const auto it = aModel.find(value);
            const std::set<int64_t> expected = it == aModel.end() ? std::set<int64_t>{} : it->second;
            std::vector<uint8_t> k = keyOf(value);
            ASSERT_EQ(RefsEqual(t, Path().get(), k, 1), expected) << aWhen << ", walk to " << value;
            Owned<TqmBaseIndexPath> path = Path();
            ASSERT_EQ(Tree()->FindKey(t, k.data(), 1, 0, 0, path.get(), skaEqualFirst, nullptr),
                      !expected.empty())
                << aWhen << ", find of " << value;
        }
    };
    // A reader in a transaction of its own, and one without any.
    auto read = [&](const TModel& aModel, const std::string& aWhen)
    {
        InTrans([&](TqmBaseTransaction* t) { probe(t, aModel, aWhen + " (reader)"); });
        if (!HasFatalFailure()) probe(nullptr, aModel, aWhen + " (no transaction)");
    };
    TModel committed;
    read(committed, "empty");
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int32_t i = 0; i < 60 && !HasFatalFailure(); ++i)
                add(t, committed, i % 40);
        });
    ASSERT_EQ(Check(), u"");
    read(committed, "built");
    if (HasFatalFailure()) return;

    struct TCase
    {
        const char* Name;
        bool Commit;
        // Adds (value >= 0) or removes every key of (-value - 1).
        std::vector<int32_t> Changes;
    };
    std::vector<int32_t> grow, shrink;
    for (int32_t i = 0; i < 150; ++i)
        grow.push_back(i * 7 % 40);
    for (int32_t v = 0; v < 40; ++v)
        shrink.push_back(-v - 1);
    const std::vector<TCase> cases{
        {"grown, committed", true, grow},        {"grown, rolled back", false, grow},
        {"emptied, rolled back", false, shrink}, {"emptied, committed", true, shrink},
        {"one key, committed", true, {5}},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // A snapshot taken before the change sees the tree as it was until it ends.
        const TModel before = committed;
        TestTransaction snapshot(fBm, true);
        probe(&snapshot, before, "snapshot before");
        TModel changed = committed;
        TestTransaction writer(fBm);
        std::unique_ptr<TestTransaction> midSnapshot;
        for (size_t i = 0; i < c.Changes.size() && !HasFatalFailure(); ++i)
        {
            const int32_t change = c.Changes[i];
            if (change >= 0)
                add(&writer, changed, change);
            else
                removeAll(&writer, changed, -change - 1);
            if (i % 25 != 0 && i + 1 != c.Changes.size()) continue;
            // Readers before and after the writer's own walk: neither takes the other's root.
            read(committed, "while changing");
            probe(&writer, changed, "the writer's own");
            read(committed, "after the writer's walk");
            // A snapshot first reading the file now fixes its view at the committed tree; it shares
            // with the other readers only while that tree stands.
            if (!midSnapshot) midSnapshot = std::make_unique<TestTransaction>(fBm, true);
            probe(midSnapshot.get(), before, "snapshot taken while changing");
            probe(&snapshot, before, "snapshot while changing");
        }
        if (HasFatalFailure()) return;
        if (c.Commit)
        {
            writer.Commit();
            ASSERT_TRUE(writer.LastFlushOk);
            committed = changed;
        }
        else
            writer.Rollback();
        read(committed, "after the end");
        if (!HasFatalFailure()) probe(&snapshot, before, "snapshot after");
        read(committed, "after the snapshot's walk");
        if (!HasFatalFailure()) probe(midSnapshot.get(), before, "snapshot taken while changing, after");
        read(committed, "after the second snapshot's walk");
        midSnapshot.reset();
        fBm->bmRemoveExcessBlocks(true, true);
        read(committed, "after the cache let its images go");
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(Check(), u"");
}

// A run of probes by one path reads the leaves it met before from its memo, without a fetch, while
// nothing changed. A key given a new reference number keeps the tree's shape but changes its leaf; that,
// whether made in the probes' own transaction, committed by another, or rolled back, and the cache
// dropping its images between two probes, must show in the very next probe, by a walk or a find.
TEST_F(BstarTreeTest, ProbesOfOnePathNeverAnswerFromALeafThatChanged)
{
    CreateWith(150, idNone);
    fBm->SetMaxRAM(1);
    std::map<std::string, int64_t> model;
    int64_t ref = 1;
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int i = 0; i < 20; ++i)
                for (int j = 0; j < 20; ++j)
                {
                    ASSERT_TRUE(Tree()->InsertKey(t, Key(Text(i, j)).data(), ref, nullptr));
                    model[Text(i, j)] = ref++;
                }
        });
    ASSERT_EQ(Check(), u"");
    Owned<TqmBaseIndexPath> path = Path();
    // Every key twice over (the second round from the memo), by an equality walk and by a find.
    auto probe = [&](TqmBaseTransaction* t, const std::string& aWhen)
    {
        for (int round = 0; round < 2; ++round)
            for (const auto& [text, expected] : model)
            {
                std::vector<uint8_t> k = Key(text);
                std::vector<int64_t> refs;
                auto keys = [&](void*, int64_t aRefNr, PqmByteArray)
                {
                    refs.push_back(aRefNr);
                    return kirContinue;
                };
                const TqmRangeInfo range = Range(k, false);
                Tree()->Iterate(t, path.get(), nullptr, keys, {}, nullptr, range, range, nullptr, nullptr);
                ASSERT_EQ(refs, std::vector<int64_t>{expected}) << aWhen << ", walk to " << text.substr(0, 2);
                ASSERT_TRUE(Tree()->FindKey(t, k.data(), 0, 0, 0, path.get(), skaEqualFirst, nullptr));
                ASSERT_TRUE(On(path.get(), {text, expected})) << aWhen << ", find of " << text.substr(0, 2);
            }
    };
    auto rereference = [&](TqmBaseTransaction* t, const std::string& aText)
    {
        ASSERT_TRUE(Tree()->DeleteKey(t, Key(aText).data(), model[aText], nullptr));
        ASSERT_TRUE(Tree()->InsertKey(t, Key(aText).data(), ref, nullptr));
        model[aText] = ref++;
    };
    const std::vector<std::string> changed{Text(0, 0), Text(7, 3), Text(12, 19), Text(19, 19)};
    probe(nullptr, "built");
    struct TCase
    {
        const char* Name;
        std::function<void()> Change;
    };
    const std::vector<TCase> cases{
        {"own transaction",
         [&]
         {
             InTrans(
                 [&](TqmBaseTransaction* t)
                 {
                     for (const std::string& text : changed)
                     {
                         rereference(t, text);
                         probe(t, std::string("inside, after ") + text.substr(0, 2));
                         if (HasFatalFailure()) return;
                     }
                 });
         }},
        {"committed by another",
         [&]
         {
             InTrans(
                 [&](TqmBaseTransaction* t)
                 {
                     for (const std::string& text : changed)
                         rereference(t, text);
                 });
         }},
        {"rolled back",
         [&]
         {
             const auto kept = model;
             InTrans(
                 [&](TqmBaseTransaction* t)
                 {
                     for (const std::string& text : changed)
                         rereference(t, text);
                     probe(t, "before the rollback");
                 },
                 false);
             model = kept;
         }},
        {"cache emptied", [&] { fBm->bmRemoveExcessBlocks(true, true); }},
    };
    for (const TCase& c : cases)
    {
        c.Change();
        if (HasFatalFailure()) return;
        probe(nullptr, c.Name);
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(Check(), u"");
}

// Equality ranges over indexes without duplicates end on the one key equal to them, unless several
// keys can compare equal all the same: null keys that may repeat, ranges over the leading key fields or
// a text prefix, keys compared without case or in descending order. Every probe, run by one path in
// either direction and order, gives the keys a scan of the whole index finds equal to it.
TEST_F(BstarTreeTest, EqualityWalksEndOnTheOnlyEqualKeyOnlyWhereNoOtherCanEqualIt)
{
    struct TIndexCase
    {
        const char* Name;
        TqmIndexDups Dups;
        bool TextAndId; // the key (text, id), else (text)
        bool Ascend;
        bool IgnoreCase;
    };
    const TIndexCase indexes[] = {
        {"unique", idNone, false, true, false},
        {"unique but nulls", idNull, false, true, false},
        {"unique but nulls, descending without case", idNull, false, false, true},
        {"unique without case", idNone, false, true, true},
        {"unique pairs", idNone, true, true, false},
        {"unique pairs but nulls, descending without case", idNull, true, false, true},
        {"duplicates", idAll, false, true, false},
    };
    int file = 0;
    for (const TIndexCase& ic : indexes)
    {
        SCOPED_TRACE(ic.Name);
        NewDictionary();
        Fields()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        // Long texts: a few keys per leaf, so that equal keys run across leaf edges.
        Fields()->AddField(u"text", u"", qmtNullString, 150, 0, false);
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            fDict->IndicesDescriptor()->AddIndex(u"ByText", 0, ic.Dups)->KeyDescriptor());
        TqmKeyFieldDescriptor* text = key->Add(1, TqmTextKeyFieldDescriptor::StaticClass());
        text->SetAscend(ic.Ascend);
        static_cast<TqmTextKeyFieldDescriptor*>(text)->SetIgnoreCase(ic.IgnoreCase);
        if (ic.TextAndId) key->Add(0);
        CreateTable(u"/db/equal" + Utf8ToUtf16(std::to_string(file++)) + u".qm1");
        // An empty text stands for null.
        auto keyOf = [&](const std::string& aText, int32_t aId)
        {
            std::vector<uint8_t> r(RecordLength());
            Fields()->InitRecord(r.data());
            Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(aId));
            if (!aText.empty()) Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(aText));
            std::vector<uint8_t> k(Tree()->KeyEngine()->KeyLength());
            EXPECT_EQ(Tree()->KeyEngine()->BuildKey(r.data(), k.data(), 0, true), 0u);
            return k;
        };
        auto textOf = [&](int aFirst, int aSecond, bool aUpper)
        {
            std::string t(60, 'q');
            t[0] = char((aUpper ? 'A' : 'a') + aFirst);
            t[1] = char('a' + aSecond);
            return t;
        };
        // Texts in both cases, each under ids 1-3, and nulls under ids 1-5; the index keeps what it
        // accepts.
        int64_t ref = 1;
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int i = 0; i < 12; ++i)
                    for (int j = 0; j < 12; j += 2)
                        for (const bool upper : {false, true})
                            for (int32_t id = 1; id <= 3; ++id)
                                Tree()->InsertKey(t, keyOf(textOf(i, j, upper), id).data(), ref++, nullptr);
                for (int32_t id = 1; id <= 5; ++id)
                    Tree()->InsertKey(t, keyOf("", id).data(), ref++, nullptr);
            });
        ASSERT_EQ(Check(), u"");
        // What the index holds, in its order.
        std::vector<std::pair<std::vector<uint8_t>, int64_t>> all;
        {
            Owned<TqmBaseIndexPath> scan = Path();
            const size_t length = Tree()->KeyEngine()->KeyLength();
            Tree()->Iterate(
                nullptr, scan.get(), nullptr,
                [&](void*, int64_t aRefNr, PqmByteArray aKey)
                {
                    all.emplace_back(std::vector<uint8_t>(aKey, aKey + length), aRefNr);
                    return kirContinue;
                },
                {}, nullptr, {}, {}, nullptr, nullptr);
        }
        ASSERT_GT(all.size(), 70u);

        struct TProbe
        {
            std::vector<uint8_t> Key;
            int32_t FieldCount, Partial;
        };
        std::vector<TProbe> probes;
        const int32_t fields = ic.TextAndId ? 2 : 1;
        for (int i = 0; i < 13; ++i)
            for (int j = 0; j < 12; ++j)
                for (const bool upper : {false, true})
                {
                    const std::string t = textOf(i, j, upper);
                    // Whole keys (by a zero or a full field count), the text alone, its first character.
                    probes.push_back({keyOf(t, 2), 0, 0});
                    probes.push_back({keyOf(t, 3), fields, 0});
                    probes.push_back({keyOf(t, 1), 1, 0});
                    probes.push_back({keyOf(t, 1), 0, 1});
                }
        for (int32_t id = 1; id <= 6; ++id)
        {
            probes.push_back({keyOf("", id), 0, 0});
            probes.push_back({keyOf("", id), 1, 0});
        }
        Owned<TqmBaseIndexPath> path = Path();
        auto run = [&](const std::vector<TProbe>& aProbes, bool aForward)
        {
            for (size_t p = 0; p < aProbes.size(); ++p)
            {
                const TProbe& probe = aProbes[p];
                std::vector<int64_t> expected, refs;
                for (const auto& [k, r] : all)
                    if (Tree()->KeyEngine()->CompareKey(probe.Key.data(), k.data(), probe.FieldCount,
                                                        probe.Partial) == 0)
                        expected.push_back(r);
                if (!aForward) std::reverse(expected.begin(), expected.end());
                std::vector<uint8_t> low = probe.Key, high = probe.Key;
                TqmRangeInfo start = Range(low, false, probe.Partial),
                             end = Range(high, false, probe.Partial);
                start.riFieldCount = end.riFieldCount = probe.FieldCount;
                auto keys = [&](void*, int64_t aRefNr, PqmByteArray)
                {
                    refs.push_back(aRefNr);
                    return kirContinue;
                };
                if (aForward)
                    Tree()->Iterate(nullptr, path.get(), nullptr, keys, {}, nullptr, start, end, nullptr,
                                    nullptr);
                else
                    Tree()->IterateBackward(nullptr, path.get(), nullptr, keys, {}, nullptr, start, end,
                                            nullptr, nullptr);
                ASSERT_EQ(refs, expected)
                    << "probe " << p << " of " << aProbes.size() << " fields " << probe.FieldCount
                    << " partial " << probe.Partial << " forward " << aForward;
            }
        };
        std::vector<TProbe> shuffled = probes, reversed(probes.rbegin(), probes.rend());
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(31));
        for (const bool forward : {true, false})
            for (const std::vector<TProbe>* order : {&probes, &reversed, &shuffled})
            {
                run(*order, forward);
                if (HasFatalFailure()) return;
            }
    }
}

class BstarRecordsTest : public BstarTreeTest
{
  public:
    int64_t AddRecord(TqmBaseTransaction* aTrans, const std::string& aText, int32_t aId = 7)
    {
        std::vector<uint8_t> r = Record(aText, aText.empty());
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(aId));
        int64_t ref = 0;
        fRecords->AddRecord(aTrans, ref, r.data());
        EXPECT_EQ(fIndices->InsertKeys(aTrans, ref, r.data(), nullptr), 0u);
        return ref;
    }
    void DeleteRecord(TqmBaseTransaction* aTrans, int64_t aRef)
    {
        std::vector<uint8_t> r(RecordLength());
        fRecords->ReadRecord(aTrans, aRef, r.data());
        EXPECT_EQ(fIndices->DeleteKeys(aTrans, aRef, r.data(), nullptr), 0u);
        fRecords->DeleteRecord(aTrans, aRef);
    }
    TqmBlockNumber Root()
    {
        TqmIndexHeaderHolder access(Tree()->CreateHeaderAccess(nullptr, false, false));
        return TqmBlockNumber(access->IndexRoot());
    }
    uint32_t Pages()
    {
        TqmIndexHeaderHolder access(Tree()->CreateHeaderAccess(nullptr, false, false));
        return access->IndexPageCount();
    }
};

TEST_F(BstarRecordsTest, SmallTreesSplitAndShrinkAsTheirNodesSay)
{
    for (TqmIndexDups dups : {idNone, idAll})
    {
        SCOPED_TRACE(int(dups));
        CreateWith(990, dups);
        std::vector<int64_t> refs;
        InTrans([&](TqmBaseTransaction* t) { refs.push_back(AddRecord(t, Text(0, 5))); });
        // The first key of an empty index sits in the middle slot of the root leaf.
        std::vector<uint8_t> root = BlockBytes(Root());
        EXPECT_EQ(root[qmbnType], qmibtLeaf);
        EXPECT_EQ(bstar::First(root.data()), 2);
        EXPECT_EQ(bstar::Count(root.data()), 1);
        EXPECT_EQ(Pages(), 1u);
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int i : {1, 3, 4})
                    refs.push_back(AddRecord(t, Text(0, i)));
            });
        EXPECT_EQ(bstar::Count(BlockBytes(Root()).data()), 4);
        // One more: two leaves of at least (4 + 1) div 2 keys, chained both ways, under a new root.
        InTrans([&](TqmBaseTransaction* t) { refs.push_back(AddRecord(t, Text(0, 2))); });
        root = BlockBytes(Root());
        ASSERT_EQ(root[qmbnType], qmibtInternal);
        EXPECT_EQ(bstar::Count(root.data()), 1);
        const TqmBlockNumber left = qmGetCardinal(root.data(), qmbnEntries);
        const TqmBlockNumber right = qmGetCardinal(root.data(), qmbnEntries + 4 + Tree()->NodeKeyLength());
        const std::vector<uint8_t> l = BlockBytes(left), r = BlockBytes(right);
        EXPECT_GE(bstar::Count(l.data()), 2);
        EXPECT_GE(bstar::Count(r.data()), 2);
        EXPECT_EQ(bstar::Count(l.data()) + bstar::Count(r.data()), 5);
        EXPECT_EQ(qmGetInteger(l.data(), qmbnNext), int32_t(right));
        EXPECT_EQ(qmGetInteger(r.data(), qmbnPrev), int32_t(left));
        EXPECT_EQ(qmGetInteger(l.data(), qmbnPrev), -1);
        EXPECT_EQ(qmGetInteger(r.data(), qmbnNext), -1);
        EXPECT_EQ(Pages(), 3u);
        EXPECT_EQ(Check(), u"");

        // An equal key: refused by a unique index, taken by one with duplicates.
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                EXPECT_EQ(Tree()->InsertKey(t, Key(Text(0, 3)).data(), 999, nullptr), dups == idAll);
                EXPECT_FALSE(Tree()->InsertKey(t, Key(Text(0, 3)).data(), refs[2], nullptr));
            },
            false);
        // Down again: the root becomes a leaf, then nothing.
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (size_t i = 0; i < 3; ++i)
                    DeleteRecord(t, refs[i]);
            });
        EXPECT_EQ(BlockBytes(Root())[qmbnType], qmibtLeaf);
        EXPECT_EQ(Pages(), 1u);
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (size_t i = 3; i < refs.size(); ++i)
                    DeleteRecord(t, refs[i]);
            });
        EXPECT_EQ(int32_t(Root()), -1);
        EXPECT_EQ(Pages(), 0u);
        EXPECT_EQ(Check(), u"");
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
}

// Keys added in ascending order leave full leaves behind them (the full last leaf fills its left
// sibling before it splits), with every leaf still at its fill; keys added elsewhere split as before.
TEST_F(BstarRecordsTest, AscendingKeysLeaveFullLeaves)
{
    for (TqmIndexDups dups : {idNone, idAll})
    {
        SCOPED_TRACE(int(dups));
        CreateWith(31, dups);
        const uint32_t m = Tree()->MaxLeafNodeKeyCount();
        const int count = int(m) * 12 + 5;
        std::vector<int64_t> refs;
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int i = 0; i < count; ++i)
                {
                    refs.push_back(AddRecord(t, Text(i / 26 / 26 % 26, i / 26 % 26) + char('a' + i % 26)));
                    if (i % 97 == 0)
                    {
                        ASSERT_EQ(Check(t), u"") << i;
                    }
                }
            });
        EXPECT_EQ(Check(), u"");
        // 13 leaves (12 full, the last with 5 keys more than the fill of its split) and one root.
        EXPECT_EQ(Pages(), 14u);
        std::vector<int64_t> walked = Iterated(nullptr, {}, {}, true);
        EXPECT_EQ(walked, refs);
        // So do the reference numbers of the sequential index.
        {
            TqmIndexHeaderHolder access(Tree(0)->CreateHeaderAccess(nullptr, false, false));
            const uint32_t m0 = Tree(0)->MaxLeafNodeKeyCount();
            EXPECT_LE(access->IndexPageCount(), (uint32_t(count) + m0 - 1) / m0 + 2);
        }
        EXPECT_EQ(Tree(0)->CheckTree(nullptr), u"");
        // Deleting from the front and the back keeps every node at its fill.
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int i = 0; i < int(m) * 2; ++i)
                {
                    DeleteRecord(t, refs[size_t(i)]);
                    DeleteRecord(t, refs[refs.size() - 1 - size_t(i)]);
                }
            });
        EXPECT_EQ(Check(), u"");
        EXPECT_EQ(Iterated(nullptr, {}, {}, true),
                  std::vector<int64_t>(refs.begin() + 2 * m, refs.end() - 2 * m));
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
}

TEST_F(BstarRecordsTest, PathsFollowWhatOtherTransactionsChanged)
{
    CreateWith(990, idAll);
    std::vector<int64_t> refs;
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int i = 0; i < 12; ++i)
                refs.push_back(AddRecord(t, Text(i, 0)));
        });
    Owned<TqmBaseIndexPath> on5 = Path(), after5 = Path(), on9 = Path();
    ASSERT_TRUE(
        Tree()->FindKey(nullptr, Key(Text(5, 0)).data(), 0, 0, refs[5], on5.get(), skaEqualFirst, nullptr));
    after5->Assign(on5.get());
    after5->SetToCrackAfter();
    ASSERT_TRUE(
        Tree()->FindKey(nullptr, Key(Text(9, 0)).data(), 0, 0, refs[9], on9.get(), skaEqualFirst, nullptr));
    // Another transaction deletes key 5 and adds keys around key 9 (splitting its leaf).
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            DeleteRecord(t, refs[5]);
            for (int i = 1; i < 8; ++i)
                AddRecord(t, Text(9, i));
        });
    Tree()->ValidateIndexPath(nullptr, on5.get());
    EXPECT_TRUE(on5->IsDeleted());
    EXPECT_TRUE(on5->IsOnCrack());
    EXPECT_EQ(on5->CheckCurrentState(), 8708u);
    Owned<TqmBaseIndexPath> back = Owned<TqmBaseIndexPath>(on5->Duplicate());
    ASSERT_TRUE(Tree()->NextKey(nullptr, on5.get(), nullptr));
    EXPECT_TRUE(On(on5.get(), {Text(6, 0), refs[6]}));
    ASSERT_TRUE(Tree()->PrevKey(nullptr, back.get(), nullptr));
    EXPECT_TRUE(On(back.get(), {Text(4, 0), refs[4]}));
    ASSERT_TRUE(Tree()->PrevKey(nullptr, after5.get(), nullptr));
    EXPECT_TRUE(On(after5.get(), {Text(4, 0), refs[4]}));
    // The key 9 path was not deleted: it is still on its key.
    Tree()->ValidateIndexPath(nullptr, on9.get());
    EXPECT_TRUE(On(on9.get(), {Text(9, 0), refs[9]}));
    EXPECT_FALSE(on9->IsDeleted());
    ASSERT_TRUE(Tree()->NextKey(nullptr, on9.get(), nullptr));
    EXPECT_EQ(TextOf(on9.get()), Text(9, 1));

    // Bookmarks of paths: written, read back, ordered.
    std::vector<uint8_t> mark(on9->BookmarkSize()), other(on9->BookmarkSize());
    ASSERT_EQ(on9->GetBookmark(mark.data(), uint32_t(mark.size())), 0u);
    ASSERT_EQ(back->GetBookmark(other.data(), uint32_t(other.size())), 0u);
    int32_t order = 0;
    EXPECT_EQ(on9->CompareBookmarks(other.data(), mark.data(), uint32_t(mark.size()), order), 0u);
    EXPECT_EQ(order, -1);
    Owned<TqmBaseIndexPath> restored = Path();
    ASSERT_EQ(restored->SetToBookmark(mark.data(), uint32_t(mark.size())), 0u);
    EXPECT_TRUE(restored->IsOnKey());
    EXPECT_EQ(restored->RefNr, on9->RefNr);
    mark[30] ^= 1;
    EXPECT_EQ(restored->SetToBookmark(mark.data(), uint32_t(mark.size())), 10021u);
    EXPECT_EQ(restored->RefNr, on9->RefNr);
}

// A path's probes read the leaves they met before from its memo, whose size the index file set when
// the path first remembered a leaf. An index that grows far past that makes its leaves share the memo's
// entries, and one that shrinks again frees the blocks those entries named: every probe, by a walk and
// by a find, must still answer with its own key.
TEST_F(BstarTreeTest, ProbesOfOnePathFindTheirKeysWhileTheIndexOutgrowsItsLeafMemo)
{
    CreateWith(100, idNone);
    auto text = [&](int aIndex)
    {
        std::string t{char('a' + aIndex / 676), char('a' + aIndex / 26 % 26), char('a' + aIndex % 26)};
        t.resize(size_t(fUnits) - 3, 'z');
        return t;
    };
    std::map<std::string, int64_t> model;
    int64_t ref = 1;
    Owned<TqmBaseIndexPath> path = Path();
    auto probe = [&](const std::string& aWhen)
    {
        for (int round = 0; round < 2; ++round)
            for (const auto& [key, expected] : model)
            {
                std::vector<uint8_t> k = Key(key);
                ASSERT_EQ(RefsEqual(nullptr, path.get(), k, 0), std::set<int64_t>{expected})
                    << aWhen << ", walk to " << key.substr(0, 3);
                ASSERT_TRUE(Tree()->FindKey(nullptr, k.data(), 0, 0, 0, path.get(), skaEqualFirst, nullptr));
                ASSERT_TRUE(On(path.get(), {key, expected})) << aWhen << ", find of " << key.substr(0, 3);
            }
    };
    struct TCase
    {
        const char* Name;
        int From, To;
        bool Insert;
    };
    // 26^3 keys of about a hundred bytes fill hundreds of leaves.
    const TCase cases[] = {
        {"a few leaves", 0, 300, true},
        {"grown past the memo", 300, 26 * 26 * 26, true},
        {"shrunk again", 600, 26 * 26 * 26, false},
    };
    for (const TCase& c : cases)
    {
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int i = c.From; i < c.To; ++i)
                    if (c.Insert)
                    {
                        ASSERT_TRUE(Tree()->InsertKey(t, Key(text(i)).data(), ref, nullptr));
                        model[text(i)] = ref++;
                    }
                    else
                    {
                        ASSERT_TRUE(Tree()->DeleteKey(t, Key(text(i)).data(), model[text(i)], nullptr));
                        model.erase(text(i));
                    }
            });
        if (HasFatalFailure()) return;
        ASSERT_EQ(Check(), u"") << c.Name;
        probe(c.Name);
        if (HasFatalFailure()) return;
    }
}

// A cursor's steps, most of them inside its leaf through the path's memo of it, against a model, while
// other transactions change, split and merge that leaf and commit or roll back, the cursor's own
// transaction (and a nested level of it) changes it, and a small cache evicts it. Every step lands on
// the model's neighbour of the key the cursor stood on, and nothing is lost or seen twice.
TEST_F(BstarTreeTest, CursorStepsFollowEveryChangeOfTheirLeaf)
{
    for (int32_t units : {990, 150})
    {
        SCOPED_TRACE(units);
        CreateWith(units, idAll);
        fBm->SetMaxRAM(1);
        // 400 blocks of another file against a budget of 256: reading them evicts the tree's nodes.
        TqmBaseFile* other =
            StorageFixture::CreateTable(units == 990 ? u"/db/other1.qm1" : u"/db/other2.qm1", 400);
        std::mt19937 random(test::TestSeed(4321) + uint32_t(units));
        TModel model;
        int64_t nextRef = 1;
        auto text = [&] { return Text(int(random() % 10), int(random() % 10)); };
        auto change = [&](TqmBaseTransaction* t, TModel& aModel, int aCount)
        {
            for (int i = 0; i < aCount; ++i)
                if (aModel.empty() || random() % 3 != 0)
                {
                    const TEntry e{text(), nextRef++};
                    ASSERT_TRUE(Tree()->InsertKey(t, Key(e.first).data(), e.second, nullptr));
                    aModel.insert(e);
                }
                else
                {
                    auto it = std::next(aModel.begin(), long(random() % aModel.size()));
                    ASSERT_TRUE(Tree()->DeleteKey(t, Key(it->first).data(), it->second, nullptr));
                    aModel.erase(it);
                }
        };
        InTrans([&](TqmBaseTransaction* t) { change(t, model, 120); });

        Owned<TqmBaseIndexPath> cursor = Path();
        cursor->SetToBof();
        std::optional<TEntry> at;
        // Every other step goes as a table cursor's does: first from the remembered leaf under the buffer
        // manager's lock, the long way only where that refuses.
        uint32_t stepCount = 0, rememberedSteps = 0;
        auto move = [&](TqmBaseTransaction* aTrans, bool aForward)
        {
            if (++stepCount % 2 == 0)
            {
                // Without the lock it never answers.
                EXPECT_FALSE(Tree()->MoveKeyRemembered(aTrans, cursor.get(), nullptr, aForward));
                TqmBufferManagerLock lock(fBm);
                if (Tree()->MoveKeyRemembered(aTrans, cursor.get(), nullptr, aForward))
                {
                    ++rememberedSteps;
                    return true;
                }
            }
            return aForward ? Tree()->NextKey(aTrans, cursor.get(), nullptr)
                            : Tree()->PrevKey(aTrans, cursor.get(), nullptr);
        };
        // One step of the cursor in aTrans, which sees aSeen.
        auto step = [&](TqmBaseTransaction* aTrans, const TModel& aSeen,
                        bool aForward) -> ::testing::AssertionResult
        {
            TModel::const_iterator expected;
            if (aForward)
                expected = at ? aSeen.upper_bound(*at) : aSeen.begin();
            else
            {
                auto after = at ? aSeen.lower_bound(*at) : aSeen.end();
                expected = after == aSeen.begin() ? aSeen.end() : std::prev(after);
            }
            const bool moved = move(aTrans, aForward);
            if (moved != (expected != aSeen.end())) return ::testing::AssertionFailure() << "moved " << moved;
            if (!moved)
            {
                // Off the end: start again from the other end.
                at.reset();
                aForward ? cursor->SetToBof() : cursor->SetToEof();
                return ::testing::AssertionSuccess();
            }
            at = *expected;
            return On(cursor.get(), *expected);
        };
        // Mostly forward, so that the cursor crosses leaves; backwards now and then.
        bool forward = true;
        auto steps = [&](TqmBaseTransaction* aTrans, const TModel& aSeen, int aCount)
        {
            for (int i = 0; i < aCount; ++i)
            {
                if (random() % 8 == 0) forward = !forward;
                if (!at) forward ? cursor->SetToBof() : cursor->SetToEof();
                ASSERT_TRUE(step(aTrans, aSeen, forward)) << i;
            }
        };
        for (int round = 0; round < 150 * TestScale(); ++round)
        {
            SCOPED_TRACE(round);
            steps(nullptr, model, int(random() % 12));
            switch (random() % 6)
            {
            case 0: // another transaction commits
            case 1:
                InTrans([&](TqmBaseTransaction* t) { change(t, model, int(random() % 6) + 1); });
                break;
            case 2: // another transaction rolls back
            {
                TModel scratch = model;
                InTrans([&](TqmBaseTransaction* t) { change(t, scratch, int(random() % 6) + 1); }, false);
                break;
            }
            case 3: // the cursor's own transaction changes the tree and steps in it
            {
                const bool commit = random() % 2 == 0;
                TModel working = model;
                InTrans(
                    [&](TqmBaseTransaction* t)
                    {
                        change(t, working, int(random() % 4) + 1);
                        steps(t, working, int(random() % 8));
                        change(t, working, int(random() % 4) + 1);
                        steps(t, working, int(random() % 8));
                    },
                    commit);
                if (commit) model = working;
                break;
            }
            case 4: // a nested level changes it and is rolled back
            {
                TModel working = model;
                InTrans(
                    [&](TqmBaseTransaction* t)
                    {
                        change(t, working, 2);
                        steps(t, working, int(random() % 6));
                        t->StartNested(true);
                        TModel inner = working;
                        change(t, inner, int(random() % 4) + 1);
                        steps(t, inner, int(random() % 6));
                        t->Rollback();
                        steps(t, working, int(random() % 6));
                    });
                model = working;
                break;
            }
            default: // the cache evicts the tree
                for (TqmBlockNumber n = 1; n < 400; ++n)
                    ASSERT_TRUE(BlockHolds(other, n, PatternByte(1, n)));
                fBm->bmRemoveExcessBlocks(true, true);
                break;
            }
        }
        ASSERT_EQ(Check(), u"");
        // A last full walk by the cursor sees the model exactly.
        at.reset();
        cursor->SetToBof();
        forward = true;
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_TRUE(step(nullptr, model, true)) << i;
        EXPECT_FALSE(Tree()->NextKey(nullptr, cursor.get(), nullptr));
        EXPECT_GT(rememberedSteps, 0u) << "no step was answered from the remembered leaf";
        cursor.reset();
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
}

// A walk keeps reading the leaf it stands in without a fetch; when its callback makes the cache evict
// that leaf, or another transaction changes the index file, it reads the leaf again and goes on.
TEST_F(BstarTreeTest, WalksDeliverEveryKeyOnceWhileTheirLeafMoves)
{
    CreateWith(150, idAll);
    fBm->SetMaxRAM(1);
    TqmBaseFile* other = StorageFixture::CreateTable(u"/db/other.qm1", 400);
    TModel model;
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int i = 0; i < 300; ++i)
            {
                const TEntry e{Text(i % 10, (i / 10) % 10), i + 1};
                ASSERT_TRUE(Tree()->InsertKey(t, Key(e.first).data(), e.second, nullptr));
                model.insert(e);
            }
            // Some leaves of keys outside the walk's range on both sides (nulls sort first).
            for (int i = 0; i < 100; ++i)
            {
                ASSERT_TRUE(Tree()->InsertKey(t, Key(Text(12, i % 10)).data(), 1000 + i, nullptr));
                ASSERT_TRUE(Tree()->InsertKey(t, Key("").data(), 2000 + i, nullptr));
            }
        });
    std::vector<int64_t> expected;
    for (const TEntry& e : model)
        expected.push_back(e.second);
    for (bool forward : {true, false})
        for (int disturb : {0, 1, 2})
        {
            SCOPED_TRACE(testing::Message() << forward << " " << disturb);
            std::vector<int64_t> refs;
            Owned<TqmBaseIndexPath> path = Path();
            int64_t extra = 100000;
            auto keys = [&](void*, int64_t aRefNr, PqmByteArray)
            {
                refs.push_back(aRefNr);
                if (refs.size() % 7 == 0)
                {
                    if (disturb == 1)
                    {
                        for (TqmBlockNumber n = 1; n < 400; ++n)
                            BlockHolds(other, n, PatternByte(1, n));
                        fBm->bmRemoveExcessBlocks(true, true);
                    }
                    else if (disturb == 2)
                    {
                        // A key in the last (first) leaf, far beyond the walk's end: the index file changed,
                        // the walk reads its leaf again.
                        InTrans(
                            [&](TqmBaseTransaction* t)
                            {
                                ASSERT_TRUE(Tree()->InsertKey(t, Key(forward ? Text(12, 9) : "").data(),
                                                              forward ? extra : -extra, nullptr));
                                ++extra;
                            });
                    }
                }
                return kirContinue;
            };
            std::vector<uint8_t> low = Key(Text(0, 0)), high = Key(Text(9, 9));
            const TqmRangeInfo start = Range(low, false), end = Range(high, false);
            if (forward)
                Tree()->Iterate(nullptr, path.get(), nullptr, keys, {}, nullptr, start, end, nullptr,
                                nullptr);
            else
                Tree()->IterateBackward(nullptr, path.get(), nullptr, keys, {}, nullptr, start, end, nullptr,
                                        nullptr);
            std::vector<int64_t> want = expected;
            if (!forward) std::reverse(want.begin(), want.end());
            EXPECT_EQ(refs, want);
            EXPECT_EQ(Check(), u"");
        }
}

// A cursor walking its index by NextKey while another thread makes the small cache evict the index's
// blocks and commits changes of another file: steps that stay in a leaf read it without a fetch only
// while it is where it was, so every walk sees every key once, in order (run it under ThreadSanitizer
// too). The threads do not take turns; what each sees does not depend on how they interleave.
TEST_F(BstarTreeTest, CursorStepsRaceTheCacheEvictingTheirLeaf)
{
    CreateWith(150, idAll);
    fBm->SetMaxRAM(1);
    TqmBaseFile* other = StorageFixture::CreateTable(u"/db/other.qm1", 400);
    std::vector<int64_t> expected;
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            TModel model;
            for (int i = 0; i < 400; ++i)
            {
                const TEntry e{Text(i % 10, (i / 10) % 10), i + 1};
                ASSERT_TRUE(Tree()->InsertKey(t, Key(e.first).data(), e.second, nullptr));
                model.insert(e);
            }
            for (const TEntry& e : model)
                expected.push_back(e.second);
        });
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::thread evictor(
        [&]
        {
            try
            {
                std::optional<uint8_t> rewritten;
                for (uint8_t round = 0; !done.load(); ++round)
                {
                    for (TqmBlockNumber n = 1; n < 400 && !done.load(); ++n)
                        if (!BlockHolds(other, n, n % 50 == 0 && rewritten ? *rewritten : PatternByte(1, n)))
                            faults++;
                    fBm->bmRemoveExcessBlocks(true, true);
                    TestTransaction trans(fBm);
                    for (TqmBlockNumber n = 50; n < 400; n += 50)
                        RewriteBlock(other, &trans, n, uint8_t(0x80 + round % 2));
                    trans.Commit();
                    if (!trans.LastFlushOk) faults++;
                    rewritten = uint8_t(0x80 + round % 2);
                }
            }
            catch (...)
            {
                faults++;
            }
        });
    std::vector<int64_t> refs;
    for (int walk = 0; walk < 20 * TestScale() && faults.load() == 0; ++walk)
    {
        refs.clear();
        Owned<TqmBaseIndexPath> path = Path();
        path->SetToBof();
        while (Tree()->NextKey(nullptr, path.get(), nullptr))
            refs.push_back(path->RefNr);
        if (refs != expected) break;
    }
    done = true;
    evictor.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(refs, expected);
}

// A filter over key buffers of index 1 (or records) that lets through texts whose second character is
// in the first half of the alphabet used.
struct TextFilter
{
    TextFilter(IqmFieldsSource* aSource, bool aRecords)
        : Descriptor(this, aRecords ? &MatchRecord : &MatchKey),
          Engine(qmNew<TqmCallbackFilterEngine>(&Descriptor, aSource))
    {
        Engine->ActivateFilter(0);
    }
    ~TextFilter() { qmFree(Engine); }
    static bool MatchKey(void*, const void* aKey) { return static_cast<const char*>(aKey)[2] < 'd'; }
    static bool MatchRecord(void*, const void* aRecord) { return static_cast<const char*>(aRecord)[5] < 'd'; }
    TqmCallbackFilterDescriptor Descriptor;
    TqmCallbackFilterEngine* Engine;
};

TEST_F(BstarRecordsTest, IterationDeliversKeysAndRecordsWithinRangesAndFilters)
{
    CreateWith(990, idAll);
    std::vector<int64_t> refs;
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 6; ++j)
                    refs.push_back(AddRecord(t, Text(i, j), i * 10 + j));
        });
    std::vector<uint8_t> from = Key(Text(2, 0)), to = Key(Text(3, 5));
    const TqmRangeInfo start = Range(from, false), end = Range(to, false);
    Owned<TqmBaseIndexPath> path = Path();
    std::vector<int32_t> ids;
    std::vector<uint8_t> buffer(RecordLength());
    uint8_t* target = buffer.data();
    auto records = [&](void*, int64_t aRefNr, uint8_t* aRecord)
    {
        EXPECT_EQ(aRecord, buffer.data());
        int32_t id;
        std::memcpy(&id, aRecord, 4);
        ids.push_back(id);
        EXPECT_EQ(aRefNr, refs[size_t(id / 10 * 6 + id % 10)]);
        return rirContinue;
    };
    // A key callback that skips one key's record and stops at another leaves the path there.
    auto keys = [&](void*, int64_t aRefNr, PqmByteArray)
    {
        if (aRefNr == refs[14]) return kirSkipKey;
        if (aRefNr == refs[22]) return kirStop;
        return kirContinue;
    };
    Tree()->Iterate(nullptr, path.get(), &target, keys, records, nullptr, start, end, nullptr, nullptr);
    EXPECT_EQ(ids, (std::vector<int32_t>{20, 21, 23, 24, 25, 30, 31, 32, 33}));
    EXPECT_TRUE(path->IsOnKey());
    EXPECT_EQ(path->RefNr, refs[22]);

    // Backward, records read where they lie, through a record filter and a key filter.
    TextFilter onRecords(Fields(), true), onKeys(Tree()->KeyEngine(), false);
    ids.clear();
    uint8_t* nothing = nullptr;
    auto where = [&](void*, int64_t, uint8_t* aRecord)
    {
        EXPECT_EQ(nothing, aRecord);
        int32_t id;
        std::memcpy(&id, aRecord, 4);
        ids.push_back(id);
        return rirContinue;
    };
    Tree()->IterateBackward(nullptr, path.get(), &nothing, {}, where, nullptr, start, end, onRecords.Engine,
                            nullptr);
    EXPECT_EQ(ids, (std::vector<int32_t>{32, 31, 30, 22, 21, 20}));
    EXPECT_TRUE(path->IsBof());
    ids.clear();
    nothing = nullptr;
    Tree()->Iterate(nullptr, path.get(), &nothing, {}, where, nullptr, start, end, nullptr, onKeys.Engine);
    EXPECT_EQ(ids, (std::vector<int32_t>{20, 21, 22, 30, 31, 32}));

    // A range whose end lies before its start holds nothing.
    const TqmRangeInfo backwards = Range(from, false);
    std::vector<uint8_t> before = Key(Text(1, 0));
    EXPECT_TRUE(Iterated(nullptr, backwards, Range(before, false), true).empty());
    uint32_t estimate = 99;
    EXPECT_EQ(Tree()->EstimateRecordCount(nullptr, backwards, Range(before, false), estimate, false), 0u);
    EXPECT_EQ(estimate, 0u);
    // A range inside one leaf is counted exactly: from the first key of a leaf to its last.
    ASSERT_TRUE(
        Tree()->FindKey(nullptr, Key(Text(4, 1)).data(), 0, 0, 0, path.get(), skaEqualFirst, nullptr));
    const std::vector<uint8_t> leaf =
        BlockBytes(static_cast<TqmStaticKeyBstarTreeIndexPath*>(path.get())->bpipPage);
    const int32_t first = bstar::First(leaf.data()), count = bstar::Count(leaf.data());
    const uint32_t slot = Tree()->DescKeyLength() + 8;
    std::vector<uint8_t> a(leaf.data() + 40 + first * slot,
                           leaf.data() + 40 + first * slot + Tree()->DescKeyLength());
    std::vector<uint8_t> b(leaf.data() + 40 + (first + count - 1) * slot,
                           leaf.data() + 40 + (first + count - 1) * slot + Tree()->DescKeyLength());
    EXPECT_EQ(Tree()->EstimateRecordCount(nullptr, Range(a, false), Range(b, false), estimate, false), 0u);
    EXPECT_EQ(estimate, uint32_t(count));
    EXPECT_EQ(Tree()->EstimateRecordCount(nullptr, {}, {}, estimate, false), 0u);
    EXPECT_GT(estimate, 24u);
    EXPECT_LE(estimate, 48u);

    // Without a record engine (as full-text indexes) there is no iteration.
    Owned<TqmBaseIndicesEngine> keysOnly(
        TqmBaseIndicesEngine::CreateEngine(fDict.get(), Files(), nullptr, nullptr));
    auto* tree = static_cast<TqmStaticKeyBstarTreeIndexEngine*>(keysOnly->biseGetIndex(1));
    Owned<TqmBaseIndexPath> other(tree->CreateIndexPath());
    std::u16string message = ExpectCode(
        12289,
        [&] { tree->Iterate(nullptr, other.get(), nullptr, keys, {}, nullptr, {}, {}, nullptr, nullptr); });
    EXPECT_TRUE(test::Contains(message, u"Iterate requires a RecordEngine"));
    uint32_t recNo = 0;
    message = ExpectCode(
        12289,
        [&] { tree->RecNoGet(nullptr, other.get(), {}, {}, onRecords.Engine, nullptr, recNo, false); });
    EXPECT_TRUE(test::Contains(message, u"RecNoGet requires a RecordEngine if a filter is active"));
}

TEST_F(BstarRecordsTest, RecordNumbersCountWithinRangesAndFiltersFromEitherEnd)
{
    CreateWith(990, idNone);
    std::vector<int64_t> refs;
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 6; ++j)
                    refs.push_back(AddRecord(t, Text(i, j), i * 10 + j));
        });
    const uint32_t n = uint32_t(refs.size());
    Owned<TqmBaseIndexPath> path = Path();
    uint32_t recNo = 0;
    ASSERT_EQ(Tree()->RecNoSet(nullptr, 1, path.get(), {}, {}, nullptr, nullptr, false), 0u);
    ASSERT_EQ(Tree()->RecNoGet(nullptr, path.get(), {}, {}, nullptr, nullptr, recNo, false), 0u);
    EXPECT_EQ(recNo, 1u);
    ASSERT_EQ(Tree()->RecNoGet(nullptr, path.get(), {}, {}, nullptr, nullptr, recNo, true), 0u);
    EXPECT_EQ(recNo, n);
    EXPECT_EQ(Tree()->RecNoSet(nullptr, 0, path.get(), {}, {}, nullptr, nullptr, false), 8705u);
    EXPECT_TRUE(path->IsBof());
    EXPECT_EQ(Tree()->RecNoSet(nullptr, n + 1, path.get(), {}, {}, nullptr, nullptr, false), 8706u);
    EXPECT_TRUE(path->IsEof());
    EXPECT_EQ(Tree()->RecNoSet(nullptr, n + 1, path.get(), {}, {}, nullptr, nullptr, true), 8705u);
    EXPECT_TRUE(path->IsBof());

    // Within a range: numbers from its ends; the stop point at the end of a leaf ends the walk.
    std::vector<uint8_t> from = Key(Text(1, 0)), to = Key(Text(3, 5));
    const TqmRangeInfo start = Range(from, true), end = Range(to, false);
    TextFilter onKeys(Tree()->KeyEngine(), false);
    for (TqmBaseFilterEngine* filter :
         {static_cast<TqmBaseFilterEngine*>(nullptr), static_cast<TqmBaseFilterEngine*>(onKeys.Engine)})
        for (bool flip : {false, true})
        {
            SCOPED_TRACE(testing::Message() << (filter ? "filtered " : "") << flip);
            std::vector<int32_t> inRange;
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 6; ++j)
                    if ((i == 1 && j > 0) || i == 2 || i == 3)
                        if (!filter || j < 3) inRange.push_back(i * 10 + j);
            if (flip) std::reverse(inRange.begin(), inRange.end());
            for (uint32_t k = 1; k <= inRange.size(); ++k)
            {
                ASSERT_EQ(Tree()->RecNoSet(nullptr, k, path.get(), start, end, nullptr, filter, flip), 0u);
                const int32_t id = inRange[k - 1];
                ASSERT_EQ(path->RefNr, refs[size_t(id / 10 * 6 + id % 10)]);
                ASSERT_EQ(Tree()->RecNoGet(nullptr, path.get(), start, end, nullptr, filter, recNo, flip),
                          0u);
                ASSERT_EQ(recNo, k);
            }
            EXPECT_EQ(Tree()->RecNoSet(nullptr, uint32_t(inRange.size()) + 1, path.get(), start, end, nullptr,
                                       filter, flip),
                      flip ? 8705u : 8706u);
        }
    // A range whose end lies before its start holds no record, the leaves between them whatever.
    for (bool flip : {false, true})
        for (bool sameLeaf : {false, true})
        {
            std::vector<uint8_t> low = Key(Text(sameLeaf ? 3 : 1, 1)), high = Key(Text(3, 2));
            EXPECT_EQ(Tree()->RecNoSet(nullptr, 1, path.get(), Range(high, false), Range(low, false), nullptr,
                                       nullptr, flip),
                      flip ? 8705u : 8706u);
        }
    // Outside the range, deleted, and not on a key.
    ASSERT_TRUE(Tree()->FindKey(nullptr, from.data(), 0, 0, 0, path.get(), skaEqualFirst, nullptr));
    EXPECT_EQ(Tree()->RecNoGet(nullptr, path.get(), start, end, nullptr, nullptr, recNo, false), 8705u);
    ASSERT_TRUE(
        Tree()->FindKey(nullptr, Key(Text(4, 0)).data(), 0, 0, 0, path.get(), skaEqualFirst, nullptr));
    EXPECT_EQ(Tree()->RecNoGet(nullptr, path.get(), start, end, nullptr, nullptr, recNo, false), 8706u);
    InTrans([&](TqmBaseTransaction* t) { DeleteRecord(t, refs[24]); });
    EXPECT_EQ(Tree()->RecNoGet(nullptr, path.get(), {}, {}, nullptr, nullptr, recNo, false), 8708u);
    path->SetToBof();
    EXPECT_EQ(Tree()->RecNoGet(nullptr, path.get(), {}, {}, nullptr, nullptr, recNo, false), 8705u);
}

TEST_F(BstarRecordsTest, DamagedNodesGiveTheCorruptionErrorNeverALoop)
{
    struct Case
    {
        const char* what;
        // Damages the tree: root (internal), its first child (a leaf) and its second child.
        std::function<void(BstarRecordsTest&, TqmBlockNumber, TqmBlockNumber, TqmBlockNumber)> damage;
        uint32_t code;
    };
    const std::vector<Case> cases{
        {"leaf key count above the maximum",
         [](BstarRecordsTest& f, TqmBlockNumber, TqmBlockNumber leaf, TqmBlockNumber)
         { f.Damage(leaf, [](PqmBlock b) { qmPutWord(b, qmbnCount, 9); }); },
         8962},
        {"internal node without keys",
         [](BstarRecordsTest& f, TqmBlockNumber root, TqmBlockNumber, TqmBlockNumber)
         { f.Damage(root, [](PqmBlock b) { qmPutWord(b, qmbnCount, 0); }); },
         8962},
        {"child pointer beyond the file",
         [](BstarRecordsTest& f, TqmBlockNumber root, TqmBlockNumber, TqmBlockNumber)
         { f.Damage(root, [](PqmBlock b) { qmPutInteger(b, qmbnEntries, 5000); }); },
         8962},
        {"child pointer to the root",
         [](BstarRecordsTest& f, TqmBlockNumber root, TqmBlockNumber, TqmBlockNumber)
         { f.Damage(root, [root](PqmBlock b) { qmPutInteger(b, qmbnEntries, int32_t(root)); }); },
         8962},
        {"leaf chain looping back",
         [](BstarRecordsTest& f, TqmBlockNumber, TqmBlockNumber leaf, TqmBlockNumber second)
         { f.Damage(second, [leaf](PqmBlock b) { qmPutInteger(b, qmbnNext, int32_t(leaf)); }); },
         8962},
        {"leaf chain running in a circle whose links agree",
         [](BstarRecordsTest& f, TqmBlockNumber, TqmBlockNumber leaf, TqmBlockNumber second)
         {
             f.Damage(second, [leaf](PqmBlock b) { qmPutInteger(b, qmbnNext, int32_t(leaf)); });
             f.Damage(leaf, [second](PqmBlock b) { qmPutInteger(b, qmbnPrev, int32_t(second)); });
         },
         8962},
        {"not an index block",
         [](BstarRecordsTest& f, TqmBlockNumber, TqmBlockNumber leaf, TqmBlockNumber)
         { f.Damage(leaf, [](PqmBlock b) { qmPutCardinal(b, 0, qmMakeSignature("QMDH")); }); },
         15424},
        {"a node of another type",
         [](BstarRecordsTest& f, TqmBlockNumber, TqmBlockNumber leaf, TqmBlockNumber)
         { f.Damage(leaf, [](PqmBlock b) { b[qmbnType] = 7; }); },
         8962},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Define(990, idAll);
        CreateTable(u"/db/tree" + IntToStr(int64_t(++n)) + u".qm1");
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int i = 0; i < 6; ++i)
                    AddRecord(t, Text(i, 0));
            });
        const TqmBlockNumber root = Root();
        const std::vector<uint8_t> r = BlockBytes(root);
        ASSERT_EQ(r[qmbnType], qmibtInternal);
        c.damage(*this, root, qmGetCardinal(r.data(), qmbnEntries),
                 qmGetCardinal(r.data(), qmbnEntries + Tree()->NodeKeyLength() + 4));
        auto walk = [&]
        {
            Iterated(nullptr, {}, {}, true);
            Iterated(nullptr, {}, {}, false);
            Owned<TqmBaseIndexPath> path = Path();
            Tree()->FindKey(nullptr, Key(Text(5, 0)).data(), 0, 0, 0, path.get(), skaEqualFirst, nullptr);
        };
        ExpectCode(c.code, walk);
        EXPECT_NE(Check(), u"");
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
}

// A leaf that shows its last key twice (a key count one too high over a stale copy) and whose index
// number no longer matches, so that every step finds its path again by key: the steps end with the
// corruption error instead of meeting the same key for ever.
TEST_F(BstarRecordsTest, AStepOntoAKeyShownTwiceRaisesInsteadOfLooping)
{
    Define(990, idAll);
    CreateTable(u"/db/twice.qm1");
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int i = 0; i < 6; ++i)
                AddRecord(t, Text(i, 0));
        });
    const std::vector<uint8_t> root = BlockBytes(Root());
    ASSERT_EQ(root[qmbnType], qmibtInternal);
    const uint32_t size = Tree()->NodeKeyLength();
    Damage(qmGetCardinal(root.data(), qmbnEntries),
           [size](PqmBlock b)
           {
               const uint32_t last = uint32_t(qmGetWord(b, qmbnFirst) + qmGetWord(b, qmbnCount)) - 1;
               std::memcpy(b + qmbnEntries + (last + 1) * size, b + qmbnEntries + last * size, size);
               qmPutWord(b, qmbnCount, uint16_t(qmGetWord(b, qmbnCount) + 1));
               b[qmbnIndex] ^= 1;
           });
    Owned<TqmBaseIndexPath> path = Path();
    path->SetToBof();
    int steps = 0;
    ExpectCode(8962,
               [&]
               {
                   while (steps < 100 && Tree()->NextKey(nullptr, path.get(), nullptr))
                       ++steps;
               });
    EXPECT_LT(steps, 100);
}

TEST(BstarEstimateTest, TheEstimateStaysAFiniteCountWithinTheKeys)
{
    std::mt19937 random(test::TestSeed(77));
    for (int round = 0; round < 2000; ++round)
    {
        TqmBstarTrace a, b;
        const int levels = 1 + int(random() % 6);
        for (int i = 0; i < levels; ++i)
        {
            const int32_t count = 1 + int32_t(random() % 20);
            a.Levels.push_back({TqmBlockNumber(random() % 3), 0, count, int32_t(random() % (count + 1))});
            b.Levels.push_back({TqmBlockNumber(random() % 3), 0, count, int32_t(random() % (count + 1))});
        }
        // Counts that do not fit the shape (pages fewer than the levels need) made the fixed point NaN.
        const uint32_t keys = random() % 100000, pages = random() % 50;
        const uint32_t estimate = qmBstarEstimate(a, b, keys, pages, 20, 30);
        ASSERT_LE(estimate, keys);
    }
    // A consistent tree of 3 levels: about half the keys for half the leaves.
    TqmBstarTrace first{{{1, 0, 9, 0}, {2, 0, 9, 0}, {3, 5, 10, 5}}};
    TqmBstarTrace last{{{1, 0, 9, 5}, {4, 0, 9, 0}, {5, 5, 10, 5}}};
    const uint32_t half = qmBstarEstimate(first, last, 1000, 111, 20, 20);
    EXPECT_GT(half, 300u);
    EXPECT_LT(half, 700u);
}

TEST_F(BstarRecordsTest, BulkBuiltTreesPassTheCheckerAndAnswerAsTreeBuiltOnes)
{
    std::mt19937 random(test::TestSeed(99));
    // The ids of the records in index order.
    auto idsInOrder = [&]
    {
        std::vector<int32_t> ids;
        std::vector<uint8_t> buffer(RecordLength());
        uint8_t* target = buffer.data();
        Owned<TqmBaseIndexPath> path = Path();
        Tree()->Iterate(
            nullptr, path.get(), &target, {},
            [&](void*, int64_t, uint8_t* aRecord)
            {
                int32_t id;
                std::memcpy(&id, aRecord, 4);
                ids.push_back(id);
                return rirContinue;
            },
            nullptr, {}, {}, nullptr, nullptr);
        return ids;
    };
    // What searches with every action (whole keys and a one-character prefix), record numbers from
    // both ends and iterations both ways answer, records named by their ids.
    auto answers = [&](TqmIndexDups dups)
    {
        std::vector<int64_t> a;
        auto id = [&](int64_t aRefNr) -> int64_t
        {
            if (aRefNr == 0) return -1;
            std::vector<uint8_t> r(RecordLength());
            fRecords->ReadRecord(nullptr, aRefNr, r.data());
            int32_t value;
            std::memcpy(&value, r.data(), 4);
            return value;
        };
        for (int i = -1; i < 12; ++i)
            for (int j = 0; j < 12; j += 3)
            {
                const std::vector<uint8_t> key = Key(i < 0 ? std::string() : Text(i, j));
                for (int action = skaEqualFirst; action <= skaAnySmaller; ++action)
                    for (int32_t partial : {0, 1})
                    {
                        Owned<TqmBaseIndexPath> path = Path();
                        a.push_back(Tree()->FindKey(nullptr, key.data(), 0, partial, 0, path.get(),
                                                    TqmSearchKeyAction(action), nullptr));
                        a.push_back(path->Position);
                        // An "any" action may stand on any of several equal keys: which one depends on
                        // the tree's shape.
                        const bool any = action >= skaAnyEqual && (partial != 0 || dups != idNone);
                        a.push_back(any ? 0 : id(path->RefNr));
                    }
            }
        uint32_t count = 0;
        Tree()->GetKeyCount(nullptr, count);
        for (uint32_t k = 0; k <= count + 1; ++k)
            for (bool flip : {false, true})
            {
                Owned<TqmBaseIndexPath> path = Path();
                a.push_back(Tree()->RecNoSet(nullptr, k, path.get(), {}, {}, nullptr, nullptr, flip));
                a.push_back(id(path->RefNr));
                uint32_t recNo = 0;
                if (path->IsOnKey())
                    a.push_back(Tree()->RecNoGet(nullptr, path.get(), {}, {}, nullptr, nullptr, recNo, flip));
                a.push_back(recNo);
            }
        for (bool forward : {true, false})
        {
            for (int64_t ref : Iterated(nullptr, {}, {}, forward))
                a.push_back(id(ref));
        }
        return a;
    };
    for (TqmIndexDups dups : {idAll, idNone, idNull})
    {
        SCOPED_TRACE(int(dups));
        Define(990, dups);
        std::vector<std::string> texts;
        for (int i = 0; i < 150; ++i)
            texts.push_back(
                dups == idNone
                    ? Text(i / 12, i % 12)
                    : (random() % 9 == 0 ? std::string() : Text(int(random() % 12), int(random() % 12))));
        if (dups == idNull)
        {
            // Each text once, nulls as often as drawn.
            std::set<std::string> seen;
            std::erase_if(texts, [&](const std::string& s) { return !s.empty() && !seen.insert(s).second; });
        }
        std::shuffle(texts.begin(), texts.end(), random);

        // Tree-built: key by key.
        CreateTable(u"/db/keyed" + IntToStr(int64_t(dups)) + u".qm1");
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (size_t i = 0; i < texts.size(); ++i)
                    AddRecord(t, texts[i], int32_t(i));
            });
        const std::vector<int32_t> expected = idsInOrder();
        ASSERT_EQ(expected.size(), texts.size());
        const std::vector<int64_t> expectedAnswers = answers(dups);
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);

        // Bulk-built: the records first, then every index in one go.
        Define(990, dups);
        CreateTable(u"/db/bulk" + IntToStr(int64_t(dups)) + u".qm1");
        std::vector<int64_t> refs;
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                std::vector<std::vector<uint8_t>> records;
                for (size_t i = 0; i < texts.size(); ++i)
                {
                    records.push_back(Record(texts[i], texts[i].empty()));
                    Fields()->fsdSetFieldByIndexAsVariant(records.back().data(), 0, Variant(int32_t(i)));
                    int64_t ref = 0;
                    fRecords->AddRecord(t, ref, records.back().data());
                    refs.push_back(ref);
                }
                Owned<TqmBaseBulkBuilder> builder(fIndices->CreateBulkBuilder(t));
                for (size_t i = 0; i < texts.size(); ++i)
                    ASSERT_EQ(builder->InsertKey(refs[i], records[i].data(), t), 0u);
                ASSERT_EQ(builder->Finalize(t), 0u);
            });
        EXPECT_EQ(Check(), u"");
        EXPECT_EQ(Tree(0)->CheckTree(nullptr), u"");
        EXPECT_EQ(idsInOrder(), expected);
        EXPECT_EQ(answers(dups), expectedAnswers);
        // And the tree takes changes afterwards.
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (size_t i = 0; i < 60; ++i)
                    DeleteRecord(t, refs[i]);
            });
        EXPECT_EQ(Check(), u"");
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
}

TEST_F(BstarRecordsTest, BulkBuildDetails)
{
    // Leaves of at most 20 keys (192-byte keys): 10 keys make one leaf from slot (20 - 16) div 2.
    CreateWith(190, idNone, true);
    ASSERT_EQ(Tree()->MaxLeafNodeKeyCount(), 20u);
    auto build = [&](const std::vector<std::string>& aTexts, TqmBaseTransaction* t)
    {
        Owned<TqmBaseBulkBuilder> builder(Tree()->CreateBulkBuilder(t));
        int64_t ref = 1000;
        for (const std::string& s : aTexts)
        {
            std::vector<uint8_t> r = Record(s);
            EXPECT_EQ(builder->InsertKey(ref++, r.data(), t), 0u);
        }
        return builder->Finalize(t);
    };
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(Text(i, 1));
    InTrans([&](TqmBaseTransaction* t) { ASSERT_EQ(build(ten, t), 0u); });
    std::vector<uint8_t> root = BlockBytes(Root());
    EXPECT_EQ(root[qmbnType], qmibtLeaf);
    EXPECT_EQ(bstar::First(root.data()), 2);
    EXPECT_EQ(bstar::Count(root.data()), 10);
    // Not empty any more: refused.
    InTrans([&](TqmBaseTransaction* t) { ExpectCode(15511, [&] { build(ten, t); }); }, false);

    // Ascending and descending keys make the same tree; a duplicate in a unique index is refused.
    std::vector<std::string> many;
    for (int i = 0; i < 26; ++i)
        for (int j = 0; j < 9; ++j)
            many.push_back(Text(i, j));
    std::vector<std::vector<uint8_t>> leaves[2];
    uint32_t pages[2] = {};
    for (int order = 0; order < 2; ++order)
    {
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                Tree()->DeleteAllKeys(t);
                std::vector<std::string> keys = many;
                if (order) std::reverse(keys.begin(), keys.end());
                ASSERT_EQ(build(keys, t), 0u);
            });
        EXPECT_EQ(Check(), u"");
        pages[order] = Pages();
        Owned<TqmBaseIndexPath> path = Path();
        while (Tree()->NextKey(nullptr, path.get(), nullptr))
            leaves[order].emplace_back(path->Key, path->Key + Tree()->KeyEngine()->KeyLength());
    }
    EXPECT_EQ(leaves[0], leaves[1]);
    EXPECT_EQ(pages[0], pages[1]);
    EXPECT_EQ(leaves[0].size(), many.size());
    many.push_back(Text(3, 3));
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            Tree()->DeleteAllKeys(t);
            std::u16string message = ExpectCode(9729, [&] { build(many, t); });
            EXPECT_TRUE(test::Contains(message, u"Operation: BulkCreate")) << Utf16ToUtf8(message);
            EXPECT_TRUE(test::Contains(message, u"Index: \"ByText\""));
        },
        false);
    // Without a key the index stays empty.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            Tree()->DeleteAllKeys(t);
            ASSERT_EQ(build({}, t), 0u);
        });
    EXPECT_EQ(int32_t(Root()), -1);
    // Slots of 16 bytes fill a 4 MB container with 262144 keys.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            Tree(0)->DeleteAllKeys(t);
            Owned<TqmBaseBulkBuilder> builder(Tree(0)->CreateBulkBuilder(t));
            auto* bstarBuilder = dynamic_cast<TqmStaticKeyBstarTreeIndexBulkBuilder*>(builder.get());
            ASSERT_NE(bstarBuilder, nullptr);
            EXPECT_EQ(bstarBuilder->SlotLength(), 16u);
            EXPECT_EQ(bstarBuilder->KeysPerContainer(), 262144u);
        },
        false);
}

TEST_F(BstarRecordsTest, BulkBuildMergesManyContainers)
{
    // 1008-byte slots: 4161 keys to a container; 10000 keys in shuffled order make three containers.
    CreateWith(990, idAll);
    std::mt19937 random(test::TestSeed(5));
    std::vector<std::pair<std::string, int64_t>> keys;
    for (int i = 0; i < 10000; ++i)
        keys.push_back({Text(int(random() % 20), int(random() % 20)) + std::to_string(i % 97), i + 1});
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            Tree()->DeleteAllKeys(t);
            Owned<TqmBaseBulkBuilder> builder(Tree()->CreateBulkBuilder(t));
            ASSERT_EQ(dynamic_cast<TqmStaticKeyBstarTreeIndexBulkBuilder*>(builder.get())->KeysPerContainer(),
                      4161u);
            for (const auto& [s, ref] : keys)
            {
                std::vector<uint8_t> r = Record(s);
                ASSERT_EQ(builder->InsertKey(ref, r.data(), t), 0u);
            }
            ASSERT_EQ(builder->Finalize(t), 0u);
        });
    EXPECT_EQ(Check(), u"");
    std::sort(keys.begin(), keys.end());
    std::vector<int64_t> expected;
    for (const auto& k : keys)
        expected.push_back(k.second);
    EXPECT_EQ(Iterated(nullptr, {}, {}, true), expected);
}

// Numeric first fields sort by their prefixes, ties by the whole key and the reference number: the
// bulk-built tree holds the keys in the order the key engine compares them, over several containers,
// either direction, nulls first or last, and a duplicate in a unique index is still refused. Keys that
// come in that order already (a table copied in index order) are told ascending by their prefixes,
// ties by the whole keys, and stream from one run of containers into the tree.
TEST_F(BstarRecordsTest, BulkBuildOfNumericKeysKeepsTheKeyEnginesOrder)
{
    struct Case
    {
        bool ascend;
        TqmNullBehaviour nulls;
        TqmIndexDups dups;
        bool inOrder;
    };
    for (const Case& c : std::vector<Case>{{true, nbTop, idAll, false},
                                           {false, nbBottom, idAll, false},
                                           {true, nbTop, idNone, false},
                                           {true, nbTop, idAll, true},
                                           {false, nbBottom, idNone, true}})
    {
        SCOPED_TRACE(int(c.inOrder) * 100 + int(c.ascend) * 10 + int(c.dups));
        NewDictionary();
        Fields()->AddField(u"k", u"", qmtInt32, 0, 0, false);
        Fields()->AddField(u"text", u"", qmtNullString, 990, 0, false);
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            fDict->IndicesDescriptor()->AddIndex(u"ByK", 0, c.dups)->KeyDescriptor());
        TqmKeyFieldDescriptor* first = key->Add(0);
        first->SetAscend(c.ascend);
        first->SetNullBehaviour(c.nulls);
        key->Add(1);
        CreateTable(u"/db/numeric" + IntToStr(int64_t(c.ascend)) + IntToStr(int64_t(c.dups)) +
                    IntToStr(int64_t(c.inOrder)) + u".qm1");
        std::mt19937 random(test::TestSeed(31));
        const std::vector<int32_t> extremes{INT32_MIN, -1, 0, 1, INT32_MAX};
        std::vector<std::vector<uint8_t>> records;
        std::set<std::pair<int64_t, std::string>> unique;
        // Five containers: more runs than one merge takes.
        while (records.size() < 20000)
        {
            std::vector<uint8_t> r(RecordLength());
            Fields()->InitRecord(r.data());
            const bool null = random() % 50 == 0;
            const int32_t k =
                random() % 4 == 0 ? extremes[random() % extremes.size()] : int32_t(random() % 2000) - 1000;
            const std::string text{char('a' + random() % 5), char('a' + random() % 5)};
            if (c.dups == idNone && !unique.insert({null ? INT64_MIN : k, text}).second) continue;
            if (!null) Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(k));
            Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(text));
            records.push_back(std::move(r));
        }
        // The order the key engine gives, equal keys by reference number.
        TqmBaseKeyEngine* engine = Tree()->KeyEngine();
        ASSERT_TRUE(engine->HasSortPrefix());
        std::vector<int64_t> refs(records.size());
        std::iota(refs.begin(), refs.end(), 1);
        std::shuffle(refs.begin(), refs.end(), random);
        std::vector<std::pair<std::vector<uint8_t>, int64_t>> keys;
        for (size_t i = 0; i < records.size(); ++i)
        {
            std::vector<uint8_t> built(engine->KeyLength());
            ASSERT_EQ(engine->BuildKey(records[i].data(), built.data(), 0, true), 0u);
            keys.push_back({built, refs[i]});
        }
        // The records in the key engine's order, equal keys by reference number.
        auto sortedOrder = [&]
        {
            std::vector<size_t> order(keys.size());
            std::iota(order.begin(), order.end(), size_t(0));
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t x, size_t y)
                             {
                                 const int32_t o =
                                     engine->CompareKey(keys[x].first.data(), keys[y].first.data());
                                 return o != 0 ? o < 0 : keys[x].second < keys[y].second;
                             });
            return order;
        };
        auto build = [&](TqmBaseTransaction* t)
        {
            Owned<TqmBaseBulkBuilder> builder(Tree()->CreateBulkBuilder(t));
            ASSERT_LT(dynamic_cast<TqmStaticKeyBstarTreeIndexBulkBuilder*>(builder.get())->KeysPerContainer(),
                      4200u);
            std::vector<size_t> feed(records.size());
            std::iota(feed.begin(), feed.end(), size_t(0));
            if (c.inOrder) feed = sortedOrder();
            for (size_t i : feed)
                ASSERT_EQ(builder->InsertKey(keys[i].second, records[i].data(), t), 0u);
            ASSERT_EQ(builder->Finalize(t), 0u);
        };
        InTrans(build);
        EXPECT_EQ(Check(), u"");
        std::vector<int64_t> expected;
        for (size_t i : sortedOrder())
            expected.push_back(keys[i].second);
        EXPECT_EQ(Iterated(nullptr, {}, {}, true), expected);
        if (c.dups == idNone)
        {
            // In order, the copy comes right after its twin: equal prefixes, the whole keys compared.
            records.push_back(records[1234]);
            keys.push_back({keys[1234].first, 100000});
            InTrans(
                [&](TqmBaseTransaction* t)
                {
                    Tree()->DeleteAllKeys(t);
                    ExpectCode(9729, [&] { build(t); });
                },
                false);
        }
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
}

// Keys led by an integer field are searched by its inline ordinal: every search action, range walks of
// one path (the probes of an IN list) and inserts agree with the key engine's own comparison at the
// integers' extremes, both directions, nulls first and last, duplicates, and where the ordinal ties
// and a second field decides.
TEST_F(BstarRecordsTest, IntegerKeysAreSearchedAsTheKeyEngineOrdersThem)
{
    struct Case
    {
        const char* what;
        TqmFieldType type;
        int32_t bytes;
        bool isSigned;
        bool ascend;
        TqmNullBehaviour nulls;
        TqmIndexDups dups;
        bool required;
        bool withText;
    };
    const std::vector<Case> cases{
        {"Int32 unique", qmtInt32, 4, true, true, nbTop, idNone, false, false},
        {"Int32 descending, nulls last, duplicates", qmtInt32, 4, true, false, nbBottom, idAll, false, false},
        {"Int8 duplicates", qmtInt8, 1, true, true, nbTop, idAll, false, false},
        {"Word16 descending", qmtWord16, 2, false, false, nbTop, idAll, false, false},
        {"Word32 nulls last", qmtWord32, 4, false, true, nbBottom, idNone, false, false},
        {"Int16 with repeated nulls only", qmtInt16, 2, true, true, nbTop, idNull, false, false},
        {"Int64 required, unique", qmtInt64, 8, true, true, nbTop, idNone, true, false},
        {"Int64 descending, duplicates", qmtInt64, 8, true, false, nbTop, idAll, false, false},
        {"Int32 then text: the text decides where the integers tie", qmtInt32, 4, true, true, nbTop, idNone,
         false, true},
    };
    std::mt19937 random(test::TestSeed(2026));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        NewDictionary();
        Fields()->AddField(u"k", u"", c.type, 0, 0, c.required);
        Fields()->AddField(u"text", u"", qmtNullString, 6, 0, c.required);
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            fDict->IndicesDescriptor()
                ->AddIndex(u"ByK", 0, c.dups, u"",
                           c.required ? TqmNoNullCompKeyDescriptor::StaticClass() : nullptr)
                ->KeyDescriptor());
        TqmKeyFieldDescriptor* first = key->Add(0);
        first->SetAscend(c.ascend);
        first->SetNullBehaviour(c.nulls);
        if (c.withText) key->Add(1);
        CreateTable(u"/db/integer" + IntToStr(int64_t(&c - cases.data())) + u".qm1");
        TqmBaseKeyEngine* engine = Tree()->KeyEngine();
        ASSERT_TRUE(engine->Ordinal().Known());
        EXPECT_EQ(engine->Ordinal().Decides, !c.withText);

        // Raw values of the field's width: the extremes and their neighbours, and random ones.
        const int shift = 64 - 8 * c.bytes;
        const uint64_t lowest = c.isSigned ? uint64_t(INT64_MIN) >> shift : 0;
        const uint64_t highest = c.isSigned ? uint64_t(INT64_MAX) >> shift : UINT64_MAX >> shift;
        const std::vector<uint64_t> extremes{
            lowest, lowest + 1, highest - 1, highest, 0, 1, c.isSigned ? (UINT64_MAX >> shift) : 2};
        auto value = [&]
        {
            const uint64_t v = random() % 3 == 0 ? extremes[random() % extremes.size()]
                                                 : (uint64_t(random()) << 32 | random()) >> shift;
            // Few distinct values where duplicates are wanted.
            return c.dups == idAll && random() % 2 ? extremes[random() % extremes.size()] : v;
        };
        auto record = [&](bool aNull, uint64_t aValue, const std::string& aText)
        {
            std::vector<uint8_t> r(RecordLength());
            Fields()->InitRecord(r.data());
            if (!aNull) Fields()->SetRecordField(0, r.data(), &aValue);
            Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(aText));
            return r;
        };
        auto keyOf = [&](const std::vector<uint8_t>& aRecord)
        {
            std::vector<uint8_t> k(engine->KeyLength());
            EXPECT_EQ(engine->BuildKey(aRecord.data(), k.data(), 0, true), 0u);
            return k;
        };
        // The model: keys with their reference numbers in the key engine's order.
        std::vector<std::pair<std::vector<uint8_t>, int64_t>> model;
        auto before = [&](const std::pair<std::vector<uint8_t>, int64_t>& x,
                          const std::pair<std::vector<uint8_t>, int64_t>& y)
        {
            const int32_t o = engine->CompareKey(x.first.data(), y.first.data());
            return o != 0 ? o < 0 : x.second < y.second;
        };
        auto sameKey = [&](const std::vector<uint8_t>& x, const std::vector<uint8_t>& y)
        { return engine->CompareKey(x.data(), y.data()) == 0; };
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int i = 0; i < 1500; ++i)
                {
                    const bool null = !c.required && random() % 20 == 0;
                    std::vector<uint8_t> r =
                        record(null, value(), std::string(1, char('a' + random() % (c.withText ? 3 : 1))));
                    std::vector<uint8_t> k = keyOf(r);
                    const bool taken = std::any_of(model.begin(), model.end(),
                                                   [&](const auto& e) { return sameKey(e.first, k); });
                    if (taken && (c.dups == idNone || (c.dups == idNull && !null))) continue;
                    int64_t ref = 0;
                    fRecords->AddRecord(t, ref, r.data());
                    ASSERT_EQ(fIndices->InsertKeys(t, ref, r.data(), nullptr), 0u);
                    model.push_back({k, ref});
                }
            });
        ASSERT_EQ(Check(), u"");
        std::sort(model.begin(), model.end(), before);
        ASSERT_GT(Pages(), 3u);

        // Probes: every extreme, null, and keys of the tree.
        std::vector<std::vector<uint8_t>> probes;
        for (uint64_t v : extremes)
            for (const char* text : {"a", "b"})
                probes.push_back(keyOf(record(false, v, text)));
        if (!c.required) probes.push_back(keyOf(record(true, 0, "a")));
        for (int i = 0; i < 40; ++i)
            probes.push_back(model[random() % model.size()].first);
        Owned<TqmBaseIndexPath> walker = Path();
        for (std::vector<uint8_t>& probe : probes)
        {
            auto ge = std::find_if(model.begin(), model.end(),
                                   [&](const auto& e)
                                   { return engine->CompareKey(e.first.data(), probe.data()) >= 0; });
            auto gt = std::find_if(model.begin(), model.end(),
                                   [&](const auto& e)
                                   { return engine->CompareKey(e.first.data(), probe.data()) > 0; });
            auto entryAt = [&](auto aIt) -> const std::pair<std::vector<uint8_t>, int64_t>*
            { return aIt == model.end() ? nullptr : &*aIt; };
            auto entryBefore = [&](auto aIt) -> const std::pair<std::vector<uint8_t>, int64_t>*
            { return aIt == model.begin() ? nullptr : &*std::prev(aIt); };
            struct Expect
            {
                TqmSearchKeyAction action;
                const std::pair<std::vector<uint8_t>, int64_t>* entry;
                bool eof;
            };
            const bool equal = ge != gt;
            for (const Expect& e :
                 {Expect{skaEqualFirst, equal ? entryAt(ge) : nullptr, false},
                  Expect{skaEqualLast, equal ? entryBefore(gt) : nullptr, false},
                  Expect{skaGreaterEqual, entryAt(ge), true}, Expect{skaGreater, entryAt(gt), true},
                  Expect{skaSmallerEqual, entryBefore(gt), false},
                  Expect{skaSmaller, entryBefore(ge), false}})
            {
                SCOPED_TRACE(testing::Message() << "action " << int(e.action));
                Owned<TqmBaseIndexPath> path = Path();
                const bool found =
                    Tree()->FindKey(nullptr, probe.data(), 0, 0, 0, path.get(), e.action, nullptr);
                const bool exact = e.action == skaEqualFirst || e.action == skaEqualLast;
                ASSERT_EQ(found, exact ? equal : true);
                if (e.entry)
                {
                    ASSERT_TRUE(path->IsOnKey());
                    ASSERT_EQ(path->RefNr, e.entry->second);
                }
                else if (!exact)
                {
                    ASSERT_TRUE(e.eof ? path->IsEof() : path->IsBof());
                }
            }
            // The range of the probe alone, walked by one path from probe to probe.
            std::vector<int64_t> expected, walked;
            for (auto it = ge; it != gt; ++it)
                expected.push_back(it->second);
            Tree()->Iterate(
                nullptr, walker.get(), nullptr,
                [&](void*, int64_t aRefNr, PqmByteArray)
                {
                    walked.push_back(aRefNr);
                    return kirContinue;
                },
                {}, nullptr, Range(probe, false), Range(probe, false), nullptr, nullptr);
            ASSERT_EQ(walked, expected);
        }
        walker.reset();
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
}

// One path probing equality ranges one after another (the probes of an IN list or a join) answers as a
// new path for each: every stored key (so the first and last of every leaf), the missing keys between
// and beyond them, and null, in ascending, descending and shuffled order; on unique keys, descending
// ones, keys with a second field and keys that repeat.
TEST_F(BstarRecordsTest, ProbeSequencesOfOnePathAnswerAsNewPathsForEveryKeyPosition)
{
    struct Case
    {
        const char* what;
        bool ascend;
        TqmNullBehaviour nulls;
        TqmIndexDups dups;
        bool withText;
    };
    const std::vector<Case> cases{
        {"unique", true, nbTop, idNone, false},
        {"unique descending, nulls last", false, nbBottom, idNull, false},
        {"integer then text", true, nbTop, idNone, true},
        {"repeated keys", true, nbTop, idAll, false},
    };
    std::mt19937 random(test::TestSeed(59));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        NewDictionary();
        Fields()->AddField(u"k", u"", qmtInt32, 0, 0, false);
        Fields()->AddField(u"text", u"", qmtNullString, 6, 0, false);
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            fDict->IndicesDescriptor()->AddIndex(u"ByK", 0, c.dups, u"", nullptr)->KeyDescriptor());
        TqmKeyFieldDescriptor* first = key->Add(0);
        first->SetAscend(c.ascend);
        first->SetNullBehaviour(c.nulls);
        if (c.withText) key->Add(1);
        CreateTable(u"/db/probes" + IntToStr(int64_t(&c - cases.data())) + u".qm1");
        TqmBaseKeyEngine* engine = Tree()->KeyEngine();
        auto keyOf = [&](std::optional<int32_t> aValue)
        {
            std::vector<uint8_t> r(RecordLength());
            Fields()->InitRecord(r.data());
            if (aValue) Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(*aValue));
            Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(std::string("a")));
            std::vector<uint8_t> k(engine->KeyLength());
            EXPECT_EQ(engine->BuildKey(r.data(), k.data(), 0, true), 0u);
            return std::pair{r, k};
        };
        // Stored: the multiples of 3 and a few far outliers, which leave the keys of the edge leaves
        // unevenly spread (twice each where keys repeat), and two nulls where they may repeat.
        const std::vector<int32_t> outliers{-2000000000, -1999999999, -70000, 1000000000, 2000000000};
        std::vector<std::optional<int32_t>> stored;
        for (int32_t v = -4500; v <= 4500; v += 3)
            for (int n = 0; n < (c.dups == idAll ? 2 : 1); ++n)
                stored.push_back(v);
        for (int32_t v : outliers)
            for (int n = 0; n < (c.dups == idAll ? 2 : 1); ++n)
                stored.push_back(v);
        stored.push_back(std::nullopt);
        if (c.dups != idNone) stored.push_back(std::nullopt);
        std::shuffle(stored.begin(), stored.end(), random);
        std::multimap<std::optional<int32_t>, int64_t> refs;
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (const std::optional<int32_t>& v : stored)
                {
                    auto [r, k] = keyOf(v);
                    int64_t ref = 0;
                    fRecords->AddRecord(t, ref, r.data());
                    ASSERT_EQ(fIndices->InsertKeys(t, ref, r.data(), nullptr), 0u);
                    refs.insert({v, ref});
                }
            });
        ASSERT_EQ(Check(), u"");
        ASSERT_GT(Pages(), 8u);

        // Every stored value, each missing one next to it, the ends beyond, and null.
        std::vector<std::optional<int32_t>> probes{std::nullopt, INT32_MIN, INT32_MAX};
        for (int32_t v = -4502; v <= 4502; ++v)
            probes.push_back(v);
        for (int32_t v : outliers)
            for (int32_t d : {-1, 0, 1})
                probes.push_back(v + d);
        std::sort(probes.begin(), probes.end());
        auto expected = [&](const std::optional<int32_t>& aProbe)
        {
            std::vector<int64_t> e;
            for (auto [it, end] = refs.equal_range(aProbe); it != end; ++it)
                e.push_back(it->second);
            std::sort(e.begin(), e.end());
            return e;
        };
        auto walk = [&](TqmBaseIndexPath* aPath, const std::optional<int32_t>& aProbe)
        {
            std::vector<uint8_t> k = keyOf(aProbe).second;
            TqmRangeInfo range = Range(k, false);
            range.riFieldCount = 1;
            std::vector<int64_t> walked;
            Tree()->Iterate(
                nullptr, aPath, nullptr,
                [&](void*, int64_t aRefNr, PqmByteArray)
                {
                    walked.push_back(aRefNr);
                    return kirContinue;
                },
                {}, nullptr, range, range, nullptr, nullptr);
            std::sort(walked.begin(), walked.end());
            return walked;
        };
        std::vector<std::optional<int32_t>> descending(probes.rbegin(), probes.rend());
        std::vector<std::optional<int32_t>> shuffled = probes;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        for (const auto* order : {&probes, &descending, &shuffled})
        {
            Owned<TqmBaseIndexPath> path = Path();
            for (const std::optional<int32_t>& probe : *order)
            {
                SCOPED_TRACE(testing::Message() << "probe " << (probe ? std::to_string(*probe) : "null"));
                ASSERT_EQ(walk(path.get(), probe), expected(probe));
            }
        }
        // A new path for each, by the search alone.
        for (const std::optional<int32_t>& probe : probes)
        {
            std::vector<uint8_t> k = keyOf(probe).second;
            Owned<TqmBaseIndexPath> path = Path();
            const bool found =
                Tree()->FindKey(nullptr, k.data(), 1, 0, 0, path.get(), skaEqualFirst, nullptr);
            const std::vector<int64_t> e = expected(probe);
            ASSERT_EQ(found, !e.empty());
            if (found)
            {
                EXPECT_EQ(std::count(e.begin(), e.end(), path->RefNr), 1);
            }
        }
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
}

// Full-size nodes (some 300 keys) of short numeric keys, which do not compare bytewise: the tree grows
// by random inserts and shrinks by random deletes, some transactions rolled back, every invariant and
// every key as the records say.
TEST_F(BstarRecordsTest, FullSizeNodesOfNumericKeys)
{
    NewDictionary();
    Fields()->AddField(u"k", u"", qmtInt32, 0, 0, false);
    Fields()->AddField(u"d", u"", qmtDouble, 0, 0, false);
    static_cast<TqmCompKeyDescriptor*>(
        fDict->IndicesDescriptor()->AddIndex(u"ByK", 0, idAll)->KeyDescriptor())
        ->Add(0);
    CreateTable();
    ASSERT_GT(Tree()->MaxLeafNodeKeyCount(), 200u);
    std::mt19937 random(test::TestSeed(77));
    std::vector<uint8_t> r(RecordLength());
    Fields()->InitRecord(r.data());
    Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(1.5));
    std::vector<int64_t> refs;
    for (int round = 0; round < 24; ++round)
    {
        const bool commit = round % 5 != 3;
        std::vector<int64_t> working = refs;
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int step = 0; step < 400; ++step)
                {
                    if (round < 16 || working.empty())
                    {
                        // Few distinct values: long runs of equal keys ordered by reference number.
                        Fields()->fsdSetFieldByIndexAsVariant(
                            r.data(), 0, Variant(int32_t(random() % 2 ? random() : random() % 50)));
                        int64_t ref = 0;
                        fRecords->AddRecord(t, ref, r.data());
                        ASSERT_EQ(fIndices->InsertKeys(t, ref, r.data(), nullptr), 0u);
                        working.push_back(ref);
                    }
                    else
                    {
                        const size_t pick = random() % working.size();
                        DeleteRecord(t, working[pick]);
                        working.erase(working.begin() + long(pick));
                    }
                    if (step % 50 == 0)
                    {
                        ASSERT_EQ(Check(t), u"") << round << " " << step;
                    }
                }
                ASSERT_EQ(IndexesMatchRecords(t), u"") << round;
            },
            commit);
        if (commit) refs = working;
        ASSERT_EQ(IndexesMatchRecords(), u"") << round;
    }
}

} // namespace
} // namespace qm
