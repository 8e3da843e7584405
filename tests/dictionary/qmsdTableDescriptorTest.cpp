/*
 * These tests build a small tree of table descriptors inside a data dictionary and check how
 * tables are found, named, validated, copied and streamed. The fixture makes a new dictionary for
 * a test, and the nested tables live inside it, so tests hold plain pointers to them. Failures are
 * captured by Raised, which reports code 0 when nothing was thrown, and are compared by code,
 * exception class and message. Tests of stored data save an item to bytes, sometimes alter a name
 * in them at equal length, and load the result into another dictionary.
 */
#include "dictionary/qmsdTableDescriptor.h"

#include "DataDictionaryTestSupport.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "platform/StringList.h"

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

// Root "qzsc" with nested "qzrecord" (holding "deep") and "gcount".
class TableDescriptorTest : public DictionaryTest
{
  protected:
    void SetUp() override
    {
        // The base set-up comes before any dictionary is made, and TearDown mirrors this by
        // dropping the dictionary before the base tear-down.
        DictionaryTest::SetUp();
        Dictionary = NewDictionary();
        // The name is read in before the nested tables are added, so the three pointers kept below
        // refer to items created after the read.
        ReadDictWithName(u"qzsc");
        Record = Dictionary->TablesDescriptor()->AddTable(u"qzrecord");
        Count = Dictionary->TablesDescriptor()->AddTable(u"gcount");
        Deep = Record->TablesDescriptor()->AddTable(u"deep");
    }
    void TearDown() override
    {
        // This ends the life of the whole tree; Record, Count and Deep must not be used after it.
        Dictionary.reset();
        DictionaryTest::TearDown();
    }
    // Gives the dictionary a base name: a dictionary takes its name from the stream it is read from.
    void ReadDictWithName(const std::u16string& aName)
    {
        // This becomes field 0 of the root table, which the constraint test later fetches by that
        // index.
        Dictionary->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        // The dictionary is streamed and read straight back into itself under aName, because the
        // name comes with the read and not from a setter.
        ddtest::ReadDict(*Dictionary, ddtest::DictStream(*Dictionary, qmEngineVersion), aName);
    }

    ddtest::TItemPtr<TqmDataDictionary> Dictionary;
    // These three pointers do not own their tables. Removing a table from its container ends the
    // pointer to it and to the tables nested in it, so a test that removes one must stop using
    // them.
    TqmNestedTableDescriptor* Record = nullptr;
    TqmNestedTableDescriptor* Count = nullptr;
    TqmNestedTableDescriptor* Deep = nullptr;
};

TEST_F(TableDescriptorTest, PathsReachTablesAtAnyDepthAndTheEnclosingOnes)
{
    // A path is a list of steps split by colons, walked from From. An empty path or a single dot
    // stays put, two dots go up one table, a trailing colon is ignored, and names match regardless
    // of case. From Deep, "..:..:gcount" goes to Record, then to the root, then down to Count.
    struct Case
    {
        TqmBaseTableDescriptor* From;
        const char16_t* Path;
        TqmBaseTableDescriptor* Expected;
    } cases[] = {
        {Dictionary.get(), u"", Dictionary.get()},
        {Dictionary.get(), u".", Dictionary.get()},
        {Dictionary.get(), u".:", Dictionary.get()},
        {Dictionary.get(), u"qzrecord", Record},
        {Dictionary.get(), u"QZRECORD:deep", Deep},
        {Dictionary.get(), u"qzrecord:", Record},
        {Record, u"..:gcount", Count},
        {Deep, u"..:..:gcount", Count},
        {Deep, u"..", Record},
        {Record, u".:deep", Deep},
    };
    // The path is narrowed one unit at a time for the failure text, which works because these
    // paths are plain ASCII.
    for (const Case& c : cases)
        EXPECT_EQ(c.From->GetChild(c.Path), c.Expected)
            << std::string(c.Path, c.Path + std::char_traits<char16_t>::length(c.Path));

    // The root has nothing above it, so the step up fails in the table itself. A missing child has
    // the same code but fails in the container of tables, hence the different exception class
    // below.
    ddtest::TRaised above = Raised([&] { Dictionary->GetChild(u".."); });
    EXPECT_EQ(above.Code, 10024u);
    EXPECT_EQ(above.ClassName, "EqmBaseTableDescriptorException");
    EXPECT_EQ(above.Message, u"Table does not exist.");
    ddtest::TRaised missing = Raised([&] { Dictionary->GetChild(u"qzrecord:none"); });
    EXPECT_EQ(missing.Code, 10024u);
    EXPECT_EQ(missing.ClassName, "EqmTablesDescriptorException");
    // A trailing colon is accepted, but an empty step between two names is an error.
    EXPECT_EQ(Raised([&] { Dictionary->GetChild(u"qzrecord::deep"); }).Code, 10024u);
}

