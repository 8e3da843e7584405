/*
 * Checks a data dictionary as one unit: its defaults, validation, streaming, copying, locking and
 * the registration of its descriptor classes. Tests typically build a dictionary, write it with
 * DictStream for a given client version, read the bytes into another one with ReadDict, and
 * compare the two with IsEqual and, where identifiers matter, with Ids. The client version decides
 * the layout, while CheckValid(true) decides the version the dictionary itself carries. Damaged or
 * hand-written streams go through the same reading path and must leave a new dictionary behind.
 * Two things are shared by the whole process, the counted class registrations and the locale fixes
 * switch, so a test that changes them has to put them back.
 */
#include "dictionary/qmsdDataDictionary.h"

#include "DataDictionaryTestSupport.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm
{
namespace
{

using ddtest::DictionaryTest;
using ddtest::DictStream;
using ddtest::NewDictionary;
using ddtest::Raised;
using ddtest::ReadDict;

// The version and, for version 4, the byte-order flag at the head of a "DICT" stream.
struct THead
{
    int32_t Version = 0;
    std::u16string Signature;
    bool HasByteOrder = false;
};

// Parses just far enough into the stream to learn the layout and leaves the rest unread, so it
// also works on streams whose body differs between versions. The checks inside are non-fatal: a
// bad first word is reported and the remaining fields are still filled.
THead ReadHead(const std::vector<uint8_t>& aStream)
{
    THead head;
    ddtest::ReadBytes(aStream,
                      [&](TqmReader& r)
                      {
                          // The call inside the check also moves the reader past the word, so
                          // dropping the check would misalign the reads below it.
                          EXPECT_EQ(r.ReadIdent(), u"QumraDB");
                          head.Version = r.ReadInteger();
                          // The signature is four raw bytes with neither tag, length nor
                          // terminator. It is therefore assigned by range below, which widens each
                          // char to a char16_t.
                          char sig[4];
                          r.Read(sig, 4);
                          head.Signature.assign(sig, sig + 4);
                          // The string after the signature is read only to get past it. The
                          // byte-order flag, if present, is the next value.
                          r.ReadString();
                          // NextValue only peeks at the tag. A Boolean here marks the version 4
                          // head; in the older layouts a value of another kind follows, so testing
                          // the tag tells them apart without consuming anything.
                          head.HasByteOrder = r.NextValue() == vaFalse || r.NextValue() == vaTrue;
                      });
    return head;
}

// Overwrites the first occurrence of aFrom in place and returns the changed copy. Both texts must
// have the same length: the stream stores a length before each word, and a longer aTo could write
// past the end. When aFrom is absent the test fails but the bytes come back unchanged.
std::vector<uint8_t> Patched(std::vector<uint8_t> aBytes, const std::string& aFrom, const std::string& aTo)
{
    auto at = std::search(aBytes.begin(), aBytes.end(), aFrom.begin(), aFrom.end());
    EXPECT_NE(at, aBytes.end()) << aFrom;
    if (at != aBytes.end()) std::copy(aTo.begin(), aTo.end(), at);
    return aBytes;
}

// Adds a builder and two helpers to the common fixture and keeps no data of its own, so each test
// owns the dictionaries it works on.
class DataDictionaryTest : public DictionaryTest
{
  protected:
    // A table with every kind of descriptor: files, fields with defaults, validations and locales,
    // record-level validations, several indexes, BLOB and auto-increment storage, custom descriptors
    // and nested tables two levels deep.
    ddtest::TItemPtr<TqmDataDictionary> RichDictionary()
    {
        // A new dictionary already holds file 0 and index 0, the sequential access index. The
        // numbers used further down count from there. The result is not validated here, so a test
        // that needs version 4 calls CheckValid(true) itself.
        auto d = NewDictionary();
        d->AddLocaleDescriptor()->SetLocale(1033);
        // This becomes file 1 and the next one file 2. The BLOB descriptor below refers to file 1
        // by that number.
        d->FilesDescriptor()->AddFile(u"blb", qmbs8k, u"blobs");
        d->FilesDescriptor()->AddFile(u"ix", qmbs16k, u"indexes");
        TqmFieldsDescriptor* fields = d->FieldsDescriptor();
        // Fields are numbered in the order they are added: id 0, amount 1, name 2, memo 3. The key
        // descriptors below name them by these numbers, so inserting a field in between would
        // change what the indexes cover.
        TqmFieldDescriptor* id = fields->AddField(u"id", u"key", qmtAutoInc, 0, 0, false);
        TqmFieldDescriptor* amount = fields->AddField(u"amount", u"", qmtInt32, 0, 0, true);
        TqmFieldDescriptor* name = fields->AddField(u"name", u"", qmtWideString, 40, 0, false);
        fields->AddField(u"memo", u"", qmtBlobMemo, 0, 0, false);
        amount->AddDefaultValue(TqmConstDefaultValueDescriptor::StaticClass());
        name->AddDefaultValue(TqmEmptyDefaultValueDescriptor::StaticClass());
        name->AddLocaleDescriptor()->SetIgnoreWidth(true);
        // AddValidations and AddValidation return base types, and static_cast checks nothing at
        // run time. The class passed to AddValidation must therefore be the one the result is cast
        // to.
        auto* range = static_cast<TqmMinMaxValidationDescriptor*>(
            static_cast<TqmFieldValidationsDescriptor*>(amount->AddValidations())
                ->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass()));
        range->SetMinAsVariant(Variant(int32_t(0)));
        range->SetMaxAsVariant(Variant(int32_t(1000)));
        // This validation hangs on the fields descriptor, not on one field, which is why the
        // container is cast to the fields variant here and to the field variant above.
        auto* check = static_cast<TqmSqlCheckValidationDescriptor*>(
            static_cast<TqmFieldsValidationsDescriptor*>(fields->AddValidations())
                ->AddValidation(u"Positive", TqmSqlCheckValidationDescriptor::StaticClass()));
        check->SetConstraint(u"amount >= 0");
        // The mixed case matters: the read-back test looks this constraint up as pk_id.
        id->SetConstraintName(u"PK_id");

        TqmMainIndicesDescriptor* indices = d->IndicesDescriptor();
        // Index 1, since the sequential access index is 0. Its key is field 0, id.
        auto* byId =
            static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 2, idNone)->KeyDescriptor());
        byId->Add(0);
        auto* byName = static_cast<TqmCompKeyDescriptor*>(
            indices->AddIndex(u"ByName", 0, idAll, u"names")->KeyDescriptor());
        // Gives the key field an explicit class, so the stream also has to carry a key field of a
        // derived type.
        byName->Add(2, TqmTextKeyFieldDescriptor::StaticClass());
        indices->AddIndex(u"ByAmount", 0, idNull)->KeyDescriptor();
        // Reaches ByAmount by its number instead of its name: sequential 0, ById 1, ByName 2,
        // ByAmount 3. Its key is field 1, amount.
        static_cast<TqmCompKeyDescriptor*>(indices->IndexDescriptor(3)->KeyDescriptor())->Add(1);
        // Selects ById, a value other than 0, so that a default index lost in a copy or a stream
        // would show.
        indices->SetDefaultIndex(1);

        d->AddBlobDescriptor()->SetFileNumber(1);
        d->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass());
        d->CustomDescsDescriptor()->AddCustom(u"Audit");

        TqmNestedTableDescriptor* record = d->TablesDescriptor()->AddTable(u"qzrecord");
        record->FieldsDescriptor()->AddField(u"answer", u"", qmtNullString, 10, 0, false);
        record->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass());
        // A nested table has no sequential access index in front, so ByAnswer is its index 0,
        // unlike in the outer table.
        record->EnsureIndicesDescriptor()->AddIndex(u"ByAnswer", 0, idNone);
        static_cast<TqmCompKeyDescriptor*>(record->IndicesDescriptor()->IndexDescriptor(0)->KeyDescriptor())
            ->Add(0);
        TqmNestedTableDescriptor* deep = record->TablesDescriptor()->AddTable(u"deep");
        deep->FieldsDescriptor()->AddField(u"x", u"", qmtInt16, 0, 0, false);
        // Called without a class, this takes the default record descriptor, while qzrecord names
        // the heap one. The tree thus holds both ways of adding it.
        deep->AddRecordDescriptor();
        d->TablesDescriptor()->AddTable(u"gcount")->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0,
                                                                                 false);
        d->GetChild(u"gcount")->AddRecordDescriptor();
        return d;
    }

    // Identifiers of the items a dictionary is made of, in a fixed order.
    static std::vector<int32_t> Ids(TqmDataDictionary& aDictionary)
    {
        // The walk goes depth first: a table's own items, then its nested tables, and the stream
        // and files descriptors of the dictionary last. Two dictionaries give equal lists only
        // when their items match in number, position and identifier.
        std::vector<int32_t> ids;
        // An absent item is recorded as -1 and not skipped. Otherwise a missing default value in
        // one dictionary and a missing validation in the other could yield the same list.
        auto add = [&](const TqmDictionaryItem* aItem) { ids.push_back(aItem ? aItem->ID() : -1); };
        // Held in a std::function because the lambda calls itself for nested tables, which needs a
        // variable with a named type to capture by reference.
        std::function<void(TqmBaseTableDescriptor*)> table = [&](TqmBaseTableDescriptor* t)
        {
            add(t);
            add(t->FieldsDescriptor());
            add(t->FieldsDescriptor()->Validations());
            for (int32_t i = 0; i < t->FieldsDescriptor()->FieldCount(); ++i)
            {
                TqmFieldDescriptor* f = t->FieldsDescriptor()->FieldDescriptor(i);
                add(f);
                add(f->DefaultValue());
                add(f->Validations());
                add(f->LocaleDescriptor());
            }
            add(t->RecordDescriptor());
            add(t->BlobDescriptor());
            add(t->AutoIncDescriptor());
            add(t->LocaleDescriptor());
            add(t->IndicesDescriptor());
            // The indices descriptor may be null, as for a nested table without indexes, so it is
            // tested before the count is read. Its absence was already recorded as -1 above.
            for (int32_t i = 0; t->IndicesDescriptor() && i < t->IndicesDescriptor()->IndexCount(); ++i)
            {
                add(t->IndicesDescriptor()->IndexDescriptor(i));
                add(t->IndicesDescriptor()->IndexDescriptor(i)->KeyDescriptor());
            }
            add(t->CustomDescsDescriptor());
            for (int32_t i = 0; i < t->CustomDescsDescriptor()->CustomCount(); ++i)
                add(t->CustomDescsDescriptor()->CustomDescriptor(i));
            add(t->TablesDescriptor());
            for (int32_t i = 0; i < t->TablesDescriptor()->TableCount(); ++i)
                table(t->TablesDescriptor()->TableDescriptor(i));
        };
        table(&aDictionary);
        add(aDictionary.StreamDescriptor());
        add(aDictionary.FilesDescriptor());
        for (int32_t i = 0; i < aDictionary.FilesDescriptor()->FileCount(); ++i)
            add(aDictionary.FilesDescriptor()->FileDescriptor(i));
        return ids;
    }

    static void ExpectNewDictionary(TqmDataDictionary& aDictionary)
    {
        // The name and version are checked separately below because IsEqual does not cover them: a
        // version 3 copy compares equal to its version 4 source in
        // StreamVersionFollowsTheClientVersion.
        auto fresh = NewDictionary();
        EXPECT_TRUE(aDictionary.IsEqual(fresh.get()));
        EXPECT_EQ(aDictionary.BaseName(), u"");
        EXPECT_EQ(aDictionary.Version(), 3);
        EXPECT_EQ(aDictionary.FieldsDescriptor()->FieldCount(), 0);
        EXPECT_FALSE(aDictionary.ReadOnly());
    }
};

