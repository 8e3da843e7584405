/*
 * Exercises the index list of a data dictionary and the single index descriptors in it: adding,
 * moving and removing, following changes, validity checks, equality and the streamed form. The
 * IndexDescriptorTest fixture gives each test a new dictionary and a borrowed pointer to its index
 * list. Refusals run through Raised, which turns an exception into a code, message and class name,
 * with code 0 when nothing was thrown. Stream tests either save a body and load it into a second
 * object, or write a body by hand to reach states the normal calls refuse. TIndexDependant records
 * the change notices, so their order and numbers can be compared as one list.
 */
#include "dictionary/qmsdIndexDescriptor.h"

#include "DataDictionaryTestSupport.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "platform/Format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm
{
namespace
{

using ddtest::DictionaryTest;
using ddtest::LoadBody;
using ddtest::NewDictionary;
using ddtest::Raised;
using ddtest::SaveBody;

// One recorded IndexChanged call, where -1 as Old stands for an insertion and -1 as New for a
// removal. The defaulted comparison lets a test compare a whole sequence of calls with a single
// EXPECT_EQ.
struct TChange
{
    bool Before;
    int32_t Old;
    int32_t New;
    bool operator==(const TChange&) const = default;
};

// Hears of index changes through its dictionary; refuses the removal of index Protected.
class TIndexDependant : public TqmDictionaryItem
{
    QM_CLASS(TIndexDependant)

  public:
    explicit TIndexDependant(TqmPersistent* aParent) : TqmDictionaryItem(aParent)
    {
        RegisterIndexChangeNotify();
    }
    // The tests hold the dependant in a local pointer, so it unregisters before TearDown frees the
    // dictionary it is registered with.
    ~TIndexDependant() override { UnregisterIndexChangeNotify(); }
    void IndexChanged(bool aBefore, int32_t aOld, int32_t aNew) override
    {
        // Only the notice before a removal can be refused here. The throw comes ahead of
        // push_back, so a refused removal leaves no entry in Changes.
        if (aBefore && aOld == Protected && aNew < 0)
            throw EqmDictionaryItemException(qmChangeRefusedErrorCode, u"index %d in use", {aOld});
        Changes.push_back({aBefore, aOld, aNew});
    }
    std::vector<TChange> Changes;
    // The start value matches no number a notice carries, since those are -1 or a position from 0
    // up; nothing is refused until a test sets it.
    int32_t Protected = -100;
};

QM_CLASS_INFO(TIndexDependant, TqmDictionaryItem)

// The body version that follows the item header of an index body.
int32_t IndexBodyVersion(const std::vector<uint8_t>& aBody, bool* aDupsFlag = nullptr,
                         int32_t* aOrdinal = nullptr)
{
    // The out parameters are written only for the version that carries them: the flag for version
    // 1, the ordinal for version 2. Otherwise the caller's start value survives, which lets a test
    // see that the value was absent.
    int32_t version = 0;
    ddtest::ReadBytes(aBody,
                      [&](TqmReader& r)
                      {
                          // The values have to be read one after another in the order they were
                          // written, because the version can only be reached by passing the whole
                          // item header first.
                          r.ReadInteger();
                          r.ReadListBegin();
                          while (!r.EndOfList())
                              r.ReadString();
                          r.ReadListEnd();
                          r.ReadInteger();
                          r.ReadString();
                          version = r.ReadInteger();
                          r.ReadString();
                          r.ReadString();
                          if (version == 1 && aDupsFlag) *aDupsFlag = r.ReadBoolean();
                          if (version == 2 && aOrdinal) *aOrdinal = r.ReadInteger();
                      });
    return version;
}

// Besides collecting the names, this checks on every call that each index reports its own position
// as its number, so each comparison of names also covers the renumbering.
std::vector<std::u16string> IndexNames(TqmBaseIndicesDescriptor& aIndices)
{
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < aIndices.IndexCount(); ++i)
    {
        EXPECT_EQ(aIndices.IndexDescriptor(i)->Number(), i);
        names.push_back(aIndices.IndexDescriptor(i)->Name());
    }
    return names;
}

class IndexDescriptorTest : public DictionaryTest
{
  protected:
    void SetUp() override
    {
        DictionaryTest::SetUp();
        Dictionary = NewDictionary();
        // Borrowed from the dictionary and valid only as long as it; the pointer dangles once
        // TearDown resets Dictionary.
        Indices = Dictionary->IndicesDescriptor();
    }
    void TearDown() override
    {
        // The dictionary is released first, while whatever the base fixture set up is still in
        // place.
        Dictionary.reset();
        DictionaryTest::TearDown();
    }
    // Indexes "A", "B", "C" after the sequential access index.
    void AddThree()
    {
        // Reference keys need no key fields, so these indexes work in a dictionary to which no
        // field was added.
        for (const char16_t* name : {u"A", u"B", u"C"})
            Indices->AddIndex(name, 0, idNone, u"", TqmRefKeyDescriptor::StaticClass());
    }

    ddtest::TItemPtr<TqmDataDictionary> Dictionary;
    TqmMainIndicesDescriptor* Indices = nullptr;
};

// A change from Old to New acts like taking an item out at Old and putting it in at New, with -1
// for "nowhere". Held 2 with 0 -> 4 drops to 1 and stays there, because 4 lies behind it. Held 2
// with 0 -> 1 drops to 1 and is pushed back to 2 by the insertion at its own place. In the last
// row held and old are both -1, so the result is the new number, as in the first row.
TEST(IndexNumberFollowing, HeldNumbersFollowInsertionsMovesAndRemovals)
{
    struct Case
    {
        int32_t Held, Old, New, Expected;
    } cases[] = {
        {2, 2, 5, 5},  {2, 2, -1, -1}, // the held item itself moves or goes
        {2, 0, -1, 1}, {2, 0, 4, 1},   // an item before it leaves for behind it
        {2, -1, 0, 3}, {2, -1, 2, 3},  // an insertion at or before it
        {2, 4, 1, 3},                  // an item from behind moves in front
        {2, -1, 3, 2}, {2, 3, -1, 2},  // changes behind it
        {2, 0, 1, 2},  {-1, -1, 0, 0}, // a move that stays in front; none held yet, an insertion at 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(qmFollowNumber(c.Held, c.Old, c.New), c.Expected)
            << c.Held << " after " << c.Old << " -> " << c.New;
}

// Other tests build on this start state: one index at position 0, lying in file 0, so added
// indexes are numbered from 1.
TEST_F(IndexDescriptorTest, NewDictionaryHasTheSequentialAccessIndexAsDefault)
{
    ASSERT_EQ(Indices->IndexCount(), 1);
    TqmIndexDescriptor* index = Indices->IndexDescriptor(0);
    EXPECT_EQ(index->Name(), u"Sequential Access Index");
    EXPECT_EQ(index->Desc(), u"Sequential Access Index");
    EXPECT_EQ(index->Dups(), idNone);
    EXPECT_EQ(index->FileNumber(), 0);
    EXPECT_EQ(index->IndexEngine(), u"sy3fPpxucqv");
    EXPECT_EQ(index->KeyDescriptor()->ClassType(), TqmRefKeyDescriptor::StaticClass());
    EXPECT_EQ(Indices->DefaultIndex(), 0);
    EXPECT_EQ(Indices->HeaderSection(), "Indices");
    EXPECT_EQ(index->IndexFile(), Dictionary->FilesDescriptor()->FileDescriptor(0));
}

TEST_F(IndexDescriptorTest, AddIndexRefusesBadNamesDuplicatesAndFiles)
{
    // The call with a bool in place of a duplicates mode gives idAll and a composite key, as the
    // checks on index 1 below show.
    Indices->AddIndex(u"byname", 0, true);
    struct Case
    {
        const char16_t* Name;
        int32_t File;
        uint32_t Code;
        // Null means that only the code and the class are compared for that row.
        const char16_t* Message;
    } cases[] = {
        {u"", 0, 10022, nullptr},
        {u" lead", 0, 10022, nullptr},
        {u"ByName", 0, 10027, u"Duplicated index name: ByName"},
        {u"Other", 1, 9999, u"Invalid file number: 1"},
        {u"Other", -1, 9999, u"Invalid file number: -1"},
    };
    for (const Case& c : cases)
    {
        ddtest::TRaised raised = Raised([&] { Indices->AddIndex(c.Name, c.File, idNone); });
        EXPECT_EQ(raised.Code, c.Code)
            << std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name));
        EXPECT_EQ(raised.ClassName, "EqmBaseIndicesDescriptorException");
        if (c.Message)
        {
            EXPECT_EQ(raised.Message, c.Message);
        }
    }
    // None of the five refused calls may leave a trace, so the list holds just the index it began
    // with and the one added above.
    EXPECT_EQ(IndexNames(*Indices), (std::vector<std::u16string>{u"Sequential Access Index", u"byname"}));
    EXPECT_EQ(Indices->IndexDescriptor(1)->Dups(), idAll);
    EXPECT_EQ(Indices->IndexDescriptor(1)->KeyDescriptor()->ClassType(), TqmCompKeyDescriptor::StaticClass());
    EXPECT_EQ(Indices->GetIndexFromName(u"BYNAME"), 1);
    EXPECT_EQ(Indices->GetDescriptorFromName(u"none"), nullptr);
}