TEST_F(TableDescriptorTest, FullNamesJoinTheNamesFromTheRoot)
{
    EXPECT_EQ(Dictionary->btdFullName(), u"qzsc");
    EXPECT_EQ(Record->btdFullName(), u"qzsc:qzrecord");
    EXPECT_EQ(Deep->btdFullName(), u"qzsc:qzrecord:deep");
    // A table created without a container has no enclosing table, and its full name is the bare
    // name with no colon in front.
    ddtest::TItemPtr<TqmNestedTableDescriptor> alone(qmNew<TqmNestedTableDescriptor>(nullptr, u"alone"));
    EXPECT_EQ(alone->btdFullName(), u"alone");
    EXPECT_EQ(alone->EnclosingTable(), nullptr);
}

TEST_F(TableDescriptorTest, NestedTablesAreNamedUniquelyAndRenamed)
{
    TqmTablesDescriptor* tables = Dictionary->TablesDescriptor();
    // Names that are empty, contain the path separator or start with a space are refused with
    // 10039. Duplicates are found regardless of case, and the message repeats the requested
    // spelling. Changing only the case of a table's own name, gcount to GCount, also counts as a
    // duplicate.
    struct Case
    {
        std::function<void()> Action;
        uint32_t Code;
        // Null means that the message is not compared, just the code and the class.
        const char16_t* Message;
    } cases[] = {
        {[&] { tables->AddTable(u""); }, 10039, nullptr},
        {[&] { tables->AddTable(u"a:b"); }, 10039, nullptr},
        {[&] { tables->AddTable(u"GCOUNT"); }, 10009, u"Duplicated table name: GCOUNT"},
        {[&] { tables->RenameTable(u"gcount", u"QZRECORD"); }, 10009, u"Duplicated table name: QZRECORD"},
        {[&] { tables->RenameTable(u"gcount", u"GCount"); }, 10009, u"Duplicated table name: GCount"},
        {[&] { tables->RenameTable(u"none", u"other"); }, 10024, u"Table does not exist."},
        {[&] { tables->RenameTable(u"gcount", u" x"); }, 10039, nullptr},
        {[&] { tables->GetTableDescriptorFromName(u"none"); }, 10024, nullptr},
    };
    for (const Case& c : cases)
    {
        ddtest::TRaised raised = Raised(c.Action);
        EXPECT_EQ(raised.Code, c.Code);
        EXPECT_EQ(raised.ClassName, "EqmTablesDescriptorException");
        if (c.Message)
        {
            EXPECT_EQ(raised.Message, c.Message);
        }
    }
    // With no container involved, the table's constructor rejects the empty name itself, so the
    // exception class is that of the nested table.
    EXPECT_EQ(
        Raised([]
               { ddtest::TItemPtr<TqmNestedTableDescriptor>(qmNew<TqmNestedTableDescriptor>(nullptr, u"")); })
            .ClassName,
        "EqmNestedTableDescriptorException");

    // Renaming to exactly the same spelling is accepted, unlike the change of case above. The next
    // rename keeps the same object, so Count stays valid and shows the new name.
    tables->RenameTable(u"gcount", u"gcount");
    tables->RenameTable(u"gcount", u"sessions");
    EXPECT_EQ(Count->Name(), u"sessions");
    TStringList names;
    // The list carries the descriptor of a table as the object beside its name.
    tables->GetTables(names);
    EXPECT_EQ(names.CommaText(), u"qzrecord,sessions");
    EXPECT_EQ(names.Objects(1), Count);

    // Removal ignores an index out of range and an unknown name, where renaming or looking up an
    // unknown name raises. Removing qzrecord also ends Record and Deep, and the remaining table
    // moves to index 0.
    tables->RemoveTable(5);
    tables->RemoveTable(u"none");
    tables->RemoveTable(u"QZRECORD");
    EXPECT_EQ(tables->TableCount(), 1);
    EXPECT_EQ(tables->TableDescriptor(0), Count);
}