// Pins down what a dictionary contains before anything is added, which the other tests rely on for
// file 0, index 0 and version 3. It then shows what CheckValid asks for beyond these defaults.
TEST_F(DataDictionaryTest, NewDictionaryHoldsTheDefaults)
{
    auto d = NewDictionary();
    EXPECT_EQ(d->Version(), 3);
    EXPECT_EQ(d->HeaderSignature, qmDictionarySignature("QM!2"));
    EXPECT_TRUE(d->UseByteOrderForWideString());
    EXPECT_TRUE(d->EncryptionEngine.empty());
    ASSERT_NE(d->StreamDescriptor(), nullptr);
    EXPECT_EQ(d->StreamDescriptor()->ClassType(), TqmBaseStreamDescriptor::StaticClass());
    ASSERT_NE(d->RecordDescriptor(), nullptr);
    EXPECT_EQ(d->RecordDescriptor()->ClassType(), TqmBaseRecordDescriptor::StaticClass());
    ASSERT_EQ(d->FilesDescriptor()->FileCount(), 1);
    EXPECT_EQ(d->FilesDescriptor()->FileDescriptor(0)->Desc(), u"Data/DataDict File");
    EXPECT_EQ(d->FilesDescriptor()->FileDescriptor(0)->UsableBlockSize(), 4096u);
    EXPECT_EQ(d->GetFileFromExt(u""), 0);
    ASSERT_EQ(d->IndicesDescriptor()->IndexCount(), 1);
    EXPECT_EQ(d->IndicesDescriptor()->IndexDescriptor(0)->Name(), u"Sequential Access Index");
    EXPECT_EQ(d->IndicesDescriptor()->IndexDescriptor(0)->KeyDescriptor()->ClassType(),
              TqmRefKeyDescriptor::StaticClass());
    // The key of the sequential index is the last item created, so the identifier counter stands
    // exactly at its identifier.
    EXPECT_EQ(d->CurrentID(), d->IndicesDescriptor()->IndexDescriptor(0)->KeyDescriptor()->ID());
    EXPECT_FALSE(d->RequiresPack());

    ddtest::TRaised raised = Raised([&] { d->CheckValid(false); });
    EXPECT_EQ(raised.Code, 10003u) << "a table needs fields";
    d->FieldsDescriptor()->AddField(u"f", u"", qmtInt32, 0, 0, false);
    // With false, CheckValid only checks. The version stays at 3, whereas passing true would raise
    // it to 4.
    d->CheckValid(false);
    EXPECT_EQ(d->Version(), 3);
    // The field added above has to stay, or the missing fields would remain as a second reason to
    // fail beside the missing stream descriptor.
    d->RemoveStreamDescriptor();
    ddtest::TRaised noStream = Raised([&] { d->CheckValid(false); });
    EXPECT_EQ(noStream.Code, 10004u);
    EXPECT_EQ(noStream.Message, u"A stream descriptor is required");
    EXPECT_EQ(noStream.ClassName, "EqmDataDictionaryException");
}

