/*
 * Checks the descriptors that tell a data dictionary's table how to store records, streams, BLOBs
 * and auto-increment values: their defaults, links to the file table, serialized bodies,
 * comparison and read-only protection. Tests start from the fixture's new dictionary and reach
 * descriptors through it, or create loose ones with a null parent. For old or damaged formats,
 * Body writes an item header, the test appends the class's own values in the order the loader
 * reads them, and LoadBody fills an existing descriptor from the bytes. SaveBody goes the other
 * way, so a save followed by a load and IsEqual proves a round trip. Raised turns a thrown
 * exception into a code, message and class name that can be compared.
 */
#include "dictionary/qmsdStorageDescriptors.h"

#include "DataDictionaryTestSupport.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <functional>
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
using ddtest::WriteBytes;

// Writes an integer, an empty list, another integer and an empty string. The reader in the
// auto-increment part of NestedDescriptorsMissingFromOldBodiesAreSupplied skips these same four
// parts by hand, so a change here must be repeated there.
void WriteItemHeader(TqmWriter& aWriter)
{
    aWriter.WriteInteger(3);
    aWriter.WriteListBegin();
    aWriter.WriteListEnd();
    aWriter.WriteInteger(0);
    aWriter.WriteString(u"");
}

// The values that follow the item header of a body.
std::vector<uint8_t> Body(const std::function<void(TqmWriter&)>& aParts)
{
    return WriteBytes(
        [&](TqmWriter& w)
        {
            // The header has to come first, because a loader reads the shared item part before the
            // values of its own class.
            WriteItemHeader(w);
            aParts(w);
        });
}

// Fixture that owns one dictionary per test. The dictionary is created after the base class's
// SetUp and released before its TearDown, so it exists only while the base environment is up.
class StorageDescriptorsTest : public DictionaryTest
{
  protected:
    void SetUp() override
    {
        DictionaryTest::SetUp();
        Dictionary = NewDictionary();
    }
    void TearDown() override
    {
        // Without this reset the member would live until the fixture is destroyed, which
        // googletest does after TearDown has finished.
        Dictionary.reset();
        DictionaryTest::TearDown();
    }

    ddtest::TItemPtr<TqmDataDictionary> Dictionary;
};

// A new dictionary already has a record and a stream descriptor, while the BLOB and auto-increment
// descriptors stay null until they are added. The add methods take an optional class: with no
// argument AddBlobDescriptor makes a heap BLOB descriptor, and the explicit class arguments select
// the more specialised kinds.
TEST_F(StorageDescriptorsTest, TableGivesEachKindItsDefaultsAndHeaderSection)
{
    TqmBaseRecordDescriptor* record = Dictionary->RecordDescriptor();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->ClassType(), TqmBaseRecordDescriptor::StaticClass());
    EXPECT_EQ(record->RecordEngine(), u"sy3fPpxucqv");
    EXPECT_EQ(record->FileNumber(), 0);
    EXPECT_EQ(record->HeaderSection(), "Record");
    EXPECT_EQ(Dictionary->StreamDescriptor()->HeaderSection(), "Stream");
    EXPECT_EQ(Dictionary->StreamDescriptor()->StreamEngine(), u"sy3fPpxucqv");
    EXPECT_EQ(Dictionary->BlobDescriptor(), nullptr);
    EXPECT_EQ(Dictionary->AutoIncDescriptor(), nullptr);

    TqmBaseBlobDescriptor* blob = Dictionary->AddBlobDescriptor();
    // The exact class is checked first because the static_cast two lines below relies on it.
    EXPECT_EQ(blob->ClassType(), TqmHeapBlobDescriptor::StaticClass());
    EXPECT_EQ(blob->HeaderSection(), "Blob");
    EXPECT_EQ(static_cast<TqmHeapBlobDescriptor*>(blob)->HeapDescriptor(), nullptr);
    TqmBaseAutoIncDescriptor* autoInc =
        Dictionary->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass());
    EXPECT_EQ(autoInc->HeaderSection(), "AutoInc");
    EXPECT_EQ(static_cast<TqmAdvAutoIncDescriptor*>(autoInc)->InitialValue(), 1u);
    EXPECT_EQ(static_cast<TqmAdvAutoIncDescriptor*>(autoInc)->Step(), 1u);

    // Adding a record descriptor puts it in the place of the default one, so the earlier record
    // pointer is not used from here on.
    auto* heapRecord = static_cast<TqmHeapRecordDescriptor*>(
        Dictionary->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
    EXPECT_EQ(heapRecord->AddRecordCompressionDescriptor()->RecordCompressionEngine(), u"Smart");
    TqmBaseHeapDescriptor* heap = heapRecord->AddHeapDescriptor();
    EXPECT_EQ(heap->HeapEngine(), u"sy3fPpxucqv");
    EXPECT_EQ(heap->AddBlockHeapDescriptor()->BlockHeapEngine(), u"sy3fPpxucqv");
    // A class of the wrong kind, here a stream class offered as a record descriptor, is rejected
    // by a cast error and not by one of the engine's own exceptions.
    EXPECT_EQ(
        Raised([&] { Dictionary->AddRecordDescriptor(TqmBaseStreamDescriptor::StaticClass()); }).ClassName,
        "EInvalidCast");
}

