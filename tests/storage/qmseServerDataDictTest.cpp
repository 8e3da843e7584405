/*
 * Checks the server's data dictionary as it is stored inside a table file, together with the
 * stream and auto-increment engines chosen by name. Most tests build a sample dictionary, write it
 * in a transaction, reopen the file and read the dictionary back through a stream engine. Opening
 * needs a fixed order: the stream engine is created from the file header, the dictionary is read
 * through it, and only then can Initialize give the engine its ID. Other tests cover the order of
 * validity checks, the read-only state and the usable size of a block.
 */
#include "storage/qmseServerDataDict.h"

#include "TableFileTestSupport.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "foundation/qmllStreams.h"
#include "storage/qmsrEncryptionEngineBase.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"

namespace qm
{
namespace
{

using test::ExpectCode;

// Adds a sample dictionary and table creation to the shared table file fixture, which supplies the
// block manager, file access and reopening used here.
class ServerDataDictTest : public test::TableFileFixture
{
  protected:
    // A table with fields, an index, a nested table and an auto-increment counter from 100 by 10.
    Owned<TqmServerDataDict> NewDictionary()
    {
        Owned<TqmServerDataDict> d(qmNew<TqmServerDataDict>());
        TqmFieldsDescriptor* fields = d->FieldsDescriptor();
        fields->AddField(u"id", u"key", qmtAutoInc, 0, 0, false);
        fields->AddField(u"question", u"", qmtWideString, 40, 0, false);
        fields->AddField(u"hantei", u"", qmtInt32, 0, 0, false);
        auto* byId = static_cast<TqmCompKeyDescriptor*>(
            d->IndicesDescriptor()->AddIndex(u"ById", 0, idNone)->KeyDescriptor());
        // Key on field 0, which is "id", the first field added above.
        byId->Add(0);
        auto* autoInc = static_cast<TqmAdvAutoIncDescriptor*>(
            d->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass()));
        // Values other than 1 make it visible that both settings survive storage; the read-back
        // test expects them again and derives the counter's start from them.
        autoInc->SetInitialValue(100);
        autoInc->SetStep(10);
        TqmNestedTableDescriptor* nested = d->TablesDescriptor()->AddTable(u"qzrecord");
        nested->FieldsDescriptor()->AddField(u"answer", u"", qmtNullString, 10, 0, false);
        nested->AddRecordDescriptor();
        return d;
    }