TEST_F(TableDescriptorTest, CustomDescriptorsAreNamedUniquelyAndKeepTheirOrder)
{
    TqmCustomDescsDescriptor* customs = Dictionary->CustomDescsDescriptor();
    for (const char16_t* name : {u"RefInt", u"Fulltext", u"Audit"})
        customs->AddCustom(name);
    ddtest::TRaised duplicate = Raised([&] { customs->AddCustom(u"AUDIT"); });
    EXPECT_EQ(duplicate.Code, 10009u);
    EXPECT_EQ(duplicate.Message, u"Duplicated custom descriptor name: AUDIT");
    EXPECT_EQ(duplicate.ClassName, "EqmCustomDescsDescriptorException");
    // A slash is invalid in a custom descriptor name and has its own code, 10068, not the 10039
    // used for table names.
    ddtest::TRaised invalid = Raised([&] { customs->AddCustom(u"a/b"); });
    EXPECT_EQ(invalid.Code, 10068u);
    EXPECT_EQ(invalid.ClassName, "EqmCustomDescsDescriptorException");

    // Index 5 is out of range and ignored. Index 1 is Fulltext, so RefInt and Audit remain in
    // their order of adding; once RefInt goes too, Audit moves from 1 to 0.
    customs->RemoveCustom(5);
    customs->RemoveCustom(1);
    ASSERT_EQ(customs->CustomCount(), 2);
    EXPECT_EQ(customs->CustomDescriptor(0)->Name(), u"RefInt");
    EXPECT_EQ(customs->CustomDescriptor(1)->Name(), u"Audit");
    customs->RemoveCustom(u"refint");
    // This lookup gives a position, not a descriptor as the lookup for tables does.
    EXPECT_EQ(customs->GetCustomDescriptorFromName(u"audit"), 0);
}

TEST_F(TableDescriptorTest, NamesRepeatedInAStreamFailTheCheck)
{
    // AddCustom and AddTable refuse duplicates, so a repeated name has to be brought in through
    // stored bytes. The names are chosen to differ in their first letter alone: changing Xame1 to
    // same1 makes it equal to Same1 apart from case.
    auto source = NewDictionary();
    source->CustomDescsDescriptor()->AddCustom(u"Same1");
    source->CustomDescsDescriptor()->AddCustom(u"Xame1");
    for (const char16_t* name : {u"Same2", u"Xame2"})
    {
        TqmNestedTableDescriptor* table = source->TablesDescriptor()->AddTable(name);
        // A table needs a field and a record descriptor to pass the check, so both are given here
        // and the repeated name is left as the sole cause of failure.
        table->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
        table->AddRecordDescriptor();
    }
    struct Case
    {
        TqmDictionaryItem* Source;
        const char* From;
        const char16_t* Message;
    } cases[] = {
        {source->CustomDescsDescriptor(), "Xame1", u"Duplicated custom descriptor name: same1"},
        {source->TablesDescriptor(), "Xame2", u"Duplicated table descriptor name: same2"},
    };
    auto other = NewDictionary();
    // The targets stand in the same order as the cases, since one index selects from both arrays.
    TqmDictionaryItem* targets[] = {other->CustomDescsDescriptor(), other->TablesDescriptor()};
    for (size_t i = 0; i < 2; ++i)
    {
        // The unaltered source must pass first; code 0 means that nothing was raised.
        EXPECT_EQ(Raised([&] { cases[i].Source->CheckValid(false); }).Code, 0u);
        std::vector<uint8_t> body = SaveBody(*cases[i].Source, qmEngineVersion);
        const std::string from = cases[i].From;
        std::string to = from;
        to[0] = 's';
        // The replacement has the same length as the name found, so no other byte of the body
        // moves.
        std::copy(to.begin(), to.end(), std::search(body.begin(), body.end(), from.begin(), from.end()));
        // Loading is not expected to raise: the repeated name is let in here and reported by
        // CheckValid afterwards.
        LoadBody(*targets[i], body);
        ddtest::TRaised raised = Raised([&] { targets[i]->CheckValid(false); });
        EXPECT_EQ(raised.Code, 10009u);
        EXPECT_EQ(raised.Message, cases[i].Message);
    }
}