TEST_F(DataDictionaryTest, RichDictionaryReadsBackEqualWithEveryIdentifier)
{
    auto source = RichDictionary();
    // Raises the version from 3 to 4 before writing, so that the copy read back can be compared
    // with the source on version too.
    source->CheckValid(true);
    EXPECT_EQ(source->Version(), 4);
    std::vector<uint8_t> stream = DictStream(*source, qmEngineVersion);
    EXPECT_EQ(ReadHead(stream).Version, 4);

    auto copy = NewDictionary();
    ReadDict(*copy, stream, u"qzsc");
    // Compared in both directions, since an IsEqual that only looked at the items of one side
    // could miss extra items on the other.
    EXPECT_TRUE(copy->IsEqual(source.get()));
    EXPECT_TRUE(source->IsEqual(copy.get()));
    // Equality of content says nothing about numbering, so the identifiers and the counter are
    // compared on their own.
    EXPECT_EQ(Ids(*copy), Ids(*source));
    EXPECT_EQ(copy->CurrentID(), source->CurrentID());
    EXPECT_EQ(copy->BaseName(), u"qzsc");
    EXPECT_EQ(copy->Version(), 4);
    EXPECT_TRUE(copy->UseByteOrderForWideString());
    // The full name starts with the base name given to ReadDict, so the nested tables must pick it
    // up after reading.
    EXPECT_EQ(copy->GetChild(u"qzrecord:deep")->btdFullName(), u"qzsc:qzrecord:deep");
    // Set as PK_id and found as pk_id: constraint names are looked up without regard to case.
    EXPECT_EQ(copy->GetConstraintByName(u"pk_id"), copy->FieldsDescriptor()->FieldDescriptor(0));
    EXPECT_EQ(copy->BlobDescriptor()->FileNumber(), 1);
    EXPECT_EQ(copy->IndicesDescriptor()->DefaultIndex(), 1);

    // New items of the copy continue the counter.
    const int32_t next = copy->CurrentID() + 1;
    EXPECT_EQ(copy->CustomDescsDescriptor()->AddCustom(u"More")->ID(), next);

    // A difference anywhere in the tree is seen.
    copy->GetChild(u"qzrecord:deep")->FieldsDescriptor()->AddField(u"y", u"", qmtInt16, 0, 0, false);
    // The change sits two levels down, so IsEqual has to descend through the nested tables to
    // notice it.
    EXPECT_FALSE(copy->IsEqual(source.get()));
}

