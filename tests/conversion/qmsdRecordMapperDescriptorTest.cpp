// Record and table mapper descriptions: mappings filed by target name, mapping by name and by
// position, whole table trees by name, and their streams.

#include "MapperCursorSupport.h"

#include "conversion/qmsdRecordMapperDescriptor.h"
#include "conversion/qmsdTableMapperDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"

using namespace qm;
using namespace qm::test;

namespace
{

// Adds no state of its own, so each test starts from what MapperCursorFixture provides.
class qmsdRecordMapperDescriptor : public MapperCursorFixture
{
};

// source → target names of the mappings, in the description's order.
std::vector<std::pair<std::u16string, std::u16string>> Mappings(TqmRecordMapperDescriptor* aDescriptor)
{
    // Collected by index, so comparing the result with a Pairs literal checks the order as well as
    // the names.
    std::vector<std::pair<std::u16string, std::u16string>> result;
    for (int32_t i = 0; i < aDescriptor->FieldMapperCount(); ++i)
        result.emplace_back(aDescriptor->rmdGetMapper(i)->SourceName(),
                            aDescriptor->rmdGetMapper(i)->TargetName());
    return result;
}

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

// The target name is the key: it decides the order, must be unique without regard to case, and is
// what lookups, updates and deletion go by.
TEST_F(qmsdRecordMapperDescriptor, MappingsAreFiledByTargetName)
{
    TqmRecordMapperDescriptor descriptor;
    EXPECT_TRUE(descriptor.ApplyDefaultForUnmapped());
    descriptor.AddMapping(u"b", u"Zeta", dlaFail);
    descriptor.AddMapping(u"a", u"alpha", dlaBestFit);
    // Added in the opposite order. Letter case does not count in sorting; by character code "Zeta"
    // would come before "alpha".
    EXPECT_EQ(Mappings(&descriptor), (Pairs{{u"a", u"alpha"}, {u"b", u"Zeta"}}));
    EXPECT_EQ(descriptor.FieldMapperIndexOf(u"ZETA"), 1);
    EXPECT_EQ(descriptor.FieldMapperIndexOf(u"none"), -1);

    // A second mapping of a target is refused and freed (the leak check would see it otherwise).
    EXPECT_THROW(descriptor.AddMapping(u"c", u"ALPHA", dlaFail), EStringListError);
    EXPECT_EQ(descriptor.FieldMapperCount(), 2);

    // The source name is not part of the key, so changing it leaves the mapping where it is and
    // cannot clash.
    EXPECT_EQ(descriptor.UpdateSourceName(u"zeta", u"B2")->SourceName(), u"B2");
    // Renamed targets move to their new place in the order; a taken name changes nothing.
    descriptor.UpdateTargetName(u"alpha", u"Omega");
    // "Omega" still sorts before "Zeta", so the renamed mapping keeps index 0, together with its
    // source name.
    EXPECT_EQ(Mappings(&descriptor), (Pairs{{u"a", u"Omega"}, {u"B2", u"Zeta"}}));
    EXPECT_THROW(descriptor.UpdateTargetName(u"Omega", u"zeta"), EStringListError);
    EXPECT_EQ(Mappings(&descriptor), (Pairs{{u"a", u"Omega"}, {u"B2", u"Zeta"}}));
    // A new name that differs only in case matches the mapping's own entry, which must not count
    // as a duplicate.
    descriptor.UpdateTargetName(u"omega", u"OMEGA");
    EXPECT_EQ(descriptor.rmdGetMapper(0)->TargetName(), u"OMEGA");

    descriptor.DeleteMapping(u"OMEGA");
    EXPECT_EQ(Mappings(&descriptor), (Pairs{{u"B2", u"Zeta"}}));
    // Deleting and updating treat an unknown target as an error, whereas FieldMapperIndexOf
    // answers -1.
    for (auto call :
         std::initializer_list<std::function<void()>>{[&] { descriptor.DeleteMapping(u"gone"); },
                                                      [&] { descriptor.UpdateSourceName(u"gone", u"x"); },
                                                      [&] { descriptor.UpdateTargetName(u"gone", u"x"); }})
        EXPECT_THROW(call(), EStringListError);
}

TEST_F(qmsdRecordMapperDescriptor, ByNameAndByPosition)
{
    // Names in any letter case pair up, whatever punctuation orders them; the rest gets nothing. The
    // walk compares exactly as the sort did, or a name sorted past its partner would be missed.
    auto oldTable = MakeTable({{u"A", {qmtInt32}},
                               {u"B", {qmtInt32}},
                               {u"C", {qmtInt32}},
                               {u"a_1", {qmtInt32}},
                               {u"A-1", {qmtInt32}},
                               {u"[Z]", {qmtInt32}},
                               {u"~w", {qmtInt32}},
                               {u"M", {qmtInt32}}});
    // "D" and "_Q" have no partner among the old fields, and the old "A" has none here, so seven
    // pairs remain. The names with "_", "-", "[" and "~" are the ones whose place depends on how
    // the sort treats punctuation.
    auto newTable = MakeTable({{u"~W", {qmtInt32}},
                               {u"b", {qmtInt32}},
                               {u"c", {qmtInt32}},
                               {u"D", {qmtInt32}},
                               {u"[z]", {qmtInt32}},
                               {u"a-1", {qmtInt32}},
                               {u"A_1", {qmtInt32}},
                               {u"_Q", {qmtInt32}},
                               {u"m", {qmtInt32}}});
    TqmRecordMapperDescriptor byName;
    byName.MapAllFieldsByName(oldTable->FieldsDescriptor(), newTable->FieldsDescriptor(), dlaNull);
    Pairs mapped = Mappings(&byName);
    // Puts the pairs in plain character order, so the expectation does not depend on where the
    // descriptor's own comparison places punctuation.
    std::sort(mapped.begin(), mapped.end());
    EXPECT_EQ(mapped, (Pairs{{u"A-1", u"a-1"},
                             {u"B", u"b"},
                             {u"C", u"c"},
                             {u"M", u"m"},
                             {u"[Z]", u"[z]"},
                             {u"a_1", u"A_1"},
                             {u"~w", u"~W"}}));
    EXPECT_EQ(byName.rmdGetMapper(0)->DataLossAction(), dlaNull);

    auto shortTable = MakeTable({{u"X", {qmtInt32}}, {u"Y", {qmtInt32}}});
    TqmRecordMapperDescriptor byPosition;
    // Pairing stops at the shorter table: of eight old fields only the first two find a target,
    // and their names play no part.
    byPosition.MapAllFieldsByPosition(oldTable->FieldsDescriptor(), shortTable->FieldsDescriptor(),
                                      dlaBestFit);
    EXPECT_EQ(Mappings(&byPosition), (Pairs{{u"A", u"X"}, {u"B", u"Y"}}));
}

TEST_F(qmsdRecordMapperDescriptor, StreamRoundTrips)
{
    TqmRecordMapperDescriptor written;
    written.AddMapping(u"b", u"Zeta", dlaFail);
    written.AddMapping(u"a", u"alpha", dlaBestFit)->SetApplyDefault(true);
    // An empty source name is a legal mapping and has to survive the stream like the others.
    written.AddMapping(u"", u"Mid", dlaNull);
    // The opposite of what a new descriptor starts with, so reading back false proves that the
    // flag came from the stream.
    written.SetApplyDefaultForUnmapped(false);
    // Pins the layout: class name, version 1, the mappings between list marks, then the flag for
    // unmapped fields. No count is written, so a reader has to go by the end mark. The mappings
    // write themselves here, which means their inner format is not checked by this comparison.
    EXPECT_EQ(Streamed(written), Encode(
                                     [&](TqmWriter& w)
                                     {
                                         w.WriteIdent(u"TqmRecordMapperDescriptor");
                                         w.WriteInteger(1);
                                         w.WriteListBegin();
                                         for (int32_t i = 0; i < written.FieldMapperCount(); ++i)
                                             written.rmdGetMapper(i)->WriteToWriter(w, qmEngineVersion);
                                         w.WriteListEnd();
                                         w.WriteBoolean(false);
                                     }));
    // Read through the base class, so the concrete type has to come from the class name at the
    // head of the stream; the cast below confirms it.
    auto read = ReadBack<TqmBaseRecordMapperDescriptor>(Streamed(written));
    auto* copy = dynamic_cast<TqmRecordMapperDescriptor*>(read.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Mappings(copy), Mappings(&written));
    EXPECT_FALSE(copy->ApplyDefaultForUnmapped());
    for (int32_t i = 0; i < written.FieldMapperCount(); ++i)
    {
        EXPECT_EQ(copy->rmdGetMapper(i)->DataLossAction(), written.rmdGetMapper(i)->DataLossAction());
        EXPECT_EQ(copy->rmdGetMapper(i)->ApplyDefault(), written.rmdGetMapper(i)->ApplyDefault());
    }
    // Equal streams show that the copy agrees in everything that gets saved, including each
    // mapping's loss action and default flag.
    auto duplicate = Own(written.Duplicate());
    EXPECT_EQ(Streamed(*duplicate), Streamed(written));
}

TEST_F(qmsdRecordMapperDescriptor, DamagedStreamsAreRefused)
{
    // Writes one complete field mapping in which only the target varies. Each is valid alone, so
    // the two-mapping stream can be refused only because "T" and "t" are the same target.
    auto mapping = [](TqmWriter& w, const char16_t* aTarget)
    {
        w.WriteIdent(u"TqmFieldMapperDescriptor");
        w.WriteString(u"s");
        w.WriteString(aTarget);
        w.WriteString(u"dlaFail");
        w.WriteInteger(1);
        w.WriteBoolean(false);
    };
    struct Fault
    {
        const char* Name;
        std::function<void(TqmWriter&)> Write;
        // Zero marks a row whose error is expected to be some Exception other than
        // EqmBaseException, and so has no code to compare.
        uint32_t Code;
        std::u16string Text;
    };
    // The first two streams break off right after the bad value, so the reader must refuse there
    // and not read on. The third is complete to its last flag.
    const Fault faults[] = {
        {"version 2",
         [](TqmWriter& w)
         {
             w.WriteIdent(u"TqmRecordMapperDescriptor");
             w.WriteInteger(2);
         },
         15498, u"Incompatible stream"},
        {"unknown class", [](TqmWriter& w) { w.WriteIdent(u"TqmNoRecordMapper"); }, 15499,
         u"RecordMapperDescriptor class is not supported: TqmNoRecordMapper"},
        {"two mappings of one target",
         [&](TqmWriter& w)
         {
             w.WriteIdent(u"TqmRecordMapperDescriptor");
             w.WriteInteger(1);
             w.WriteListBegin();
             mapping(w, u"T");
             mapping(w, u"t");
             w.WriteListEnd();
             w.WriteBoolean(true);
         },
         0, u""},
    };
    for (const Fault& fault : faults)
    {
        SCOPED_TRACE(fault.Name);
        // Without this flag a stream that was read without complaint would pass, since both
        // handlers would be skipped.
        bool raised = false;
        try
        {
            ReadBack<TqmBaseRecordMapperDescriptor>(Encode(fault.Write));
        }
        catch (const EqmBaseException& e)
        {
            raised = true;
            EXPECT_EQ(e.ErrorCode(), fault.Code);
            // The text only has to occur somewhere in the message, so surrounding wording may
            // change.
            EXPECT_NE(e.Message().find(fault.Text), std::u16string::npos) << Utf16ToUtf8(e.Message());
        }
        catch (const Exception&)
        {
            // A row that expects a code fails here, because an exception of this kind carries none
            // to compare.
            raised = true;
            EXPECT_EQ(fault.Code, 0u);
        }
        EXPECT_TRUE(raised);
    }
}

// ---------------------------------------------------------------------------------------------------
// Table trees

void AddNested(TqmDataDictionary* aTable, const std::u16string& aName,
               std::initializer_list<std::u16string> aFields)
{
    // Gives the nested table Int32 fields throughout, since the tests that use it look only at
    // names.
    TqmNestedTableDescriptor* nested = aTable->TablesDescriptor()->AddTable(aName);
    for (const std::u16string& field : aFields)
        nested->FieldsDescriptor()->AddField(field, u"", qmtInt32, 0, 0, false);
}

TEST_F(qmsdRecordMapperDescriptor, TableTreesMapNestedTablesPresentOnBothSides)
{
    auto oldTable = MakeTable({{u"Id", {qmtInt32}}, {u"Gone", {qmtInt32}}});
    auto newTable = MakeTable({{u"ID", {qmtInt32}}, {u"New", {qmtInt32}}});
    // "Kids" pairs with "kids" despite the case. "Dropped" and "Renamed" hold the same field "A"
    // but differ in name, and equal contents must not bring them together.
    AddNested(oldTable.get(), u"Kids", {u"A", u"B"});
    AddNested(oldTable.get(), u"Dropped", {u"A"});
    AddNested(newTable.get(), u"kids", {u"b", u"C"});
    AddNested(newTable.get(), u"Renamed", {u"A"});

    TqmTableMapperDescriptor tree;
    tree.MapAllTablesAndFieldsByName(oldTable.get(), newTable.get(), dlaBestFit);
    auto* root = dynamic_cast<TqmRecordMapperDescriptor*>(tree.RecordMapper());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Mappings(root), (Pairs{{u"Id", u"ID"}}));
    // Asserted, not just expected, because the next line reads index 0.
    ASSERT_EQ(tree.TableCount(), 1);
    auto* kids = tree.TableDescriptor(0);
    // The nested mapper carries the old table's spelling, not "kids" from the new one.
    EXPECT_EQ(kids->Name(), u"Kids");
    EXPECT_EQ(kids->ClassType(), TqmTableMapperDescriptor::StaticClass());
    // Fields are matched inside the pair by the same rule as in the root: "B" finds "b", while "A"
    // and "C" stay unmapped.
    EXPECT_EQ(Mappings(dynamic_cast<TqmRecordMapperDescriptor*>(kids->RecordMapper())),
              (Pairs{{u"B", u"b"}}));