// File numbers held by descriptors must lie within the file table and must be renumbered when
// files are inserted or removed. The test runs the same steps on the record, BLOB and
// auto-increment descriptors.
TEST_F(StorageDescriptorsTest, FileNumbersStayWithinTheTableAndFollowItsFiles)
{
    TqmFilesDescriptor* files = Dictionary->FilesDescriptor();
    files->AddFile(u"f1", qmbs4k, u"");
    files->AddFile(u"f2", qmbs4k, u"");
    TqmBaseRecordDescriptor* record = Dictionary->RecordDescriptor();
    TqmBaseBlobDescriptor* blob = Dictionary->AddBlobDescriptor();
    TqmBaseAutoIncDescriptor* autoInc = Dictionary->AddAutoIncDescriptor();

    // One row per descriptor kind. The file-number accessors are wrapped in functions so that the
    // loops can call them without knowing the concrete class; they capture the local pointers by
    // reference and must not outlive this test.
    struct Case
    {
        TqmDictionaryItem* Item;
        std::function<void(int32_t)> SetFile;
        std::function<int32_t()> File;
        const char* ExceptionClass;
        const char16_t* InUse;
    } cases[] = {
        {record, [&](int32_t f) { record->SetFileNumber(f); }, [&] { return record->FileNumber(); },
         "EqmBaseRecordDescriptorException",
         u"Cannot remove file 2 because it is still referenced by a record engine"},
        {blob, [&](int32_t f) { blob->SetFileNumber(f); }, [&] { return blob->FileNumber(); },
         "EqmBaseBlobDescriptorException",
         u"Cannot remove file 2 because it is still referenced by a blob engine"},
        {autoInc, [&](int32_t f) { autoInc->SetFileNumber(f); }, [&] { return autoInc->FileNumber(); },
         "EqmBaseAutoIncDescriptorException",
         u"Cannot remove file 2 because it is still referenced by an autoinc engine"},
    };
    for (const Case& c : cases)
    {
        // The table has two files at this point, so 3 is the first number past its end. The error
        // has the same code and text for the three kinds, and the exception class tells them
        // apart.
        ddtest::TRaised outside = Raised([&] { c.SetFile(3); });
        EXPECT_EQ(outside.Code, 9999u);
        EXPECT_EQ(outside.Message, u"Invalid file number: 3");
        EXPECT_EQ(outside.ClassName, c.ExceptionClass);
        c.SetFile(1);
    }

    // The new file takes number 1 and pushes f1 to 2 and f2 to 3. The descriptors pointed at f1,
    // so their number must go from 1 to 2.
    files->InsertFileAt(1, u"front", qmbs4k, u"");
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.File(), 2) << c.ExceptionClass;
        // Zero is accepted as a file number. Moving the references off file 2 here lets the next
        // loop put them back one at a time.
        c.SetFile(0);
    }
    for (const Case& c : cases)
    {
        // Just one descriptor refers to file 2 during each pass: the earlier ones have moved on to
        // 3 and the later ones are still at 0. The refusal must therefore name this descriptor's
        // engine.
        c.SetFile(2);
        ddtest::TRaised refused = Raised([&] { files->RemoveFile(2); });
        EXPECT_EQ(refused.Code, 15502u);
        EXPECT_EQ(refused.Message, c.InUse);
        EXPECT_EQ(refused.ClassName, c.ExceptionClass);
        c.SetFile(3);
    }
    // Now that the three descriptors refer to file 3, the removal goes through. File 3 becomes
    // file 2, and the references must drop from 3 to 2 with it.
    files->RemoveFile(2);
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.File(), 2);
        EXPECT_EQ(Raised([&] { c.Item->CheckValid(false); }).Code, 0u);
    }
}