TEST_F(IndexDescriptorTest, DependantsAndTheDefaultIndexFollowEveryChange)
{
    AddThree(); // 0 seq, 1 A, 2 B, 3 C
    Indices->SetDefaultIndex(2);
    ddtest::TItemPtr<TIndexDependant> dependant(qmNew<TIndexDependant>(Dictionary.get()));

    // An insertion gives one notice before it and two after it: first with 4, the place behind the
    // four existing indexes, then with the requested 1. A follower holding 2 applies both in turn:
    // -1 -> 4 lies behind it and leaves 2, then -1 -> 1 pushes it to 3.
    Indices->InsertIndexAt(1, u"X", 0, idNone, u"", TqmRefKeyDescriptor::StaticClass());
    EXPECT_EQ(dependant->Changes, (std::vector<TChange>{{true, -1, 1}, {false, -1, 4}, {false, -1, 1}}));
    EXPECT_EQ(IndexNames(*Indices),
              (std::vector<std::u16string>{u"Sequential Access Index", u"X", u"A", u"B", u"C"}));
    EXPECT_EQ(Indices->DefaultIndex(), 3) << "B moved from 2 to 3";

    dependant->Changes.clear();
    // C goes from the end to the front, so every other index shifts up by one and the default
    // index B goes from 3 to 4.
    Indices->MoveIndex(4, 0);
    EXPECT_EQ(dependant->Changes, (std::vector<TChange>{{true, 4, 0}, {false, 4, 0}}));
    EXPECT_EQ(IndexNames(*Indices),
              (std::vector<std::u16string>{u"C", u"Sequential Access Index", u"X", u"A", u"B"}));
    EXPECT_EQ(Indices->DefaultIndex(), 4);

    dependant->Changes.clear();
    Indices->RemoveIndex(4);
    EXPECT_EQ(dependant->Changes, (std::vector<TChange>{{true, 4, -1}, {false, 4, -1}}));
    EXPECT_EQ(Indices->DefaultIndex(), 0) << "the default index went; the first one takes its place";

    // The default index is removed again, this time from position 0. The next index slides into
    // that place, so the number stays 0 although it now means another index.
    Indices->RemoveIndex(0);
    EXPECT_EQ(Indices->DefaultIndex(), 0);

    dependant->Changes.clear();
    // Three indexes are left. All notices before the change come first, from the highest number
    // down, and only then those after it. A dependant can therefore object while the list is still
    // whole.
    Indices->Clear(true);
    EXPECT_EQ(
        dependant->Changes,
        (std::vector<TChange>{
            {true, 2, -1}, {true, 1, -1}, {true, 0, -1}, {false, 2, -1}, {false, 1, -1}, {false, 0, -1}}));
    EXPECT_EQ(Indices->IndexCount(), 0);
    EXPECT_EQ(Indices->DefaultIndex(), -1);
}