// The layout is chosen by the client version passed to the writer, not by the version of the
// dictionary. One version 4 dictionary is written for several clients to show where the layout
// changes.
TEST_F(DataDictionaryTest, StreamVersionFollowsTheClientVersion)
{
    auto d = RichDictionary();
    d->CheckValid(true);
    struct Case
    {
        int32_t Client;
        int32_t Version;
        // The cases sit on both sides of the limits: 30900 still gets version 4 with the
        // byte-order flag, 30899 gets version 3 without it, and 20400 is the lowest client that
        // accepts this dictionary.
        bool ByteOrder;
    } cases[] = {{45028, 4, true}, {30900, 4, true}, {30899, 3, false}, {20400, 3, false}};
    for (const Case& c : cases)
    {
        THead head = ReadHead(DictStream(*d, c.Client));
        EXPECT_EQ(head.Version, c.Version) << c.Client;
        EXPECT_EQ(head.HasByteOrder, c.ByteOrder) << c.Client;
        EXPECT_EQ(head.Signature, u"QM!2");
    }
    EXPECT_EQ(d->Version(), 4) << "writing never changes the dictionary";
    // One below the last case above. The ByAmount index was added with idNull, and that kind of
    // duplicate handling cannot be sent to such a client.
    EXPECT_EQ(Raised([&] { DictStream(*d, 20399); }).Code, 12039u)
        << "it has an index with duplicates among nulls";

    auto copy = NewDictionary();
    ReadDict(*copy, DictStream(*d, 30000));
    // Client 30000 lies below 30900, so the copy is read as version 3 without the byte-order flag,
    // yet its content equals the version 4 source. CheckValid(true) then upgrades both the version
    // and the flag.
    EXPECT_EQ(copy->Version(), 3);
    EXPECT_FALSE(copy->UseByteOrderForWideString());
    EXPECT_TRUE(copy->IsEqual(d.get()));
    copy->CheckValid(true);
    EXPECT_EQ(copy->Version(), 4);
    EXPECT_TRUE(copy->UseByteOrderForWideString());
}

// Client 19999 is served with the version 2 layout, which has no place for some parts. The
// dictionary here holds only things that layout can either store or silently drop, so writing
// succeeds.
TEST_F(DataDictionaryTest, OldClientsGetTheOldLayout)
{
    auto d = NewDictionary();
    d->FilesDescriptor()->AddFile(u"blb", qmbs4k, u"");
    TqmFieldsDescriptor* fields = d->FieldsDescriptor();
    fields->AddField(u"a", u"first", qmtInt32, 0, 0, true);
    fields->AddField(u"b", u"", qmtNullString, 9, 0, false);
    fields->AddField(u"m", u"", qmtBlob, 0, 0, false);
    // Duplicates are given as idAll here because an idNull index would make the write for this
    // client fail.
    static_cast<TqmCompKeyDescriptor*>(d->IndicesDescriptor()->AddIndex(u"ByA", 0, idAll)->KeyDescriptor())
        ->Add(0);
    d->IndicesDescriptor()->SetDefaultIndex(1);
    d->AddBlobDescriptor()->SetFileNumber(1);
    d->CustomDescsDescriptor()->AddCustom(u"Audit");
    TqmNestedTableDescriptor* nested = d->TablesDescriptor()->AddTable(u"nested");
    nested->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
    nested->AddRecordDescriptor();
    d->CheckValid(true);

    std::vector<uint8_t> stream = DictStream(*d, 19999);
    EXPECT_EQ(ReadHead(stream).Version, 2);
    auto copy = NewDictionary();
    ReadDict(*copy, stream, u"old");
    EXPECT_EQ(copy->Version(), 2);
    // The nested table is dropped on writing without an error, unlike the features in
    // OldLayoutRefusesWhatItCannotHold, which raise one.
    EXPECT_EQ(copy->TablesDescriptor()->TableCount(), 0) << "nested tables have no old form";
    ASSERT_EQ(copy->FieldsDescriptor()->FieldCount(), 3);
    EXPECT_EQ(copy->FieldsDescriptor()->FieldDescriptor(0)->Desc(), u"first");
    EXPECT_TRUE(copy->FieldsDescriptor()->FieldDescriptor(0)->Required());
    EXPECT_EQ(copy->FieldsDescriptor()->FieldDescriptor(1)->Units(), 9);
    // The record length is not altered by the trip through the old layout, so the fields keep the
    // same extent in a record.
    EXPECT_EQ(copy->FieldsDescriptor()->LogicalRecordLength(), d->FieldsDescriptor()->LogicalRecordLength());
    ASSERT_EQ(copy->FilesDescriptor()->FileCount(), 2);
    EXPECT_EQ(copy->FilesDescriptor()->FileDescriptor(1)->Extension(), u"blb");
    EXPECT_EQ(copy->BlobDescriptor()->FileNumber(), 1);
    EXPECT_TRUE(copy->IndicesDescriptor()->IsEqual(d->IndicesDescriptor()));
    EXPECT_EQ(copy->IndicesDescriptor()->DefaultIndex(), 1);
    EXPECT_EQ(copy->CustomDescsDescriptor()->CustomCount(), 1);
    EXPECT_EQ(copy->StreamDescriptor()->StreamEngine(), u"sy3fPpxucqv");
    // The source never had an auto-increment descriptor, so the copy holds one item more than what
    // was written.
    ASSERT_NE(copy->AutoIncDescriptor(), nullptr) << "the old layout always names an auto-increment engine";

    copy->CheckValid(true);
    EXPECT_EQ(copy->Version(), 4);
}

// Each case adds a single feature to an otherwise storable dictionary, so the error can come from
// that feature alone. The same dictionary is then written for client 20400 to show that only the
// old layout objects.
TEST_F(DataDictionaryTest, OldLayoutRefusesWhatItCannotHold)
{
    struct Case
    {
        const char* What;
        std::function<void(TqmDataDictionary&)> Prepare;
        uint32_t Code;
        const char* ExceptionClass;
        const char16_t* Message;
    } cases[] = {
        {"table locale", [](TqmDataDictionary& d) { d.AddLocaleDescriptor(); }, 15498,
         "EqmDataDictionaryException", u"Higher dictionary version required"},
        {"GUID field",
         [](TqmDataDictionary& d) { d.FieldsDescriptor()->AddField(u"g", u"", qmtGuid, 0, 0, false); }, 15498,
         "EqmDataDictionaryException", u"Higher dictionary version required"},
        {"BCD field",
         [](TqmDataDictionary& d) { d.FieldsDescriptor()->AddField(u"c", u"", qmtBCD, 0, 0, false); }, 15498,
         "EqmDataDictionaryException", u"Higher dictionary version required"},
        {"FmtBCD field",
         [](TqmDataDictionary& d) { d.FieldsDescriptor()->AddField(u"c", u"", qmtFmtBCD, 10, 2, false); },
         15498, "EqmDataDictionaryException", u"Higher dictionary version required"},
        {"duplicates among nulls",
         [](TqmDataDictionary& d) { d.IndicesDescriptor()->AddIndex(u"N", 0, idNull); }, 12039,
         "EqmIndexDescriptorException", u"Server is incompatible version."},
    };
    for (const Case& c : cases)
    {
        auto d = NewDictionary();
        d->FieldsDescriptor()->AddField(u"a", u"", qmtInt32, 0, 0, false);
        // The field added just before keeps the dictionary ordinary. The writer is called without
        // CheckValid, so the refusal comes from writing and not from validation.
        c.Prepare(*d);
        ddtest::TRaised raised = Raised([&] { DictStream(*d, 19999); });
        EXPECT_EQ(raised.Code, c.Code) << c.What;
        EXPECT_EQ(raised.ClassName, c.ExceptionClass) << c.What;
        EXPECT_EQ(raised.Message, c.Message) << c.What;
        // Code 0 is expected when nothing is raised.
        EXPECT_EQ(Raised([&] { DictStream(*d, 20400); }).Code, 0u) << c.What;
    }
}