// Saving takes the client version into account: for 19999 the file number is left out, and the
// loaded copy ends up with 0 although the source has 1. Saving for the current engine version
// keeps it.
TEST_F(StorageDescriptorsTest, RecordBodyForAnOldClientHasNoFileNumber)
{
    Dictionary->FilesDescriptor()->AddFile(u"f1", qmbs4k, u"");
    TqmBaseRecordDescriptor* record = Dictionary->RecordDescriptor();
    record->SetFileNumber(1);
    record->SetRecordEngine(u"Static");

    ddtest::TItemPtr<TqmBaseRecordDescriptor> old(qmNew<TqmBaseRecordDescriptor>(nullptr, "Record"));
    LoadBody(*old, SaveBody(*record, 19999));
    EXPECT_EQ(old->RecordEngine(), u"Static");
    EXPECT_EQ(old->FileNumber(), 0);

    ddtest::TItemPtr<TqmBaseRecordDescriptor> current(qmNew<TqmBaseRecordDescriptor>(nullptr, "Record"));
    // This copy has no parent dictionary and so no file table, yet number 1 loads. The range check
    // seen in the setter does not stand in the way of loading.
    LoadBody(*current, SaveBody(*record, qmEngineVersion));
    EXPECT_EQ(current->FileNumber(), 1);
    EXPECT_TRUE(current->IsEqual(record));
}