// The notice before the removal is the point where a dependant can stop it. The exception leaves
// RemoveIndex with the list untouched, and no notice after the change follows.
TEST_F(IndexDescriptorTest, RefusedRemovalLeavesTheListAsItWas)
{
    AddThree();
    ddtest::TItemPtr<TIndexDependant> dependant(qmNew<TIndexDependant>(Dictionary.get()));
    dependant->Protected = 2;
    // The name is looked up without regard to case, so "b" finds B at position 2, the protected
    // number.
    EXPECT_EQ(Raised([&] { Indices->RemoveIndex(u"b"); }).Code, qmChangeRefusedErrorCode);
    EXPECT_EQ(IndexNames(*Indices),
              (std::vector<std::u16string>{u"Sequential Access Index", u"A", u"B", u"C"}));
    EXPECT_TRUE(dependant->Changes.empty());
}

// With four indexes the positions run from 0 to 3. Inserting, moving and choosing a default raise
// an error for a bad position, whereas removing what is not there does nothing.
TEST_F(IndexDescriptorTest, PositionsOutsideTheListAreRefusedOrIgnored)
{
    AddThree();
    struct Case
    {
        std::function<void()> Action;
        const char16_t* Message;
    } cases[] = {
        {[&] { Indices->InsertIndexAt(5, u"X", 0, idNone); }, u"Index out of bounds: 5"},
        {[&] { Indices->InsertIndexAt(-1, u"X", 0, idNone); }, u"Index out of bounds: -1"},
        {[&] { Indices->MoveIndex(4, 0); }, u"Index out of bounds: 4"},
        {[&] { Indices->MoveIndex(0, -2); }, u"Index out of bounds: -2"},
        {[&] { Indices->SetDefaultIndex(4); }, u"Invalid default index number: 4"},
    };
    for (const Case& c : cases)
    {
        ddtest::TRaised raised = Raised(c.Action);
        EXPECT_EQ(raised.Code, 9999u);
        EXPECT_EQ(raised.Message, c.Message);
    }
    // Position 1 is fine here, so the empty name is what gets refused, with the same code as in
    // AddIndex.
    EXPECT_EQ(Raised([&] { Indices->InsertIndexAt(1, u"", 0, idNone); }).Code, 10022u);
    EXPECT_EQ(Raised([&] { Indices->SetDefaultIndex(9); }).ClassName, "EqmMainIndicesDescriptorException");
    Indices->RemoveIndex(-1);
    Indices->RemoveIndex(7);
    Indices->RemoveIndex(u"none");
    // Moving an index onto its own position is accepted and changes nothing.
    Indices->MoveIndex(2, 2);
    EXPECT_EQ(IndexNames(*Indices),
              (std::vector<std::u16string>{u"Sequential Access Index", u"A", u"B", u"C"}));
    // A negative default is not refused as 4 was; the default index simply ends up at 0.
    Indices->SetDefaultIndex(-5);
    EXPECT_EQ(Indices->DefaultIndex(), 0);
}