// Builds a version 1 stream by hand, reads it, and upgrades it with CheckValid(true) straight to
// version 4. The visible effect is the record length, which version 1 leaves unaligned and later
// versions round up to a multiple of 4.
TEST_F(DataDictionaryTest, VersionOneStreamIsUpgradedByABuildCheck)
{
    auto source = NewDictionary();
    TqmFieldsDescriptor* fields = source->FieldsDescriptor();
    fields->AddField(u"a", u"", qmtInt32, 0, 0, false);
    fields->AddField(u"b", u"", qmtBoolean, 0, 0, false);
    // The end of the last field, before any rounding. The Boolean leaves it one past a multiple of
    // 4; a length already divisible by 4 would look the same in both layouts and prove nothing.
    const int32_t logRecLen = fields->FieldDescriptor(1)->Offset() + fields->FieldDescriptor(1)->Length();
    ASSERT_EQ(logRecLen % 4, 1) << "the layout must show the alignment";

    // The old layout of version 1: no aligned length.
    std::vector<uint8_t> stream = ddtest::WriteBytes(
        [&](TqmWriter& w)
        {
            // The order of the writes is the format: the reader expects these words, counts and
            // values one after another. The word that opens the stream also closes it.
            w.WriteIdent(u"QumraDB");
            w.WriteInteger(1);
            w.Write("QM!1", 4);
            w.WriteString(u"");
            w.WriteString(u"sy3fPpxucqv");
            w.WriteString(u"sy3fPpxucqv");
            w.WriteString(u"sy3fPpxucqv");
            w.WriteIdent(u"RecordDescriptor");
            w.WriteBoolean(false);
            w.WriteIdent(u"BlobDescriptor");
            w.WriteBoolean(false);
            w.WriteIdent(u"FileDescriptor");
            w.WriteInteger(1);
            w.WriteString(u"TqmFileDescriptor");
            w.WriteString(u"");
            w.WriteInteger(0);
            // File, field and index entries are written by the real descriptors for client 19999,
            // so only the frame around them is spelled out by hand.
            source->FilesDescriptor()->FileDescriptor(0)->SaveToWriter(w, 19999);
            w.WriteIdent(u"FieldDescriptor");
            w.WriteInteger(2);
            for (int32_t i = 0; i < 2; ++i)
            {
                TqmFieldDescriptor* f = fields->FieldDescriptor(i);
                w.WriteString(f->ClassName());
                w.WriteString(f->Name());
                w.WriteString(f->Desc());
                w.WriteString(std::u16string(qmFieldTypeValueName(f->FieldType())));
                w.WriteInteger(f->Units());
                w.WriteInteger(f->DecPl());
                w.WriteBoolean(f->Required());
                f->SaveToWriter(w, 19999);
            }
            w.WriteIdent(u"IndexDescriptor");
            w.WriteInteger(1);
            source->IndicesDescriptor()->WriteIndexEntries(w, 19999);
            w.WriteInteger(0);
            // The unrounded length, which the reader compares with the fields it has just read.
            // The last part of this test relies on its place directly before the CustomDescriptor
            // word.
            w.WriteInteger(logRecLen);
            w.WriteIdent(u"CustomDescriptor");
            w.WriteInteger(0);
            w.WriteIdent(u"QumraDB");
        });

    auto d = NewDictionary();
    ReadDict(*d, stream, u"v1");
    EXPECT_EQ(d->Version(), 1);
    EXPECT_EQ(d->HeaderSignature, qmDictionarySignature("QM!1"));
    EXPECT_EQ(d->FieldsDescriptor()->LogicalRecordLength(), logRecLen) << "the null flags start unaligned";
    // The records of a version 1 table are laid out for the unaligned length, so the dictionary
    // asks for a pack until the upgrade has changed its layout.
    EXPECT_TRUE(d->RequiresPack());

    d->CheckValid(true);
    EXPECT_EQ(d->Version(), 4);
    EXPECT_EQ(d->HeaderSignature, qmDictionarySignature("QM!2"));
    // Rounds up to the next multiple of 4: a length of 5 gives (5 + 3) & ~3 = 8.
    EXPECT_EQ(d->FieldsDescriptor()->LogicalRecordLength(), (logRecLen + 3) & ~3);
    EXPECT_FALSE(d->RequiresPack());

    // A stored length that is not the one of the fields is refused.
    std::vector<uint8_t> wrong = stream;
    const std::string word = "CustomDescriptor";
    // Searches for the last occurrence, because the element word stands near the end and the same
    // text could appear earlier. Before it come its length byte at -1, its tag at -2 and the
    // length value at -3.
    auto tail = std::find_end(wrong.begin(), wrong.end(), word.begin(), word.end());
    ASSERT_NE(tail, wrong.end());
    ASSERT_EQ(*(tail - 3), logRecLen) << "the Int8 value before the element word's tag and length";
    *(tail - 3) = uint8_t(logRecLen + 1);
    // Reads into the dictionary that was just upgraded, so the check below also shows that its
    // former fields are gone after the failure.
    EXPECT_EQ(Raised([&] { ReadDict(*d, wrong); }).Code, 15498u);
    ExpectNewDictionary(*d);
}