TEST_F(StorageDescriptorsTest, NestedDescriptorsMissingFromOldBodiesAreSupplied)
{
    // A version-1 heap record body without a heap gets a default heap without a block heap.
    std::vector<uint8_t> v1 = Body(
        [](TqmWriter& w)
        {
            // The first three values are the base record part: its version 2, the engine name and
            // the file number. The next integer is the separate version of the heap record part,
            // and the boolean says that no heap follows.
            w.WriteInteger(2);
            w.WriteString(u"Variable");
            w.WriteInteger(0);
            w.WriteInteger(1);
            w.WriteBoolean(false);
        });
    auto* record = static_cast<TqmHeapRecordDescriptor*>(
        Dictionary->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
    LoadBody(*record, v1);
    ASSERT_NE(record->HeapDescriptor(), nullptr);
    EXPECT_EQ(record->HeapDescriptor()->HeapEngine(), u"sy3fPpxucqv");
    EXPECT_EQ(record->HeapDescriptor()->BlockHeapDescriptor(), nullptr);
    EXPECT_EQ(record->RecordCompressionDescriptor(), nullptr);

    // Version 3 without one has none until the check adds heap and block heap.
    std::vector<uint8_t> v3 = Body(
        [](TqmWriter& w)
        {
            w.WriteInteger(2);
            w.WriteString(u"Variable");
            w.WriteInteger(0);
            w.WriteInteger(3);
            // Version 3 has two flags where version 1 has one: the first for a heap, the second
            // for a compression descriptor.
            w.WriteBoolean(false);
            w.WriteBoolean(false);
        });
    // The record still holds the heap supplied by the previous load, so the null below also shows
    // that loading drops nested descriptors that the body does not contain.
    LoadBody(*record, v3);
    EXPECT_EQ(record->HeapDescriptor(), nullptr);
    // The check is not a pure query: it changes the descriptor by filling in the missing heap and
    // its block heap.
    record->CheckValid(false);
    ASSERT_NE(record->HeapDescriptor(), nullptr);
    EXPECT_NE(record->HeapDescriptor()->BlockHeapDescriptor(), nullptr);

    // A version-1 heap body without a block heap gets one; version 2 keeps none.
    for (int32_t version : {1, 2})
    {
        ddtest::TItemPtr<TqmBaseHeapDescriptor> heap(qmNew<TqmBaseHeapDescriptor>(nullptr));
        LoadBody(*heap, Body(
                            [&](TqmWriter& w)
                            {
                                // A heap body consists of its version, the engine name and a flag
                                // for a block heap. The flag is false in both rounds, so the
                                // version alone decides the outcome.
                                w.WriteInteger(version);
                                w.WriteString(u"H");
                                w.WriteBoolean(false);
                            }));
        EXPECT_EQ(heap->BlockHeapDescriptor() != nullptr, version == 1);
        EXPECT_EQ(heap->HeapEngine(), u"H");
    }

    // The first auto-increment form stored the value before the first one.
    auto* autoInc = static_cast<TqmAdvAutoIncDescriptor*>(
        Dictionary->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass()));
    // Base part first: version 1, engine name, file number 0. Then the derived part: version 1,
    // stored value 10, step 5. Loading turns this into the first value to hand out, 10 + 5 = 15.
    LoadBody(*autoInc, Body(
                           [](TqmWriter& w)
                           {
                               w.WriteInteger(1);
                               w.WriteString(u"sy3fPpxucqv");
                               w.WriteInteger(0);
                               w.WriteInteger(1);
                               w.WriteInteger(10);
                               w.WriteInteger(5);
                           }));
    EXPECT_EQ(autoInc->InitialValue(), 15u);
    EXPECT_EQ(autoInc->Step(), 5u);
    ddtest::TItemPtr<TqmAdvAutoIncDescriptor> again(qmNew<TqmAdvAutoIncDescriptor>(nullptr, "AutoInc"));
    std::vector<uint8_t> written = SaveBody(*autoInc, qmEngineVersion);
    int32_t version = 0;
    // Reads past the item header (integer, list, integer, string) and the base part (integer,
    // string, integer) to reach the version of the derived part. It must be 2, which means that a
    // descriptor loaded from the old form is saved in the new one.
    ddtest::ReadBytes(written,
                      [&](TqmReader& r)
                      {
                          r.ReadInteger();
                          r.ReadListBegin();
                          r.ReadListEnd();
                          r.ReadInteger();
                          r.ReadString();
                          r.ReadInteger();
                          r.ReadString();
                          r.ReadInteger();
                          version = r.ReadInteger();
                      });
    EXPECT_EQ(version, 2);
    // In version 2 the initial value is stored as it is. If the loader added the step here too,
    // the result would be 20 instead of 15.
    LoadBody(*again, written);
    EXPECT_EQ(again->InitialValue(), 15u);
    EXPECT_EQ(again->Step(), 5u);
}