    // A new table file holding aDictionary, made in one transaction as the server creates a table.
    void CreateTable(const std::u16string& aName, TqmServerDataDict& aDictionary,
                     const std::u16string& aStreamEngine = u"sy3fPpxucqv")
    {
        // Everything happens in one transaction, and both engines are created before the
        // dictionary is written. Whatever their creation records in the descriptors is therefore
        // stored too; the read-back test compares the engines' IDs with the stored ones.
        test::TestTransaction trans(fBm);
        NewTableFile(aName, &trans, aStreamEngine);
        Owned<TqmBaseStreamEngine> streams(
            TqmBaseStreamEngine::CreateEngine(&aDictionary, fAccess.get(), &trans));
        Owned<TqmBaseAutoIncEngine> autoInc(
            TqmBaseAutoIncEngine::CreateEngine(&aDictionary, Files(), &trans));
        aDictionary.WriteToFile(streams.get(), &trans, qmEngineVersion);
        trans.Commit();
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(trans.LastFlushOk);
    }
};

TEST_F(ServerDataDictTest, DictionaryReadBackAfterReopenThroughEnginesChosenByName)
{
    Owned<TqmServerDataDict> written = NewDictionary();
    CreateTable(u"/db/qzsc.qm1", *written);
    // Writing to a file turns the dictionary read-only and names it after the file: /db/qzsc.qm1
    // gives "qzsc", without folder and extension.
    EXPECT_TRUE(written->ReadOnly());
    EXPECT_EQ(written->BaseName(), u"qzsc");

    ReopenTableFile(u"/db/qzsc.qm1");
    // Opened without a dictionary: the stream engine comes from block 0 and has no ID yet.
    Owned<TqmBaseStreamEngine> streams(TqmBaseStreamEngine::CreateEngine(
        static_cast<TqmBaseStreamDescriptor*>(nullptr), fAccess.get(), nullptr));
    // The type shows that the engine name in the file header was resolved to this class, since no
    // descriptor was passed.
    ASSERT_NE(dynamic_cast<TqmSimpleStreamEngine*>(streams.get()), nullptr);
    EXPECT_EQ(streams->ID(), 0);
    EXPECT_EQ(streams->TableVersion(), qmEngineVersion);

    Owned<TqmServerDataDict> read(qmNew<TqmServerDataDict>());
    read->ReadFromFile(streams.get(), nullptr);
    // Compared from both sides, because each object runs its own IsEqual and one could miss what
    // the other sees.
    EXPECT_TRUE(read->IsEqual(written.get()));
    EXPECT_TRUE(written->IsEqual(read.get()));
    EXPECT_TRUE(read->ReadOnly());
    EXPECT_EQ(read->BaseName(), u"qzsc");
    EXPECT_EQ(read->HeaderSignature, qmSignatureV2);
    EXPECT_EQ(read->Version(), written->Version());

    // The ID is stored in the dictionary, so the engine can take it over only after the dictionary
    // has been read.
    streams->Initialize(read.get());
    EXPECT_EQ(streams->ID(), read->StreamDescriptor()->ID());
    EXPECT_NE(streams->ID(), 0);

    Owned<TqmBaseAutoIncEngine> autoInc(TqmBaseAutoIncEngine::CreateEngine(read.get(), Files(), nullptr));
    auto* simple = dynamic_cast<TqmSimpleAutoIncEngine*>(autoInc.get());
    ASSERT_NE(simple, nullptr);
    EXPECT_EQ(simple->ID(), read->AutoIncDescriptor()->ID());
    EXPECT_EQ(simple->InitialValue(), 100u);
    EXPECT_EQ(simple->Step(), 10u);
    // The counter starts one step below the initial value: 100 - 10 = 90, so that the next step
    // gives 100.
    EXPECT_EQ(autoInc->ReadAutoIncValue(nullptr), 90u);

    // "DICT" is the only named stream of a new table and is not counted as a user stream.
    TStringList names;
    EXPECT_EQ(streams->GetNamedStreamList(nullptr, names), 0u);
    EXPECT_EQ(names.Text(), u"DICT\r\n");
    // Starts at a wrong value, so the 0 expected below proves that the call filled it in.
    uint32_t count = 99;
    EXPECT_EQ(streams->GetNamedStreamCount(nullptr, count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(ServerDataDictTest, ServerDictionaryEqualsPlainDictionaryOfTheSameContent)
{
    Owned<TqmServerDataDict> server = NewDictionary();
    Owned<TqmDataDictionary> plain(qmNew<TqmDataDictionary>());
    // Copies the content through memory without a table file, so the two objects differ in class
    // but not in content.
    TqmMemoryStream stream;
    server->WriteToStream(stream, qmEngineVersion);
    // Writing leaves the position at the end; reading has to begin at the start.
    stream.SetPosition(0);
    plain->ReadFromStream(stream, server->BaseName());
    EXPECT_TRUE(server->IsEqual(plain.get()));
    EXPECT_TRUE(plain->IsEqual(server.get()));

    // One extra field on one side must make the comparison fail in both directions.
    plain->FieldsDescriptor()->AddField(u"extra", u"", qmtInt32, 0, 0, false);
    EXPECT_FALSE(server->IsEqual(plain.get()));
    EXPECT_FALSE(plain->IsEqual(server.get()));
}

// The dictionary names a known engine and the file header an unknown one. The header wins, both
// while the file is being created and after it is reopened.
TEST_F(ServerDataDictTest, UnknownStreamEngineInTheFileHeaderIsRefusedWhateverTheDictionaryNames)
{
    const std::u16string expected = u"QumraDB: Unknown stream engine: \"qm9Streams\" [$3C8F/15503]";
    Owned<TqmServerDataDict> d = NewDictionary();
    // Makes sure that the unknown name can come only from the file header.
    ASSERT_EQ(d->StreamDescriptor()->StreamEngine(), u"sy3fPpxucqv");
    {
        test::TestTransaction trans(fBm);
        NewTableFile(u"/db/odd.qm1", &trans, u"qm9Streams");
        EXPECT_EQ(
            ExpectCode(15503, [&] { TqmBaseStreamEngine::CreateEngine(d.get(), fAccess.get(), &trans); }),
            expected);
        // Commits although the engine was refused, so that the header with its odd name is in the
        // file when it is reopened.
        trans.Commit();
    }
    ReopenTableFile(u"/db/odd.qm1");
    EXPECT_EQ(fFile->fiStreamEngineName, u"qm9Streams");
    // Caught by hand to pin the exception class too; ExpectCode is given only the number.
    try
    {
        TqmBaseStreamEngine::CreateEngine(d.get(), fAccess.get(), nullptr);
        ADD_FAILURE() << "no error";
    }
    catch (const EqmStreamEngineException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 15503u);
        EXPECT_EQ(e.Message(), expected);
    }
}

// Each case changes a fresh valid dictionary and names the error CheckValid must raise. Cases with
// two faults fix the order: the first check to fail decides, so 10004 comes before 15504, and
// 15504 before 15503.
TEST_F(ServerDataDictTest, CheckRunsDictionaryThenHeaderFormatThenEveryStorageFamily)
{
    struct Case
    {
        const char* what;
        std::function<void(TqmServerDataDict&)> change;
        // 0 means that the dictionary must pass.
        uint32_t code;
        std::u16string message; // empty: not compared
    };
    const std::vector<Case> cases{
        {"valid", [](TqmServerDataDict&) {}, 0, u""},
        {"no stream descriptor", [](TqmServerDataDict& d) { d.RemoveStreamDescriptor(); }, 10004, u""},
        {"unregistered header format",
         [](TqmServerDataDict& d) { d.HeaderSignature = qmDictionarySignature("QM!9"); }, 15504, u""},
        {"unknown stream engine",
         [](TqmServerDataDict& d) { d.StreamDescriptor()->SetStreamEngine(u"Bogus"); }, 15503,
         u"QumraDB: Unknown stream engine: \"Bogus\" [$3C8F/15503]"},
        {"unknown auto-increment engine",
         [](TqmServerDataDict& d) { d.AutoIncDescriptor()->SetAutoIncEngine(u"Counter"); }, 15503,
         u"QumraDB: Unknown autoinc engine: \"Counter\" [$3C8F/15503]"},
        {"dictionary before header format",
         [](TqmServerDataDict& d)
         {
             // Both faults are present at once; the missing stream descriptor is reported, not the
             // header format.
             d.HeaderSignature = qmDictionarySignature("QM!9");
             d.RemoveStreamDescriptor();
         },
         10004, u""},
        {"header format before the families",
         [](TqmServerDataDict& d)
         {
             // The engine fault is set first, yet the header format is reported, so the order of
             // the checks counts and not that of the changes.
             d.AutoIncDescriptor()->SetAutoIncEngine(u"Counter");
             d.HeaderSignature = qmDictionarySignature("QM!9");
         },
         15504, u""},
        {"stream family before auto-increment family",
         [](TqmServerDataDict& d)
         {
             // Both faults give 15503, so only the message shows which family was checked first.
             d.AutoIncDescriptor()->SetAutoIncEngine(u"Counter");
             d.StreamDescriptor()->SetStreamEngine(u"Bogus");
         },
         15503, u"QumraDB: Unknown stream engine: \"Bogus\" [$3C8F/15503]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so no change carries over into the next.
        Owned<TqmServerDataDict> d = NewDictionary();
        c.change(*d);
        if (c.code == 0)
        {
            EXPECT_NO_THROW(d->CheckValid(false));
            continue;
        }
        std::u16string message = ExpectCode(c.code, [&] { d->CheckValid(false); });
        if (!c.message.empty())
        {
            EXPECT_EQ(message, c.message);
        }
    }
}

// A file that has a stream engine but never had a dictionary written to it must give a clear error
// and leave the dictionary object unlocked.
TEST_F(ServerDataDictTest, FileWithoutDictionaryStreamIsRefused)
{
    NewTableFile(u"/db/empty.qm1");
    {
        // Creates and commits the stream engine but leaves out WriteToFile, the step that would
        // store a dictionary.
        test::TestTransaction trans(fBm);
        Owned<TqmBaseStreamEngine> streams(TqmBaseStreamEngine::CreateEngine(
            static_cast<TqmBaseStreamDescriptor*>(nullptr), fAccess.get(), &trans));
        trans.Commit();
    }
    ReopenTableFile(u"/db/empty.qm1");
    Owned<TqmBaseStreamEngine> streams(TqmBaseStreamEngine::CreateEngine(
        static_cast<TqmBaseStreamDescriptor*>(nullptr), fAccess.get(), nullptr));
    Owned<TqmServerDataDict> d(qmNew<TqmServerDataDict>());
    std::u16string message = ExpectCode(9992, [&] { d->ReadFromFile(streams.get(), nullptr); });
    // The message names the file concerned; 2708 in the bracket is 9992 in hexadecimal.
    EXPECT_EQ(message, u"QumraDB: The data dictionary is missing (" + fFile->fiName + u") [$2708/9992]");
    // A successful read makes the dictionary read-only; a failed one must not.
    EXPECT_FALSE(d->ReadOnly());
}

TEST_F(ServerDataDictTest, ReadOnlyIsLiftedOnlyAroundSchemaChanges)
{
    Owned<TqmServerDataDict> d = NewDictionary();
    CreateTable(u"/db/ro.qm1", *d);
    auto addField = [&] { d->FieldsDescriptor()->AddField(u"later", u"", qmtInt16, 0, 0, false); };
    // CreateTable has written the dictionary, which made it read-only, so adding a field is
    // refused with 15500.
    ExpectCode(15500, addField);

    d->ForceOffReadOnly();
    EXPECT_FALSE(d->ReadOnly());
    EXPECT_NO_THROW(addField());
    d->ForceOnReadOnly();
    EXPECT_TRUE(d->ReadOnly());
    // A second field name is used, so the refusal cannot be a complaint about a duplicate "later".
    ExpectCode(15500, [&] { d->FieldsDescriptor()->AddField(u"more", u"", qmtInt16, 0, 0, false); });

    // The changed dictionary is written over the old one and read back.
    d->ForceOffReadOnly();
    {
        test::TestTransaction trans(fBm);
        Owned<TqmBaseStreamEngine> streams(TqmBaseStreamEngine::CreateEngine(
            static_cast<TqmBaseStreamDescriptor*>(nullptr), fAccess.get(), nullptr));
        // An engine opened without a dictionary has ID 0. It needs the ID from the dictionary
        // before it can write over the existing table's streams.
        streams->Initialize(d.get());
        d->WriteToFile(streams.get(), &trans, qmEngineVersion);
        trans.Commit();
    }
    // Writing has locked the dictionary again, with no call to ForceOnReadOnly this time.
    EXPECT_TRUE(d->ReadOnly());
    ReopenTableFile(u"/db/ro.qm1");
    Owned<TqmBaseStreamEngine> streams(TqmBaseStreamEngine::CreateEngine(
        static_cast<TqmBaseStreamDescriptor*>(nullptr), fAccess.get(), nullptr));
    Owned<TqmServerDataDict> read(qmNew<TqmServerDataDict>());
    read->ReadFromFile(streams.get(), nullptr);
    // A field index of 0 or more means that the name was found.
    EXPECT_GE(read->GetFieldFromName(u"later"), 0);
    EXPECT_TRUE(read->IsEqual(d.get()));
}

TEST_F(ServerDataDictTest, UsableBlockSizeLeavesOutEncryptionAndHeaderFormatSpace)
{
    // Asked from the engine instead of written as a number. The 8k case below uses the same
    // amount, so it holds only while the engine reserves equal space for 4k and 8k blocks.
    const uint32_t cipherSpace =
        TqmBaseEncryptionEngine::ReservedSpacePerBlock(qmBlowfishRC4EngineName, false, qmbs4k);
    // With 0 the encrypted cases would expect the same as the unencrypted ones and prove nothing.
    ASSERT_GT(cipherSpace, 0u);
    struct Case
    {
        TqmDictionarySignature signature;
        std::u16string encryption;
        TqmBlockSize size;
        uint32_t expected;
    };
    // The V2 header format takes 4 bytes from each block, V1 takes none, and encryption takes its
    // own share on top. Unencrypted V2 leaves 4096 - 4 = 4092 bytes of a 4k block and 65532 of a
    // 64k block.
    for (const Case& c : std::vector<Case>{
             {qmDictionarySignatureV2, u"", qmbs4k, 4096 - 4},
             {qmDictionarySignatureV2, u"", qmbs64k, 65536 - 4},
             {qmDictionarySignatureV1, u"", qmbs4k, 4096},
             {qmDictionarySignatureV2, qmBlowfishRC4EngineName, qmbs4k, 4096 - cipherSpace - 4},
             {qmDictionarySignatureV1, qmBlowfishRC4EngineName, qmbs8k, 8192 - cipherSpace},
         })
    {
        Owned<TqmServerDataDict> d(qmNew<TqmServerDataDict>());
        // Signature and encryption name are all the calculation needs, so the dictionary gets no
        // fields or other descriptors.
        d->HeaderSignature = c.signature;
        d->EncryptionEngine = c.encryption;
        EXPECT_EQ(d->UsableBlockSize(c.size), c.expected);
        // Plain dictionaries keep the whole block.
        Owned<TqmDataDictionary> plain(qmNew<TqmDataDictionary>());
        // Given the same settings as the server dictionary, so the different result comes from the
        // class alone.
        plain->HeaderSignature = c.signature;
        plain->EncryptionEngine = c.encryption;
        EXPECT_EQ(plain->UsableBlockSize(c.size), qmBlockSizeBytes(c.size));
    }
    // An unknown encryption engine is an unknown engine, not a silent zero.
    Owned<TqmServerDataDict> d(qmNew<TqmServerDataDict>());
    d->EncryptionEngine = u"NoCipher";
    ExpectCode(15503, [&] { d->UsableBlockSize(qmbs4k); });
}

} // namespace
} // namespace qm