// The old layout stores a kind for each file. Changing the kind byte of one file gives a stream
// that still parses but describes an impossible set of files.
TEST_F(DataDictionaryTest, OldLayoutWithTwoBlobFilesIsRefused)
{
    auto d = NewDictionary();
    d->FilesDescriptor()->AddFile(u"b1", qmbs4k, u"");
    d->FilesDescriptor()->AddFile(u"b2", qmbs4k, u"");
    d->FieldsDescriptor()->AddField(u"a", u"", qmtInt32, 0, 0, false);
    d->AddBlobDescriptor()->SetFileNumber(1);
    std::vector<uint8_t> stream = DictStream(*d, 19999);
    // The kind of file 2 follows its extension: 1 becomes 2, a second BLOB file.
    const std::string marker = "b2";
    auto at = std::search(stream.begin(), stream.end(), marker.begin(), marker.end());
    ASSERT_NE(at, stream.end());
    // The two characters of the extension are followed by an Int8 tag at +2 and the kind at +3.
    // Asserting the old value guards against a match at some other place in the stream.
    ASSERT_EQ(*(at + 3), 1);
    *(at + 3) = 2;
    auto copy = NewDictionary();
    ddtest::TRaised raised = Raised([&] { ReadDict(*copy, stream); });
    EXPECT_EQ(raised.Code, 10004u);
    EXPECT_EQ(raised.Message, u"A BLOB file has already been defined");

    // Kind 0 belongs to file 0 alone.
    *(at + 3) = 0;
    // The iterator still points into the same bytes, so this second change replaces the first one.
    // File 2 now claims the kind of file 0, and reading fails with a different code.
    EXPECT_EQ(Raised([&] { ReadDict(*copy, stream); }).Code, 15498u);
    ExpectNewDictionary(*copy);
}

// Damages a good stream at one place per case, from the first word to the last, and reads it into
// a filled dictionary. Whatever had been read by then, neither the old content nor part of the new
// may remain.
TEST_F(DataDictionaryTest, FailedReadsLeaveANewDictionary)
{
    auto source = RichDictionary();
    std::vector<uint8_t> good = DictStream(*source, qmEngineVersion);
    struct Case
    {
        const char* What;
        std::vector<uint8_t> Stream;
        // Code 0 means that no particular code is expected, and a null Message that the text is
        // not compared.
        uint32_t Code;
        const char16_t* Message;
    } cases[] = {
        {"last word",
         [&]
         {
             std::vector<uint8_t> s = good;
             s[s.size() - 1] = 'X';
             return s;
         }(),
         15498, u"Incompatible stream"},
        {"first word", Patched(good, "QumraDB", "QumraDX"), 15498, nullptr},
        {"version",
         [&]
         {
             std::vector<uint8_t> s = good;
             s[10] = 5; // the identifier takes bytes 0 to 8, the Int8 tag 9, then the version
             return s;
         }(),
         15498, nullptr},
        {"stream class", Patched(good, "TqmBaseStreamDescriptor", "TqmBaseStreamDescriptoX"), 15499,
         u"StreamDescriptor class is not supported: TqmBaseStreamDescriptoX"},
        {"files class", Patched(good, "TqmFilesDescriptor", "TqmFilesDescriptoX"), 15499,
         u"FilesDescriptor class is not supported: TqmFilesDescriptoX"},
        {"record class", Patched(good, "TqmBaseRecordDescriptor", "TqmBaseRecordDescriptoX"), 15499,
         u"RecordDescriptor class is not supported: TqmBaseRecordDescriptoX"},
        {"validation class", Patched(good, "TqmMinMaxValidationDescriptor", "TqmMinMaxValidationDescriptoX"),
         15499, u"ValidationDescriptor class is not supported: TqmMinMaxValidationDescriptoX"},
        {"element word", Patched(good, "CurrentID", "CurrentIX"), 15498, nullptr},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2)), 0, nullptr},
    };
    // Confirms that the version is stored as a one-byte integer, which the version case above
    // depends on when it writes to byte 10.
    ASSERT_EQ(good[9], vaInt8);
    for (const Case& c : cases)
    {
        // Each case starts from a filled dictionary, and the read passes a base name too. An empty
        // dictionary at the start could not show whether old fields or the name survive a failure.
        auto d = RichDictionary();
        ddtest::TRaised raised = Raised([&] { ReadDict(*d, c.Stream, u"broken"); });
        if (c.Code)
        {
            EXPECT_EQ(raised.Code, c.Code) << c.What;
        }
        else
        {
            // A stream cut in half can break inside any value, so the test only asks that some
            // exception was raised.
            EXPECT_FALSE(raised.ClassName.empty()) << c.What;
        }
        if (c.Message)
        {
            EXPECT_EQ(raised.Message, c.Message) << c.What;
        }
        ExpectNewDictionary(*d);
    }
}