TEST_F(IndexDescriptorTest, CheckValidCountsNamesAndTheDefaultIndex)
{
    EXPECT_EQ(Raised([&] { Indices->CheckValid(false); }).Code, 0u);

    // Counting starts at 1 because the sequential access index is already there, which makes the
    // total exactly qmMaxIndexCount.
    for (int i = 1; i < qmMaxIndexCount; ++i)
        Indices->AddIndex(u"I" + IntToStr(i), 0, idNone, u"", TqmRefKeyDescriptor::StaticClass());
    EXPECT_EQ(Raised([&] { Indices->CheckValid(false); }).Code, 0u) << "256 indexes";
    // AddIndex itself does not look at the count. The limit is applied by CheckValid, so the list
    // can grow past it and fails only when checked.
    Indices->AddIndex(u"One too many", 0, idNone, u"", TqmRefKeyDescriptor::StaticClass());
    ddtest::TRaised tooMany = Raised([&] { Indices->CheckValid(false); });
    EXPECT_EQ(tooMany.Code, 9487u);
    EXPECT_EQ(tooMany.Message, u"Too many indexes on table.");

    // The lower bound is checked in the same way: emptying the list is allowed, but an empty list
    // does not pass.
    Indices->Clear(false);
    ddtest::TRaised none = Raised([&] { Indices->CheckValid(false); });
    EXPECT_EQ(none.Code, 10005u);
    EXPECT_EQ(none.Message, u"IndicesDescriptor requires a minimum of one index");
}