TEST_F(TableDescriptorTest, ConstraintNamesAreKeptByTheNearestTable)
{
    TqmFieldDescriptor* rootField = Dictionary->FieldsDescriptor()->FieldDescriptor(0);
    TqmFieldDescriptor* nestedField = Record->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
    // The root and the nested table each keep their own set of constraint names, so both can hold
    // PK.
    rootField->SetConstraintName(u"PK");
    nestedField->SetConstraintName(u"PK");
    EXPECT_EQ(Dictionary->GetConstraintByName(u"pk"), rootField);
    EXPECT_EQ(Record->GetConstraintByName(u"PK"), nestedField);

    // Fields and indexes of one table share a single set of names, so the index cannot take the
    // name held by the field. The refused call leaves the index without a name.
    TqmIndexDescriptor* index = Dictionary->IndicesDescriptor()->IndexDescriptor(0);
    ddtest::TRaised raised = Raised([&] { index->SetConstraintName(u"pk"); });
    EXPECT_EQ(raised.Code, 10009u);
    EXPECT_EQ(raised.Message, u"Constraint name already in use: \"pk\"");
    EXPECT_EQ(raised.ClassName, "EqmBaseTableDescriptorException");
    EXPECT_TRUE(index->ConstraintName().empty());

    index->SetConstraintName(u"IX");
    TStringList names;
    Dictionary->GetConstraints(names);
    // IX comes first although PK was registered earlier, so the list does not follow the order of
    // registration.
    EXPECT_EQ(names.CommaText(), u"IX,PK");
    EXPECT_EQ(names.Objects(0), index);

    // A descriptor from elsewhere that bears a name this table has is not valid here.
    auto other = NewDictionary();
    TqmIndexDescriptor* foreign = other->IndicesDescriptor()->IndexDescriptor(0);
    foreign->SetConstraintName(u"ix");
    EXPECT_FALSE(Dictionary->IsIndexDescValid(foreign));
    // The table's own index bears the same name and passes, because it is the item registered
    // under it. What fails is a different item with that name, so the foreign index becomes valid
    // once it is called Other.
    EXPECT_TRUE(Dictionary->IsIndexDescValid(index));
    foreign->SetConstraintName(u"Other");
    EXPECT_TRUE(Dictionary->IsIndexDescValid(foreign));
    TqmFieldDescriptor* foreignField = other->FieldsDescriptor()->AddField(u"f", u"", qmtInt32, 0, 0, false);
    foreignField->SetConstraintName(u"PK");
    EXPECT_FALSE(Dictionary->IsFieldDescValid(foreignField));

    // Setting an empty name gives up the registration.
    index->SetConstraintName(u"");
    rootField->SetConstraintName(u"");
    EXPECT_EQ(Dictionary->GetConstraintByName(u"PK"), nullptr);
    // The list still holds two names from the earlier call; a count of zero shows that
    // GetConstraints empties it before filling.
    Dictionary->GetConstraints(names);
    EXPECT_EQ(names.Count(), 0);
}

TEST_F(TableDescriptorTest, RegisteringANameTwiceIsRefusedWhicheverItemAsks)
{
    // Registration takes any dictionary item, so two unrelated parts of the root serve as owners
    // here.
    TqmDictionaryItem* first = Dictionary->FieldsDescriptor();
    TqmDictionaryItem* second = Dictionary->RecordDescriptor();
    Dictionary->RegisterConstraintName(first, u"PK");
    EXPECT_EQ(Raised([&] { Dictionary->RegisterConstraintName(second, u"PK"); }).Code, 10009u);
    // Even the item that already holds the name may not register it again, in whatever case.
    EXPECT_EQ(Raised([&] { Dictionary->RegisterConstraintName(first, u"pk"); }).Code, 10009u);
    // Unregistering goes by name and not by owner: the second item removes what the first
    // registered. The later call for the first item then finds nothing and passes quietly.
    Dictionary->UnregisterConstraintName(second, u"pk");
    EXPECT_EQ(Dictionary->GetConstraintByName(u"PK"), nullptr);
    Dictionary->UnregisterConstraintName(first, u"PK");
}