    // The tree through its stream.
    auto read = ReadBack<TqmBaseTableMapperDescriptor>(Streamed(tree));
    ASSERT_EQ(read->ClassType(), TqmTableMapperDescriptor::StaticClass());
    EXPECT_EQ(Streamed(*read), Streamed(tree));
    ASSERT_EQ(read->TableCount(), 1);
    EXPECT_EQ(Mappings(dynamic_cast<TqmRecordMapperDescriptor*>(read->TableDescriptor(0)->RecordMapper())),
              (Pairs{{u"B", u"b"}}));

    // This class's own part carries version 1.
    Bytes damaged = Streamed(tree);
    const Bytes one = Encode([](TqmWriter& w) { w.WriteInteger(1); });
    // Makes sure that the stream really ends with the version before it is patched; if something
    // were ever written after it, the next line would damage another value.
    ASSERT_EQ(Bytes(damaged.end() - ptrdiff_t(one.size()), damaged.end()), one);
    // Turns the final version 1 into 2. The nested record mapper's version lies earlier and stays
    // intact, so the error must come from the table mapper's own check, which raises the same code
    // 15498.
    damaged.back() = 2;
    const RaisedError raised = RaisedBy([&] { ReadBack<TqmBaseTableMapperDescriptor>(damaged); });
    EXPECT_EQ(raised.Code, 15498u);
}

} // namespace