// Builds a record with heap, block heap and compression, a BLOB with a heap, and an auto-increment
// descriptor, then copies them body by body into a second dictionary. The later edits to the copy
// show which differences IsEqual notices.
TEST_F(StorageDescriptorsTest, FullStorageTreeRoundTripsAndComparesByEngineNames)
{
    auto* record = static_cast<TqmHeapRecordDescriptor*>(
        Dictionary->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
    record->SetRecordEngine(u"Variable");
    record->AddHeapDescriptor()->AddBlockHeapDescriptor()->SetBlockHeapEngine(u"Blocks");
    record->AddRecordCompressionDescriptor()->SetCompressType(3);
    auto* blob = static_cast<TqmHeapBlobDescriptor*>(Dictionary->AddBlobDescriptor());
    blob->AddHeapDescriptor()->SetHeapEngine(u"Heap2");
    auto* autoInc = static_cast<TqmAdvAutoIncDescriptor*>(
        Dictionary->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass()));
    // Larger than 2147483647, the highest signed 32-bit value, so the round trip would expose a
    // place that treats the number as signed.
    autoInc->SetInitialValue(4000000000u);
    autoInc->SetStep(7);

    auto other = NewDictionary();
    // LoadBody fills an object that already exists, so each copy is created with the same class as
    // its source before the loading starts.
    struct Pair
    {
        TqmDictionaryItem* Source;
        TqmDictionaryItem* Copy;
    } pairs[] = {
        {record, other->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass())},
        {blob, other->AddBlobDescriptor()},
        {autoInc, other->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass())},
        {Dictionary->StreamDescriptor(), other->StreamDescriptor()},
    };
    for (const Pair& p : pairs)
    {
        LoadBody(*p.Copy, SaveBody(*p.Source, qmEngineVersion));
        EXPECT_TRUE(p.Copy->IsEqual(p.Source)) << Utf16ToUtf8(p.Source->ClassName());
    }
    auto* copiedRecord = static_cast<TqmHeapRecordDescriptor*>(other->RecordDescriptor());
    EXPECT_EQ(copiedRecord->HeapDescriptor()->BlockHeapDescriptor()->BlockHeapEngine(), u"Blocks");
    EXPECT_EQ(copiedRecord->RecordCompressionDescriptor()->CompressType(), 3);
    EXPECT_EQ(static_cast<TqmAdvAutoIncDescriptor*>(other->AutoIncDescriptor())->InitialValue(), 4000000000u);

    copiedRecord->SetRecordEngine(u"VARIABLE");
    EXPECT_TRUE(copiedRecord->IsEqual(record)) << "engine names ignore case";
    copiedRecord->RecordCompressionDescriptor()->SetCompressType(0);
    EXPECT_TRUE(copiedRecord->IsEqual(record)) << "the compression type is not compared";
    // The two edits before this one left the records equal, so the missing block heap alone must
    // cause the difference. Edits that break equality have to stay behind those that keep it.
    copiedRecord->HeapDescriptor()->RemoveBlockHeapDescriptor();
    EXPECT_FALSE(copiedRecord->IsEqual(record));
    // The initial values still match here; only the step differs, 8 against 7.
    static_cast<TqmAdvAutoIncDescriptor*>(other->AutoIncDescriptor())->SetStep(8);
    EXPECT_FALSE(other->AutoIncDescriptor()->IsEqual(autoInc));
}