TEST_F(TableDescriptorTest, BookmarksAreTheKeyLengthPlus24)
{
    // Index 0 of the root has a key of 8 bytes, so the bookmark takes 8 + 24 = 32.
    EXPECT_EQ(Dictionary->tdGetBookmarkSize(0), 32u);
    EXPECT_EQ(Dictionary->tdGetKeyLen(0), 8u);
    ddtest::TRaised raised = Raised([&] { Dictionary->tdGetBookmarkSize(1); });
    EXPECT_EQ(raised.Code, 9999u);
    EXPECT_EQ(raised.Message, u"Index out of bounds: 1");
    // Without indexes there is no key to add, so the size is 24 for index 0 and 7 alike, with no
    // range error. The key length has no such fallback and raises for an index that does not
    // exist.
    EXPECT_EQ(Record->tdGetBookmarkSize(0), 24u);
    EXPECT_EQ(Record->tdGetBookmarkSize(7), 24u);
    EXPECT_EQ(Raised([&] { Record->tdGetKeyLen(0); }).Message, u"Index out of bounds: 0");
    EXPECT_EQ(Raised([&] { Dictionary->tdGetKeyLen(-1); }).Code, 9999u);
}

TEST_F(TableDescriptorTest, RelatedDescriptorsAreTheTablesOwnEvenWhenAbsent)
{
    TqmFieldDescriptor* field = Record->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
    EXPECT_EQ(field->GetRelatedDescriptorOfType(TqmBaseBlobDescriptor::StaticClass()), nullptr);
    EXPECT_EQ(field->GetRelatedDescriptorOfType(TqmMainIndicesDescriptor::StaticClass()), nullptr)
        << "the nested table has no indexes; the root's are not its";
    // The search starts from the table that holds the field, so it gives Record's own container
    // and not the root's.
    EXPECT_EQ(field->GetRelatedDescriptorOfType(TqmTablesDescriptor::StaticClass()),
              Record->TablesDescriptor());
    Record->AddRecordDescriptor();
    EXPECT_EQ(field->GetRelatedDescriptorOfType(TqmHeapRecordDescriptor::StaticClass()),
              Record->RecordDescriptor());
    // The first call creates the descriptor and a repeated one returns the same object, so callers
    // can ask for it without replacing indexes already there.
    TqmMainIndicesDescriptor* ensured = Record->EnsureIndicesDescriptor();
    EXPECT_EQ(ensured, Record->IndicesDescriptor());
    EXPECT_EQ(Record->EnsureIndicesDescriptor(), ensured);
    // An unknown name gives -1 instead of an exception, and a field is found regardless of case.
    EXPECT_EQ(Record->GetIndexFromName(u"x"), -1);
    EXPECT_EQ(Record->GetFieldFromName(u"N"), 0);
}

TEST_F(TableDescriptorTest, CheckRequiresFieldsAndARecordDescriptorInEveryTable)
{
    // Deep is left without fields on purpose. At first the missing record descriptors are
    // reported; once those are added, the empty table two levels down is what remains.
    Record->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
    Count->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
    ddtest::TRaised noRecord = Raised([&] { Dictionary->CheckValid(false); });
    EXPECT_EQ(noRecord.Code, 10004u);
    EXPECT_EQ(noRecord.Message, u"A record descriptor is required");
    EXPECT_EQ(noRecord.ClassName, "EqmBaseTableDescriptorException");
    for (TqmBaseTableDescriptor* table :
         {static_cast<TqmBaseTableDescriptor*>(Record), static_cast<TqmBaseTableDescriptor*>(Count),
          static_cast<TqmBaseTableDescriptor*>(Deep)})
        table->AddRecordDescriptor();
    ddtest::TRaised noFields = Raised([&] { Dictionary->CheckValid(false); });
    EXPECT_EQ(noFields.Code, 10003u) << "the deepest table has no fields";
    Deep->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
    EXPECT_EQ(Raised([&] { Dictionary->CheckValid(false); }).Code, 0u);
}