// Covers three sides of the lock: changes anywhere in the tree are refused, calls that change
// nothing still work, and reading a stream replaces the content and lifts the lock.
TEST_F(DataDictionaryTest, ReadOnlyCoversTheWholeTreeUntilTheNextRead)
{
    auto d = RichDictionary();
    d->CheckValid(true);
    d->MakeReadOnly();
    EXPECT_TRUE(d->ReadOnly());
    // Locking also turns on the field caches, down to the innermost nested table.
    EXPECT_TRUE(d->GetChild(u"qzrecord:deep")->FieldsDescriptor()->CacheActive());
    std::function<void()> changes[] = {
        [&] { d->FieldsDescriptor()->AddField(u"x", u"", qmtInt32, 0, 0, false); },
        [&] { d->GetChild(u"qzrecord:deep")->TablesDescriptor()->AddTable(u"x"); },
        [&] { d->IndicesDescriptor()->RemoveIndex(0); },
        [&] { d->Clear(); },
        [&] { d->AddStreamDescriptor(); },
        [&] { d->CustomDescsDescriptor()->RemoveCustom(0); },
    };
    // The changes run on the same dictionary one after another. Since each has to be refused, none
    // can affect the next.
    for (const auto& change : changes)
    {
        ddtest::TRaised raised = Raised(change);
        EXPECT_EQ(raised.Code, 15500u);
        EXPECT_EQ(raised.ClassName, "EqmDataDictionaryException");
    }
    const std::vector<uint8_t> before = DictStream(*d, qmEngineVersion);
    // CheckValid(true) may run on a locked dictionary as long as there is nothing to upgrade. The
    // streams written before and after prove that it left the content alone.
    EXPECT_EQ(Raised([&] { d->CheckValid(true); }).Code, 0u) << "an up-to-date dictionary changes nothing";
    EXPECT_EQ(DictStream(*d, qmEngineVersion), before);

    auto v3 = NewDictionary();
    v3->FieldsDescriptor()->AddField(u"f", u"", qmtInt32, 0, 0, false);
    v3->MakeReadOnly();
    EXPECT_EQ(Raised([&] { v3->CheckValid(true); }).Code, 15500u) << "the upgrade is a change";
    // The same version 3 dictionary passes with false, so the failure above comes from the upgrade
    // alone and not from the lock or an invalid structure.
    EXPECT_EQ(Raised([&] { v3->CheckValid(false); }).Code, 0u);

    // The stream is built completely before the read starts, so the dictionary can be read from
    // its own output. The caches are switched off again because the fields may now change.
    ReadDict(*d, DictStream(*d, qmEngineVersion));
    EXPECT_FALSE(d->ReadOnly());
    EXPECT_FALSE(d->FieldsDescriptor()->CacheActive());
    d->FieldsDescriptor()->AddField(u"x", u"", qmtInt32, 0, 0, false);
}

TEST_F(DataDictionaryTest, AssignCopiesAWholeDictionaryWithItsIdentifiers)
{
    auto source = RichDictionary();
    // Reading its own stream back is how the source gets a base name, which the copy must then
    // take over.
    ReadDict(*source, DictStream(*source, qmEngineVersion), u"qzsc");
    auto copy = NewDictionary();
    // An item the source does not have, so the comparison below fails if Assign merges into the
    // old content instead of replacing it.
    copy->CustomDescsDescriptor()->AddCustom(u"Gone");
    copy->Assign(source.get());
    EXPECT_TRUE(copy->IsEqual(source.get()));
    EXPECT_EQ(Ids(*copy), Ids(*source));
    EXPECT_EQ(copy->CurrentID(), source->CurrentID());
    EXPECT_EQ(copy->BaseName(), u"qzsc");

    // Through the item base the whole dictionary is copied too, identifiers and base name included.
    auto viaBase = NewDictionary();
    static_cast<TqmDictionaryItem*>(viaBase.get())->Assign(source.get());
    EXPECT_TRUE(viaBase->IsEqual(source.get()));
    EXPECT_EQ(viaBase->CurrentID(), source->CurrentID());
    EXPECT_EQ(viaBase->BaseName(), u"qzsc");

    copy->MakeReadOnly();
    // Unlike ReadDict, Assign respects the lock of its target and does not lift it.
    EXPECT_EQ(Raised([&] { copy->Assign(source.get()); }).Code, 15500u);
}

TEST_F(DataDictionaryTest, AssignOnlyFieldsKeepsTheStructureWithoutIndexes)
{
    auto source = RichDictionary();
    auto copy = NewDictionary();
    copy->AssignOnlyFields(source.get());
    EXPECT_EQ(copy->IndicesDescriptor(), nullptr);
    EXPECT_EQ(copy->FieldsDescriptor()->FieldCount(), 4);
    EXPECT_EQ(copy->TablesDescriptor()->TableCount(), 2);
    // The source has three files, the default one, blb and ix. Only one is present here.
    EXPECT_EQ(copy->FilesDescriptor()->FileCount(), 1);
    ASSERT_NE(copy->StreamDescriptor(), nullptr);
    ASSERT_NE(copy->LocaleDescriptor(), nullptr);
    EXPECT_EQ(copy->LocaleDescriptor()->Locale(), 1033u);
    // RichDictionary gives a heap record only to qzrecord, yet the outer table of the copy has
    // one, so this descriptor is set by AssignOnlyFields and not taken from the source's nested
    // table.
    EXPECT_EQ(copy->RecordDescriptor()->ClassType(), TqmHeapRecordDescriptor::StaticClass());
}

TEST_F(DataDictionaryTest, LocaleFixesSwitchKeepsVersionThree)
{
    // The switch is global and read both when a dictionary is created and when CheckValid(true)
    // picks the version. It must be off again at the end, or later tests would get version 3 where
    // they expect 4.
    qmDisable30900LocaleFixes.store(true);
    auto d = NewDictionary();
    EXPECT_FALSE(d->UseByteOrderForWideString());
    d->FieldsDescriptor()->AddField(u"f", u"", qmtInt32, 0, 0, false);
    d->CheckValid(true);
    EXPECT_EQ(d->Version(), 3);

    qmDisable30900LocaleFixes.store(false);
    d->CheckValid(true);
    EXPECT_EQ(d->Version(), 4);
    EXPECT_TRUE(d->UseByteOrderForWideString());

    qmDisable30900LocaleFixes.store(true);
    // The upgrade check also works downwards: with the switch on, version 4 and its byte-order
    // flag are taken back.
    d->CheckValid(true);
    EXPECT_EQ(d->Version(), 3) << "a version 4 dictionary goes back";
    EXPECT_FALSE(d->UseByteOrderForWideString());
    qmDisable30900LocaleFixes.store(false);
}