// Each row loads one faulty body and expects a particular failure. Unsupported versions and a zero
// step give code 15498, unknown nested class names give 15499.
TEST_F(StorageDescriptorsTest, BadVersionsAndUnknownClassesAreRefused)
{
    // Record part of a heap record body, followed by the heap record part.
    auto heapRecordBody = [](int32_t aVersion, const std::function<void(TqmWriter&)>& aRest)
    {
        return Body(
            [&](TqmWriter& w)
            {
                w.WriteInteger(2);
                w.WriteString(u"e");
                w.WriteInteger(0);
                w.WriteInteger(aVersion);
                aRest(w);
            });
    };
    // Target is a function so that the descriptor is fetched or created when the row's turn comes.
    // The plain record row thus still finds the default descriptor, before later rows put heap
    // records in its place. A null Message means that the text is not compared.
    struct Case
    {
        const char* What;
        std::function<TqmDictionaryItem*()> Target;
        std::vector<uint8_t> Bytes;
        uint32_t Code;
        const char* ExceptionClass;
        const char16_t* Message;
    };
    // The block heap row needs a heap descriptor to load into directly, without a record around
    // it. It is declared before the table because that row's function refers to it.
    ddtest::TItemPtr<TqmBaseHeapDescriptor> looseHeap(qmNew<TqmBaseHeapDescriptor>(nullptr));
    const Case cases[] = {
        {"stream version", [&] { return Dictionary->StreamDescriptor(); },
         Body([](TqmWriter& w) { w.WriteInteger(2); }), 15498, "EqmBaseStreamDescriptorException", nullptr},
        {"record version", [&] { return Dictionary->RecordDescriptor(); },
         Body([](TqmWriter& w) { w.WriteInteger(3); }), 15498, "EqmBaseRecordDescriptorException", nullptr},
        {"heap record version",
         [&] { return Dictionary->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()); },
         heapRecordBody(4, [](TqmWriter&) {}), 15498, "EqmBaseHeapDescriptorException", nullptr},
        {"heap class",
         [&] { return Dictionary->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()); },
         heapRecordBody(3,
                        [](TqmWriter& w)
                        {
                            w.WriteBoolean(true);
                            w.WriteString(u"TqmNoHeap");
                        }),
         15499, "EqmHeapRecordDescriptorException", u"HeapDescriptor class is not supported: TqmNoHeap"},
        {"compression class",
         [&] { return Dictionary->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()); },
         heapRecordBody(3,
                        [](TqmWriter& w)
                        {
                            // The heap flag is false so that the loader passes on to the
                            // compression flag and meets the unknown class there.
                            w.WriteBoolean(false);
                            w.WriteBoolean(true);
                            w.WriteString(u"TqmNoCompression");
                        }),
         15499, "EqmBaseRecordCompressionDescriptorException",
         u"RecordCompressionDescriptor class is not supported: TqmNoCompression"},
        {"block heap class", [&] { return looseHeap.get(); },
         Body(
             [](TqmWriter& w)
             {
                 w.WriteInteger(2);
                 w.WriteString(u"e");
                 w.WriteBoolean(true);
                 w.WriteString(u"TqmNoBlockHeap");
             }),
         15499, "EqmBaseHeapDescriptorException",
         u"BlockHeapDescriptor class is not supported: TqmNoBlockHeap"},
        {"heap BLOB version", [&] { return Dictionary->AddBlobDescriptor(); },
         Body(
             [](TqmWriter& w)
             {
                 w.WriteInteger(2);
                 w.WriteString(u"e");
                 w.WriteInteger(0);
                 w.WriteInteger(3);
             }),
         15498, "EqmBaseHeapDescriptorException", nullptr},
        {"auto-increment version", [&] { return Dictionary->AddAutoIncDescriptor(); },
         Body([](TqmWriter& w) { w.WriteInteger(2); }), 15498, "EqmBaseAutoIncDescriptorException", nullptr},
        {"zero step",
         [&] { return Dictionary->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass()); },
         Body(
             [](TqmWriter& w)
             {
                 // A complete body with supported versions, 1 for the base part and 2 for the
                 // derived part, and an initial value of 1. Only the step of 0 at the end is
                 // unacceptable.
                 w.WriteInteger(1);
                 w.WriteString(u"e");
                 w.WriteInteger(0);
                 w.WriteInteger(2);
                 w.WriteInteger(1);
                 w.WriteInteger(0);
             }),
         15498, "EqmAdvAutoIncDescriptorException", nullptr},
    };
    for (const Case& c : cases)
    {
        // Fetched outside Raised, so that an error while creating the descriptor cannot pass for
        // the expected loading error.
        TqmDictionaryItem* target = c.Target();
        ddtest::TRaised raised = Raised([&] { LoadBody(*target, c.Bytes); });
        EXPECT_EQ(raised.Code, c.Code) << c.What;
        EXPECT_EQ(raised.ClassName, c.ExceptionClass) << c.What;
        if (c.Message)
        {
            EXPECT_EQ(raised.Message, c.Message) << c.What;
        }
    }
}