TEST_F(TableDescriptorTest, FieldsThatNeedStorageGiveTheirTableIt)
{
    // Deep has neither fields nor a record descriptor and would make the check of Record fail.
    Record->TablesDescriptor()->RemoveTable(u"deep");
    Record->AddRecordDescriptor();
    Record->FieldsDescriptor()->AddField(u"memo", u"", qmtBlobMemo, 0, 0, false);
    Record->FieldsDescriptor()->AddField(u"counter", u"", qmtAutoInc, 0, 0, false);
    // Adding a memo field does not create blob storage by itself.
    EXPECT_EQ(Record->BlobDescriptor(), nullptr);
    // The check also changes the table: it adds the blob and autoincrement descriptors that the
    // fields call for. The root has no such fields and stays without blob storage.
    Record->CheckValid(false);
    ASSERT_NE(Record->BlobDescriptor(), nullptr);
    EXPECT_EQ(Record->BlobDescriptor()->ClassType(), TqmHeapBlobDescriptor::StaticClass());
    ASSERT_NE(Record->AutoIncDescriptor(), nullptr);
    EXPECT_EQ(Dictionary->BlobDescriptor(), nullptr);
}

TEST_F(TableDescriptorTest, AssignOnlyFieldsCopiesTheStructureAlone)
{
    // The source is given more than the copy may take over: the required flag, a default value,
    // validations and an index are to be left behind, while type, size, description, locale
    // settings and nested tables are to come across.
    TqmFieldDescriptor* source =
        Record->FieldsDescriptor()->AddField(u"answer", u"the answer", qmtNullString, 20, 0, true);
    source->AddDefaultValue();
    source->EnsureValidations();
    source->AddLocaleDescriptor()->SetIgnoreWidth(true);
    Record->AddLocaleDescriptor()->SetIgnoreKanaType(true);
    Record->EnsureIndicesDescriptor()->AddIndex(u"ByAnswer", 0, idNone);
    Deep->FieldsDescriptor()->AddField(u"d", u"", qmtInt32, 0, 0, false);

    auto target = NewDictionary();
    TqmNestedTableDescriptor* copy = target->TablesDescriptor()->AddTable(u"copy");
    // The target starts with an indices descriptor so that its absence afterwards shows that
    // AssignOnlyFields removes what the target had.
    copy->AddIndicesDescriptor();
    copy->AssignOnlyFields(Record);

    ASSERT_EQ(copy->FieldsDescriptor()->FieldCount(), 1);
    TqmFieldDescriptor* field = copy->FieldsDescriptor()->FieldDescriptor(0);
    EXPECT_EQ(field->Name(), u"answer");
    EXPECT_EQ(field->Desc(), u"the answer");
    EXPECT_EQ(field->FieldType(), qmtNullString);
    EXPECT_EQ(field->Units(), 20);
    EXPECT_FALSE(field->Required());
    EXPECT_EQ(field->DefaultValue(), nullptr);
    EXPECT_EQ(field->Validations(), nullptr);
    ASSERT_NE(field->LocaleDescriptor(), nullptr);
    EXPECT_TRUE(field->LocaleDescriptor()->IgnoreWidth());
    ASSERT_NE(copy->LocaleDescriptor(), nullptr);
    EXPECT_TRUE(copy->LocaleDescriptor()->IgnoreKanaType());
    EXPECT_EQ(copy->IndicesDescriptor(), nullptr);
    ASSERT_EQ(copy->TablesDescriptor()->TableCount(), 1);
    EXPECT_EQ(copy->GetChild(u"deep")->FieldsDescriptor()->FieldCount(), 1);

    // Record was given no record descriptor in this test, so the one found here was made by the
    // copying, with the Variable engine and Smart compression.
    auto* record = dynamic_cast<TqmHeapRecordDescriptor*>(copy->RecordDescriptor());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->RecordEngine(), u"Variable");
    ASSERT_NE(record->RecordCompressionDescriptor(), nullptr);
    EXPECT_EQ(record->RecordCompressionDescriptor()->RecordCompressionEngine(), u"Smart");
}