// AddIndex refuses a repeated name, so the only way to get one is through a stream. The test saves
// two different names and overwrites one of them in the bytes.
TEST_F(IndexDescriptorTest, NamesThatRepeatInAStreamFailTheCheck)
{
    AddThree();
    Indices->AddIndex(u"ByName", 0, idNone, u"", TqmRefKeyDescriptor::StaticClass());
    Indices->AddIndex(u"XyName", 0, idNone, u"", TqmRefKeyDescriptor::StaticClass());
    std::vector<uint8_t> body = SaveBody(*Indices, qmEngineVersion);
    // Both words have six letters, so the patched body keeps its length and everything after the
    // name still reads correctly. "byname" differs from "ByName" only in case, which counts as a
    // repeat.
    const std::string from = "XyName", to = "byname";
    auto at = std::search(body.begin(), body.end(), from.begin(), from.end());
    ASSERT_NE(at, body.end());
    std::copy(to.begin(), to.end(), at);

    ddtest::TItemPtr<TqmMainIndicesDescriptor> copy(
        qmNew<TqmMainIndicesDescriptor>(Dictionary.get(), "Indices"));
    // Loading accepts the repeated name; CheckValid reports it, with code 10009 where AddIndex
    // would have used 10027.
    LoadBody(*copy, body);
    ddtest::TRaised raised = Raised([&] { copy->CheckValid(false); });
    EXPECT_EQ(raised.Code, 10009u);
    EXPECT_EQ(raised.Message, u"Duplicated index name: byname");
}

// Version 1 of the body stores the mode as a yes or no, which is enough for idNone and idAll.
// idNull does not fit that, so it is written as version 2 with its ordinal, 1.
TEST_F(IndexDescriptorTest, BodyVersionFollowsTheDuplicatesMode)
{
    struct Case
    {
        TqmIndexDups Dups;
        int32_t Version;
        bool Flag;
        int32_t Ordinal;
    } cases[] = {{idNone, 1, false, -1}, {idAll, 1, true, -1}, {idNull, 2, false, 1}};
    for (const Case& c : cases)
    {
        // The mode's number goes into the name because all three indexes join the same list, where
        // names must differ.
        TqmIndexDescriptor* index = Indices->AddIndex(u"I" + IntToStr(int(c.Dups)), 0, c.Dups, u"d",
                                                      TqmRefKeyDescriptor::StaticClass());
        index->SetIndexEngine(u"Other");
        // These start values are also the expected ones where the body has no such entry: the
        // ordinal stays -1 for version 1 and the flag stays false for version 2.
        bool flag = false;
        int32_t ordinal = -1;
        std::vector<uint8_t> body = SaveBody(*index, qmEngineVersion);
        EXPECT_EQ(IndexBodyVersion(body, &flag, &ordinal), c.Version);
        EXPECT_EQ(flag, c.Flag);
        EXPECT_EQ(ordinal, c.Ordinal);

        ddtest::TItemPtr<TqmIndexDescriptor> copy(
            TqmIndexDescriptor::CreateStandalone(0, index->Name(), 0, TqmRefKeyDescriptor::StaticClass()));
        LoadBody(*copy, body);
        EXPECT_TRUE(copy->IsEqual(index));
        EXPECT_EQ(copy->Dups(), c.Dups);
        EXPECT_EQ(copy->IndexEngine(), u"Other");
    }
}