// The compression type has no separate storage: the setter writes a CompressType line into the
// custom strings and the getter parses it back. Zero is expressed by the absence of the line, so
// setting 0 removes it and a missing line reads as 0.
TEST_F(StorageDescriptorsTest, CompressTypeLivesInTheCustomStrings)
{
    ddtest::TItemPtr<TqmBaseRecordCompressionDescriptor> compression(
        qmNew<TqmBaseRecordCompressionDescriptor>(nullptr));
    compression->SetCompressType(0);
    EXPECT_FALSE(compression->HasCustomStrings());
    EXPECT_EQ(compression->CompressType(), 0);
    compression->SetCompressType(2);
    EXPECT_EQ(compression->CustomStrings().Text(), u"CompressType=2\r\n");
    EXPECT_EQ(compression->CompressType(), 2);
    compression->SetCompressType(0);
    EXPECT_EQ(compression->CustomStrings().Count(), 0);
    // The list is empty again at this point, so this is the line the getter finds. The list
    // accepts the text as it is, and the conversion fails only when the value is read.
    compression->CustomStrings().Add(u"CompressType=x");
    EXPECT_EQ(Raised([&] { compression->CompressType(); }).ClassName, "EConvertError");
}

// The constructor validates the name: an empty one and one containing an asterisk are both refused
// with code 10068.
TEST_F(StorageDescriptorsTest, CustomDescriptorsAreNamedByIdentifiers)
{
    ddtest::TRaised raised = Raised(
        [] { ddtest::TItemPtr<TqmBaseCustomDescriptor>(qmNew<TqmBaseCustomDescriptor>(nullptr, u"")); });
    EXPECT_EQ(raised.Code, 10068u);
    EXPECT_EQ(raised.ClassName, "EqmBaseCustomDescriptorException");
    EXPECT_EQ(
        Raised(
            []
            { ddtest::TItemPtr<TqmBaseCustomDescriptor>(qmNew<TqmBaseCustomDescriptor>(nullptr, u"a*b")); })
            .Code,
        10068u);

    ddtest::TItemPtr<TqmBaseCustomDescriptor> a(qmNew<TqmBaseCustomDescriptor>(nullptr, u"Audit"));
    ddtest::TItemPtr<TqmBaseCustomDescriptor> b(qmNew<TqmBaseCustomDescriptor>(nullptr, u"audit"));
    ddtest::TItemPtr<TqmBaseCustomDescriptor> c(qmNew<TqmBaseCustomDescriptor>(nullptr, u"Audit"));
    // Names differing only in case count as different here, unlike the engine names of the storage
    // descriptors.
    EXPECT_FALSE(a->IsEqual(b.get()));
    EXPECT_TRUE(a->IsEqual(c.get()));
    EXPECT_EQ(SaveBody(*a, qmEngineVersion), SaveBody(*c, qmEngineVersion))
        << "the body is the item header alone";
}

// Once the dictionary is read only, changes made through its descriptors fail with one common code
// and message, also when the call is made on a nested descriptor such as the heap.
TEST_F(StorageDescriptorsTest, ChangesOfAReadOnlyDictionaryAreRefused)
{
    auto* record = static_cast<TqmHeapRecordDescriptor*>(
        Dictionary->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
    // The heap must be added before the switch to read only, since the same call is among the
    // refused changes below.
    TqmBaseHeapDescriptor* heap = record->AddHeapDescriptor();
    Dictionary->MakeReadOnly();
    // Some of these calls would have little or nothing to do, such as removing a compression
    // descriptor that was never added. They are refused all the same, so the read-only check does
    // not depend on whether there is something to change.
    std::function<void()> changes[] = {
        [&] { record->SetRecordEngine(u"x"); },
        [&] { record->SetFileNumber(0); },
        [&] { record->AddHeapDescriptor(); },
        [&] { record->RemoveRecordCompressionDescriptor(); },
        [&] { heap->AddBlockHeapDescriptor(); },
        [&] { Dictionary->StreamDescriptor()->SetStreamEngine(u"x"); },
        [&] { Dictionary->AddBlobDescriptor(); },
    };
    for (const auto& change : changes)
    {
        ddtest::TRaised raised = Raised(change);
        EXPECT_EQ(raised.Code, 15500u);
        EXPECT_EQ(raised.Message, u"The data dictionary is read only");
    }
    // The heap's engine name is not covered by the read-only check: this setter succeeds on the
    // very heap that has just refused a block heap.
    heap->SetHeapEngine(u"plain field");
    EXPECT_EQ(heap->HeapEngine(), u"plain field");
}

} // namespace
} // namespace qm