TEST_F(TableDescriptorTest, TableBodyCarriesNestedTablesToAnyDepth)
{
    Record->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
    Record->AddRecordDescriptor();
    Record->AddLocaleDescriptor()->SetLocale(1033);
    // The class is named explicitly so that the test can see whether loading recreates that class
    // in a table two levels down.
    Deep->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass());
    Deep->CustomDescsDescriptor()->AddCustom(u"Audit");

    auto other = NewDictionary();
    TqmNestedTableDescriptor* copy = other->TablesDescriptor()->AddTable(u"qzrecord");
    LoadBody(*copy, SaveBody(*Record, qmEngineVersion));
    EXPECT_TRUE(copy->IsEqual(Record));
    EXPECT_EQ(copy->GetChild(u"deep")->AutoIncDescriptor()->ClassType(),
              TqmAdvAutoIncDescriptor::StaticClass());
    EXPECT_EQ(copy->GetChild(u"deep")->CustomDescsDescriptor()->CustomCount(), 1);
    // An unnamed root still contributes its separator, hence the leading colon; a table with no
    // root at all has none.
    EXPECT_EQ(copy->GetChild(u"deep")->btdFullName(), u":qzrecord:deep")
        << "the other dictionary has no name";

    // One change two levels down is enough to make the tables unequal, so the comparison goes
    // through nested tables.
    copy->GetChild(u"deep")->CustomDescsDescriptor()->Clear();
    EXPECT_FALSE(copy->IsEqual(Record));
    // Saving for version 19999 is refused with 12039.
    EXPECT_EQ(Raised([&] { SaveBody(*Record, 19999); }).Code, 12039u);
}

// A tables container of another class than the one every table has.
class TMyTablesDescriptor : public TqmTablesDescriptor
{
    QM_CLASS(TMyTablesDescriptor)

  public:
    using TqmTablesDescriptor::TqmTablesDescriptor;
};

// The class info names TqmTablesDescriptor as the parent and supplies a factory for this class,
// which lets it be created from its class name once registered.
QM_CLASS_INFO_AS(TMyTablesDescriptor, TqmTablesDescriptor::StaticClass(), TqmTablesDescriptorClassInfo,
                 &TqmTablesDescriptorClassInfo::New<TMyTablesDescriptor>)

TEST_F(TableDescriptorTest, BadTableBodiesAreRefused)
{
    // Registration makes the name in the altered body resolve to a real class. The load then fails
    // with 15498, because the table holds a container of another class, and not with 15499 as for
    // an unknown class or one of the wrong kind.
    TqmBaseRegisterableDescriptor::RegisterDescriptor(TMyTablesDescriptor::StaticClass());
    std::vector<uint8_t> good = SaveBody(*Record, qmEngineVersion);
    // Each altered body starts from a copy of the good one and changes the first match. The
    // replacements are as long as the text they replace, so the rest of the layout stays intact.
    auto patched = [&](const std::string& aFrom, const std::string& aTo)
    {
        std::vector<uint8_t> body = good;
        auto at = std::search(body.begin(), body.end(), aFrom.begin(), aFrom.end());
        // A pattern that is not found fails the test here, and the guard below keeps the copy from
        // writing past the end.
        EXPECT_NE(at, body.end()) << aFrom;
        if (at != body.end()) std::copy(aTo.begin(), aTo.end(), at);
        return body;
    };
    struct Case
    {
        std::vector<uint8_t> Body;
        uint32_t Code;
        const char16_t* Message;
    } cases[] = {
        {patched("BlobDescriptor", "BlobDescriptoR"), 15498, nullptr},
        {patched("TqmFieldsDescriptor", "TqmFieldsDescriptoX"), 15499,
         u"FieldsDescriptor class is not supported: TqmFieldsDescriptoX"},
        {patched("TqmTablesDescriptor", "TqmFieldsDescriptor"), 15499,
         u"TablesDescriptor class is not supported: TqmFieldsDescriptor"},
        {patched("TqmTablesDescriptor", "TMyTablesDescriptor"), 15498, nullptr},
        {patched("TqmNestedTableDescriptor", "TqmNestedTableDescriptoZ"), 15499,
         u"TableDescriptor class is not supported: TqmNestedTableDescriptoZ"},
    };
    auto other = NewDictionary();
    for (const Case& c : cases)
    {
        // A new target per case keeps a partly loaded table from affecting the next one. It is
        // removed at the end of the loop because the name target could not be added twice.
        TqmNestedTableDescriptor* target = other->TablesDescriptor()->AddTable(u"target");
        ddtest::TRaised raised = Raised([&] { LoadBody(*target, c.Body); });
        EXPECT_EQ(raised.Code, c.Code);
        if (c.Message)
        {
            EXPECT_EQ(raised.Message, c.Message);
        }
        other->TablesDescriptor()->RemoveTable(u"target");
    }
    // The registry outlives this test, so the extra class is taken out again.
    TqmBaseRegisterableDescriptor::UnregisterDescriptor(TMyTablesDescriptor::StaticClass());
}

} // namespace
} // namespace qm