// What a client can read decides whether a body is written at all. idNull needs client version
// 20400, so 20399 is refused, while an index without it can be written for 20000. Saving raises
// the error instead of leaving out the setting.
TEST_F(IndexDescriptorTest, OlderClientsAreRefusedWhatTheyCannotRead)
{
    TqmIndexDescriptor* nullDups =
        Indices->AddIndex(u"N", 0, idNull, u"", TqmRefKeyDescriptor::StaticClass());
    ddtest::TRaised raised = Raised([&] { SaveBody(*nullDups, 20399); });
    EXPECT_EQ(raised.Code, 12039u);
    EXPECT_EQ(raised.ClassName, "EqmIndexDescriptorException");
    EXPECT_EQ(Raised([&] { SaveBody(*nullDups, 20400); }).Code, 0u);
    EXPECT_EQ(Raised([&] { SaveBody(*Indices, 19999); }).Code, 12039u);
    EXPECT_EQ(IndexBodyVersion(SaveBody(*Indices->IndexDescriptor(0), 20000)), 1);
}

TEST_F(IndexDescriptorTest, BadBodiesAreRefused)
{
    TqmIndexDescriptor* index = Indices->IndexDescriptor(0);
    // Item header, then the index part with the given version and duplicates value.
    auto body = [](int32_t aVersion, int32_t aDups)
    {
        // The duplicates value is written as an integer, which is the layout of version 2; a
        // version 1 body would need a Boolean in that place.
        return ddtest::WriteBytes(
            [&](TqmWriter& w)
            {
                w.WriteInteger(3);
                w.WriteListBegin();
                w.WriteListEnd();
                w.WriteInteger(77);
                w.WriteString(u"");
                w.WriteInteger(aVersion);
                w.WriteString(u"e");
                w.WriteString(u"d");
                w.WriteInteger(aDups);
            });
    };
    EXPECT_EQ(Raised([&] { LoadBody(*index, body(3, 0)); }).Code, 15498u);
    EXPECT_EQ(Raised([&] { LoadBody(*index, body(2, 3)); }).Code, 15498u) << "no such duplicates mode";

    // A hand-written list body that names a key class where the class of an index is expected. The
    // class exists, but it is not a kind of index, so loading has to refuse it by name.
    std::vector<uint8_t> indices = ddtest::WriteBytes(
        [](TqmWriter& w)
        {
            w.WriteInteger(3);
            w.WriteListBegin();
            w.WriteListEnd();
            w.WriteInteger(0);
            w.WriteString(u"");
            w.WriteInteger(1);
            w.WriteString(u"sy3fPpxucqv");
            w.WriteInteger(1);
            w.WriteString(u"TqmRefKeyDescriptor");
        });
    ddtest::TItemPtr<TqmMainIndicesDescriptor> other(qmNew<TqmMainIndicesDescriptor>(nullptr, "Indices"));
    ddtest::TRaised raised = Raised([&] { LoadBody(*other, indices); });
    EXPECT_EQ(raised.Code, 15499u);
    EXPECT_EQ(raised.Message, u"IndexDescriptor class is not supported: TqmRefKeyDescriptor");
}