// A class is found only through the pair of family and name. TqmMainIndicesDescriptor is found in
// its own family but not in that of TqmBaseIndicesDescriptor, and the base validation class is not
// registered at all. One row asks in lower case, so names ignore case, and
// TqmValidationsDescriptor is a second name for TqmFieldValidationsDescriptor.
TEST_F(DataDictionaryTest, StartRegistersEveryDescriptorClassInItsFamily)
{
    struct Case
    {
        TqmClass Family;
        const char16_t* Name;
        TqmClass Expected;
    } cases[] = {
        {TqmFileDescriptor::StaticClass(), u"TqmFileDescriptor", TqmFileDescriptor::StaticClass()},
        {TqmFilesDescriptor::StaticClass(), u"TqmFilesDescriptor", TqmFilesDescriptor::StaticClass()},
        {TqmLocaleDescriptor::StaticClass(), u"TqmLocaleDescriptor", TqmLocaleDescriptor::StaticClass()},
        {TqmBaseDefaultValueDescriptor::StaticClass(), u"TqmAutoGuidDefaultValueDescriptor",
         TqmAutoGuidDefaultValueDescriptor::StaticClass()},
        {TqmFieldDescriptor::StaticClass(), u"TqmFieldDescriptor", TqmFieldDescriptor::StaticClass()},
        {TqmBaseKeyDescriptor::StaticClass(), u"TqmNoNullCompKeyDescriptor",
         TqmNoNullCompKeyDescriptor::StaticClass()},
        {TqmKeyFieldDescriptor::StaticClass(), u"TqmExtTextKeyFieldDescriptor",
         TqmExtTextKeyFieldDescriptor::StaticClass()},
        {TqmIndexDescriptor::StaticClass(), u"TqmIndexDescriptor", TqmIndexDescriptor::StaticClass()},
        {TqmFieldsDescriptor::StaticClass(), u"TqmFieldsDescriptor", TqmFieldsDescriptor::StaticClass()},
        {TqmBaseIndicesDescriptor::StaticClass(), u"TqmBaseIndicesDescriptor",
         TqmBaseIndicesDescriptor::StaticClass()},
        {TqmMainIndicesDescriptor::StaticClass(), u"TqmMainIndicesDescriptor",
         TqmMainIndicesDescriptor::StaticClass()},
        {TqmBaseIndicesDescriptor::StaticClass(), u"TqmMainIndicesDescriptor", nullptr},
        {TqmBaseBlockHeapDescriptor::StaticClass(), u"TqmBaseBlockHeapDescriptor",
         TqmBaseBlockHeapDescriptor::StaticClass()},
        {TqmBaseHeapDescriptor::StaticClass(), u"TqmBaseHeapDescriptor",
         TqmBaseHeapDescriptor::StaticClass()},
        {TqmBaseRecordDescriptor::StaticClass(), u"tqmheaprecorddescriptor",
         TqmHeapRecordDescriptor::StaticClass()},
        {TqmBaseRecordCompressionDescriptor::StaticClass(), u"TqmBaseRecordCompressionDescriptor",
         TqmBaseRecordCompressionDescriptor::StaticClass()},
        {TqmBaseBlobDescriptor::StaticClass(), u"TqmHeapBlobDescriptor",
         TqmHeapBlobDescriptor::StaticClass()},
        {TqmBaseCustomDescriptor::StaticClass(), u"TqmBaseCustomDescriptor",
         TqmBaseCustomDescriptor::StaticClass()},
        {TqmBaseAutoIncDescriptor::StaticClass(), u"TqmAdvAutoIncDescriptor",
         TqmAdvAutoIncDescriptor::StaticClass()},
        {TqmBaseStreamDescriptor::StaticClass(), u"TqmBaseStreamDescriptor",
         TqmBaseStreamDescriptor::StaticClass()},
        {TqmCustomDescsDescriptor::StaticClass(), u"TqmCustomDescsDescriptor",
         TqmCustomDescsDescriptor::StaticClass()},
        {TqmTablesDescriptor::StaticClass(), u"TqmTablesDescriptor", TqmTablesDescriptor::StaticClass()},
        {TqmNestedTableDescriptor::StaticClass(), u"TqmNestedTableDescriptor",
         TqmNestedTableDescriptor::StaticClass()},
        {TqmBaseFieldValidationDescriptor::StaticClass(), u"TqmSqlCheckValidationDescriptor",
         TqmSqlCheckValidationDescriptor::StaticClass()},
        {TqmFieldValidationsDescriptor::StaticClass(), u"TqmFieldsValidationsDescriptor",
         TqmFieldsValidationsDescriptor::StaticClass()},
        {TqmFieldValidationsDescriptor::StaticClass(), u"TqmValidationsDescriptor",
         TqmFieldValidationsDescriptor::StaticClass()},
        {TqmBaseFieldValidationDescriptor::StaticClass(), u"TqmBaseFieldValidationDescriptor", nullptr},
    };
    // A row expecting nullptr passes only if the lookup returns null without raising, so asking
    // for an unknown name is a normal call.
    for (const Case& c : cases)
        EXPECT_EQ(TqmBaseRegisterableDescriptor::FindDescriptorClass(c.Family, c.Name), c.Expected)
            << Utf16ToUtf8(c.Name);

    // Starts are counted: a second start and its stop leave the registrations in place.
    qmStartDataDictionary();
    qmStopDataDictionary();
    EXPECT_EQ(TqmBaseRegisterableDescriptor::FindDescriptorClass(TqmIndexDescriptor::StaticClass(),
                                                                 u"TqmIndexDescriptor"),
              TqmIndexDescriptor::StaticClass());
    // This stop has no start of its own in the test: it takes the count from one to zero, and only
    // then do the registrations disappear, the second name included.
    qmStopDataDictionary();
    EXPECT_EQ(TqmBaseRegisterableDescriptor::FindDescriptorClass(TqmIndexDescriptor::StaticClass(),
                                                                 u"TqmIndexDescriptor"),
              nullptr);
    EXPECT_EQ(TqmBaseRegisterableDescriptor::FindDescriptorClass(TqmFieldValidationsDescriptor::StaticClass(),
                                                                 u"TqmValidationsDescriptor"),
              nullptr);
    // Restores the count the test began with, so that the registrations exist again for whatever
    // runs afterwards and a later stop has a start to match.
    qmStartDataDictionary();
}

} // namespace
} // namespace qm