// An index holds its file by number, and that number has to keep meaning the same file while files
// are inserted and removed. File 0 exists from the start, so ix1 is file 1 and ix2 is file 2.
TEST_F(IndexDescriptorTest, IndexesFollowTheFilesAndKeepTheirOwn)
{
    TqmFilesDescriptor* files = Dictionary->FilesDescriptor();
    files->AddFile(u"ix1", qmbs4k, u"");
    files->AddFile(u"ix2", qmbs4k, u"");
    TqmIndexDescriptor* index =
        Indices->AddIndex(u"OnFile1", 1, idNone, u"", TqmRefKeyDescriptor::StaticClass());
    EXPECT_EQ(index->IndexFile(), files->FileDescriptor(1));

    // The new file takes position 1 and pushes ix1 to 2; the index goes with it.
    files->InsertFileAt(1, u"new", qmbs4k, u"");
    EXPECT_EQ(index->FileNumber(), 2);

    // File 2 is now ix1, which the index still uses, so the removal is refused and all four files
    // remain.
    ddtest::TRaised raised = Raised([&] { files->RemoveFile(2); });
    EXPECT_EQ(raised.Code, 15502u);
    EXPECT_EQ(raised.Message, u"Cannot remove file 2 because it is still referenced by an index");
    EXPECT_EQ(files->FileCount(), 4);

    // File 1 is the unused "new" file. It may go, and ix1 and the index drop back to 1.
    files->RemoveFile(1);
    EXPECT_EQ(index->FileNumber(), 1);
    EXPECT_TRUE(index->IsValidForTable(Dictionary.get()));
    // The setter accepts a number without a file behind it. The mistake shows afterwards:
    // IndexFile gives null, IsValidForTable says no and CheckValid raises the error.
    index->SetFileNumber(7);
    EXPECT_FALSE(index->IsValidForTable(Dictionary.get()));
    EXPECT_EQ(index->IndexFile(), nullptr);
    ddtest::TRaised check = Raised([&] { index->CheckValid(false); });
    EXPECT_EQ(check.Code, 9999u);
    EXPECT_EQ(check.Message, u"Invalid file number: 7");
}

TEST_F(IndexDescriptorTest, CopiedIndexTakesANewIdentifierAndLeavesTheSourceAlone)
{
    auto other = NewDictionary();
    // The source's identifiers lie elsewhere than those the copy is given.
    other->IndicesDescriptor()->AddIndex(u"Before", 0, idNone, u"", TqmRefKeyDescriptor::StaticClass());
    TqmIndexDescriptor* source = other->IndicesDescriptor()->AddIndex(
        u"Copied", 0, idNull, u"the description", TqmRefKeyDescriptor::StaticClass());
    source->SetIndexEngine(u"Engine2");
    source->CustomStrings().Add(u"a=b");
    const int32_t sourceId = source->ID();
    const int32_t sourceKeyId = source->KeyDescriptor()->ID();

    // Taken before the copy is added, because adding uses up identifiers: the index gets the next
    // one and its key the one after that.
    const int32_t next = Dictionary->CurrentID() + 1;
    TqmIndexDescriptor* copy = Indices->AddIndex(source);
    EXPECT_EQ(copy->ID(), next);
    EXPECT_EQ(source->ID(), sourceId);
    EXPECT_EQ(source->KeyDescriptor()->ID(), sourceKeyId);
    EXPECT_EQ(copy->KeyDescriptor()->ID(), next + 1);
    // Equality holds although the two have different identifiers, so identifiers are no part of
    // the comparison.
    EXPECT_TRUE(copy->IsEqual(source));
    EXPECT_EQ(copy->Number(), 1);
    EXPECT_EQ(copy->CustomStrings().Strings(0), u"a=b");

    // The source carries the same name as its copy, so a second copy into the same list is refused
    // as a duplicate.
    ddtest::TRaised again = Raised([&] { Indices->AddIndex(source); });
    EXPECT_EQ(again.Code, 10027u);
    EXPECT_EQ(Indices->IndexCount(), 2);
}

// A standalone index belongs to no dictionary, so it has no identifier to draw and keeps 0. Its
// stream must therefore carry the classes, number and file number that a list would otherwise
// supply.
TEST_F(IndexDescriptorTest, StandaloneIndexRoundTripsWithItsClasses)
{
    ddtest::TItemPtr<TqmIndexDescriptor> index(
        TqmIndexDescriptor::CreateStandalone(5, u"Temp", 2, TqmRefKeyDescriptor::StaticClass()));
    index->SetDesc(u"temporary");
    EXPECT_EQ(index->ID(), 0);
    EXPECT_EQ(index->Number(), 5);
    std::vector<uint8_t> bytes =
        ddtest::WriteBytes([&](TqmWriter& w) { index->SaveStandalone(w, qmEngineVersion); });

    // The reader callback can only hand the object out through a plain pointer; the owning pointer
    // below takes it over at once and frees it at the end of the test.
    TqmIndexDescriptor* read = nullptr;
    ddtest::ReadBytes(bytes, [&](TqmReader& r) { read = TqmIndexDescriptor::CreateStandaloneFromReader(r); });
    ddtest::TItemPtr<TqmIndexDescriptor> owned(read);
    EXPECT_EQ(read->Number(), 5);
    EXPECT_EQ(read->FileNumber(), 2);
    EXPECT_TRUE(read->IsEqual(index.get()));

    // The stream ends after the index class and the key class, so the unknown key class has to be
    // noticed before anything more is read.
    std::vector<uint8_t> unknown = ddtest::WriteBytes(
        [](TqmWriter& w)
        {
            w.WriteString(u"TqmIndexDescriptor");
            w.WriteString(u"TqmNoSuchKey");
        });
    ddtest::TRaised raised = Raised(
        [&] {
            ddtest::ReadBytes(unknown,
                              [](TqmReader& r) { TqmIndexDescriptor::CreateStandaloneFromReader(r); });
        });
    EXPECT_EQ(raised.Code, 15499u);
    EXPECT_EQ(raised.Message, u"KeyDescriptor class is not supported: TqmNoSuchKey");
    EXPECT_EQ(raised.ClassName, "EqmIndexDescriptorException");
}

// Two new dictionaries compare equal, so each row changes one property of index 0 in a dictionary
// of its own and shows whether that property counts. Engine names are compared without regard to
// case.
TEST_F(IndexDescriptorTest, EqualityComparesWhatAnIndexIs)
{
    auto other = NewDictionary();
    EXPECT_TRUE(Indices->IsEqual(other->IndicesDescriptor()));
    struct Case
    {
        const char* What;
        std::function<void(TqmIndexDescriptor*)> Change;
        bool Equal;
    } cases[] = {
        {"engine in other case", [](TqmIndexDescriptor* i) { i->SetIndexEngine(u"SY3FPPXUCQV"); }, true},
        {"description", [](TqmIndexDescriptor* i) { i->SetDesc(u"x"); }, false},
        {"duplicates", [](TqmIndexDescriptor* i) { i->SetDups(idAll); }, false},
        {"file", [](TqmIndexDescriptor* i) { i->SetFileNumber(1); }, false},
    };
    for (const Case& c : cases)
    {
        auto changed = NewDictionary();
        c.Change(changed->IndicesDescriptor()->IndexDescriptor(0));
        EXPECT_EQ(Indices->IsEqual(changed->IndicesDescriptor()), c.Equal) << c.What;
    }
    // The list has an engine of its own besides those of its indexes, and a difference there alone
    // makes the lists unequal.
    other->IndicesDescriptor()->SetIndicesEngine(u"Else");
    EXPECT_FALSE(Indices->IsEqual(other->IndicesDescriptor()));
}

} // namespace
} // namespace qm
