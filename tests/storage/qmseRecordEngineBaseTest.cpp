/*
 * Checks how a record engine is chosen by the name in a table's record descriptor, how it is bound
 * to its data file, and how a dictionary check reaches the engine's own validation. The fixture
 * takes the static engine out of the registry and registers stub classes under its names, so
 * creation and checks end in the stubs' Make and Validate functions. Validate writes to a shared
 * list that the tests compare. The registry outlives a test, so teardown must put the static
 * engine back.
 */
#include "storage/qmseRecordEngineBase.h"

#include "SubEngineTestSupport.h"

#include "storage/qmseBaseHeap.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmseRecordEngineStatic.h"

#include "platform/WideStrings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qm
{
namespace
{

// One entry for each run of TqmTestRecordEngine::Validate, in call order. It is global because
// Validate is static; SetUp empties it so that entries of an earlier test don't count.
std::vector<std::u16string> gValidated;

// Shows what the family base set up, and which check of the table ran.
class TqmTestRecordEngine : public test::TqmStubRecordEngine
{
    QM_CLASS(TqmTestRecordEngine)

  public:
    using TqmStubRecordEngine::TqmStubRecordEngine;
    static TqmBaseRecordEngine* Make(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                     const TqmBlockAccessList& aFiles)
    {
        return qmNew<TqmTestRecordEngine>(aDescriptor, aTrans, aFiles);
    }
    static void Validate(TqmBaseTableDescriptor* aTable)
    {
        // The full name tells the tables apart: the main table of these tests has an empty one and
        // gives "test ", while a nested table gives for example "test :lines".
        gValidated.push_back(u"test " + aTable->btdFullName());
    }
};

// Inherits its parent's check of the table.
class TqmDerivedRecordEngine : public TqmTestRecordEngine
{
    QM_CLASS(TqmDerivedRecordEngine)

  public:
    using TqmTestRecordEngine::TqmTestRecordEngine;
    // Derived needs its own factory so that the object made has the derived class; otherwise the
    // inherited one would build a TqmTestRecordEngine.
    static TqmBaseRecordEngine* Make(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                     const TqmBlockAccessList& aFiles)
    {
        return qmNew<TqmDerivedRecordEngine>(aDescriptor, aTrans, aFiles);
    }
};

// Abstract: registered, but no engine can be made of it.
class TqmAbstractRecordEngine : public TqmTestRecordEngine
{
    QM_CLASS(TqmAbstractRecordEngine)
};

// The class info carries the factory and the validation function. Derived passes no validation and
// so falls back on its parent's, while Abstract passes a null factory, which makes its creation
// fail.
QM_CLASS_INFO_AS(TqmTestRecordEngine, test::TqmStubRecordEngine::StaticClass(),
                 TqmBaseRecordEngine::TClassInfo, &TqmTestRecordEngine::Make, &TqmTestRecordEngine::Validate)
QM_CLASS_INFO_AS(TqmDerivedRecordEngine, TqmTestRecordEngine::StaticClass(), TqmBaseRecordEngine::TClassInfo,
                 &TqmDerivedRecordEngine::Make)
QM_CLASS_INFO_AS(TqmAbstractRecordEngine, TqmTestRecordEngine::StaticClass(), TqmBaseRecordEngine::TClassInfo,
                 nullptr)

using EnginePtr = std::unique_ptr<TqmBaseRecordEngine>;

class RecordEngineTest : public test::SubEngineFixture
{
  protected:
    void SetUp() override
    {
        // The base fixture comes first because the code below already uses fDict.
        SubEngineFixture::SetUp();
        // The test engine stands under the default names in place of the static record engine.
        qmUnregisterStaticRecordEngine();
        TqmBaseSubEngine::RegisterEngine(TqmTestRecordEngine::StaticClass(), u"sy3fPpxucqv");
        TqmBaseSubEngine::RegisterEngine(TqmTestRecordEngine::StaticClass(), u"Static");
        TqmBaseSubEngine::RegisterEngine(TqmDerivedRecordEngine::StaticClass(), u"Derived");
        TqmBaseSubEngine::RegisterEngine(TqmAbstractRecordEngine::StaticClass(), u"Abstract");
        TqmFieldsDescriptor* fields = fDict->FieldsDescriptor();
        fields->AddField(u"ID", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"Title", u"", qmtNullString, 40, 0, false);
        fields->AddField(u"Amount", u"", qmtCurrency, 0, 0, false);
        gValidated.clear();
    }
    void TearDown() override
    {
        // Classes are taken out in the reverse order of their registration, a derived class before
        // its parent. The call for TqmTestRecordEngine names the class, though it was registered
        // under two names.
        TqmBaseSubEngine::UnregisterEngine(TqmAbstractRecordEngine::StaticClass());
        TqmBaseSubEngine::UnregisterEngine(TqmDerivedRecordEngine::StaticClass());
        TqmBaseSubEngine::UnregisterEngine(TqmTestRecordEngine::StaticClass());
        // Must follow the removal of the stubs, which hold the static engine's names until then.
        // Without it, later tests in the same process would find no static engine.
        qmRegisterStaticRecordEngine();
        SubEngineFixture::TearDown();
    }
};

TEST_F(RecordEngineTest, EngineIsMadeFromTheTablesRecordDescriptor)
{
    // The second and third names differ from the registered ones only in case, so the lookup must
    // ignore case.
    for (std::u16string name : {u"sy3fPpxucqv", u"SY3FPPXUCQV", u"static", u"Derived"})
    {
        fDict->RecordDescriptor()->SetRecordEngine(name);
        EnginePtr engine(TqmBaseRecordEngine::CreateEngine(fDict.get(), fFiles, nullptr));
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->ClassType(), name == u"Derived" ? TqmDerivedRecordEngine::StaticClass()
                                                          : TqmTestRecordEngine::StaticClass());
        EXPECT_EQ(engine->ID(), fDict->RecordDescriptor()->ID());
        EXPECT_NE(engine->ID(), 0);
        EXPECT_EQ(engine->TableVersion(), fMainFile->fiQumraVersion);
        // The file number is still at its default here, which selects the main file.
        EXPECT_EQ(engine->DataFile(), fMain.get());
        ASSERT_EQ(engine->RecordLength(), uint32_t(fDict->FieldsDescriptor()->RecordLength()));
        // The scratch buffer holds a whole record image.
        auto* test = static_cast<TqmTestRecordEngine*>(engine.get());
        ASSERT_NE(test->Scratch(), nullptr);
        // Writing all RecordLength bytes lets a memory checker catch a scratch buffer that is too
        // short.
        std::memset(test->Scratch(), 0xA5, engine->RecordLength());
    }
}

TEST_F(RecordEngineTest, FileNumberSelectsTheDataFile)
{
    // Number 1 stands for the second entry of fFiles, as numbers count from 0.
    fDict->RecordDescriptor()->SetFileNumber(1);
    EnginePtr engine(TqmBaseRecordEngine::CreateEngine(fDict->RecordDescriptor(), fFiles, nullptr));
    EXPECT_EQ(engine->DataFile(), fSecond.get());
    // The table version always comes from the main file.
    EXPECT_EQ(engine->TableVersion(), fMainFile->fiQumraVersion);

    // Files that do not reach the descriptor's file are refused, not read past.
    for (const TqmBlockAccessList& files : {TqmBlockAccessList{fMain.get()}, TqmBlockAccessList{}})
    {
        // With only the main file in the list, the descriptor's file 1 is the one reported. With
        // an empty list the error names file 0, although the descriptor still asks for 1, because
        // the main file is needed as well for the table version.
        std::u16string message = test::ExpectCode(
            10004, [&]
            { EnginePtr e(TqmBaseRecordEngine::CreateEngine(fDict->RecordDescriptor(), files, nullptr)); });
        EXPECT_TRUE(test::Contains(message, files.empty() ? u"no file number 0" : u"no file number 1"))
            << Utf16ToUtf8(message);
    }
}

TEST_F(RecordEngineTest, NoRecordDescriptorGivesNoEngineAndPassesTheCheck)
{
    fDict->RemoveRecordDescriptor();
    EXPECT_EQ(TqmBaseRecordEngine::CreateEngine(fDict.get(), fFiles, nullptr), nullptr);
    // The casts pick the overload: CreateEngine takes either a record descriptor or a table
    // descriptor, and a bare nullptr would fit both.
    EXPECT_EQ(
        TqmBaseRecordEngine::CreateEngine(static_cast<TqmBaseRecordDescriptor*>(nullptr), fFiles, nullptr),
        nullptr);
    EXPECT_EQ(
        TqmBaseRecordEngine::CreateEngine(static_cast<TqmBaseTableDescriptor*>(nullptr), fFiles, nullptr),
        nullptr);
    // Must return without an error and without calling a validation, as the empty list shows.
    TqmBaseRecordEngine::CheckValidDictionary(fDict.get());
    EXPECT_TRUE(gValidated.empty());
}

// The stub has no field rule of its own, so the answer is False for each field, whatever its type,
// and for a null descriptor too.
TEST_F(RecordEngineTest, EngineWithoutItsOwnFieldRuleCannotAddFields)
{
    EnginePtr engine(TqmBaseRecordEngine::CreateEngine(fDict.get(), fFiles, nullptr));
    for (int32_t i = 0; i < fDict->FieldsDescriptor()->FieldCount(); ++i)
        EXPECT_FALSE(engine->CanAddField(fDict->FieldsDescriptor()->FieldDescriptor(i)));
    EXPECT_FALSE(engine->CanAddField(nullptr));
}

TEST_F(RecordEngineTest, CheckAsksTheEnginesOwnOrInheritedValidation)
{
    fDict->RecordDescriptor()->SetRecordEngine(u"static");
    TqmBaseRecordEngine::CheckValidDictionary(fDict.get());
    fDict->RecordDescriptor()->SetRecordEngine(u"derived");
    TqmBaseRecordEngine::CheckValidDictionary(fDict.get());
    // The second entry comes from the derived engine, which has no check of its own: both names
    // lead to the same inherited function.
    EXPECT_EQ(gValidated, (std::vector<std::u16string>{u"test ", u"test "}));
}

TEST_F(RecordEngineTest, UnknownOrAbstractEnginesAreRefusedWithTheFamilyWord)
{
    for (std::u16string name : {u"Columnar", u"", u"Abstract"})
    {
        fDict->RecordDescriptor()->SetRecordEngine(name);
        // The name is quoted as the descriptor holds it, even when empty, and the code appears in
        // hexadecimal and decimal: $3C8F is 15503.
        const std::u16string expected = u"QumraDB: Unknown Record engine: \"" + name + u"\" [$3C8F/15503]";
        // Abstract is left out of the dictionary check because what it lacks is a factory, which
        // matters only when an engine is made.
        if (name != u"Abstract")
        {
            try
            {
                TqmBaseRecordEngine::CheckValidDictionary(fDict.get());
                ADD_FAILURE() << "no error";
            }
            catch (const EqmBaseRecordEngineException& e)
            {
                EXPECT_EQ(e.Message(), expected);
            }
        }
        try
        {
            EnginePtr engine(TqmBaseRecordEngine::CreateEngine(fDict.get(), fFiles, nullptr));
            ADD_FAILURE() << "no error";
        }
        catch (const EqmBaseRecordEngineException& e)
        {
            EXPECT_EQ(e.ErrorCode(), 15503u);
            EXPECT_EQ(e.Message(), expected);
        }
    }
}

TEST_F(RecordEngineTest, StorageStartRegistersTheFamiliesInOrder)
{
    std::vector<TqmClass> families = TqmBaseSubEngine::Families();
    // Gives a family's position in the list, or the list's size if it isn't registered.
    auto at = [&](TqmClass aFamily)
    { return std::find(families.begin(), families.end(), aFamily) - families.begin(); };
    const std::vector<TqmClass> order{TqmBaseRecordEngine::StaticClass(), TqmBaseBlobEngine::StaticClass(),
                                      TqmBaseBlockHeapEngine::StaticClass(),
                                      TqmBaseHeapEngine::StaticClass()};
    for (size_t i = 0; i < order.size(); ++i)
    {
        // The position must be proved valid before it is compared, since a missing family would
        // otherwise seem to stand last. Only the relative order counts, so other families may
        // stand between these four.
        ASSERT_LT(at(order[i]), std::ptrdiff_t(families.size())) << Utf16ToUtf8(order[i]->ClassName());
        if (i > 0)
        {
            EXPECT_LT(at(order[i - 1]), at(order[i]));
        }
    }
    // A concrete engine class leads to its family, whose word goes into messages such as "Unknown
    // Record engine".
    EXPECT_EQ(TqmBaseSubEngine::FamilyOf(TqmTestRecordEngine::StaticClass()).FamilyWord(), u"Record");
    EXPECT_EQ(TqmBaseSubEngine::FamilyOf(TqmBaseBlobEngine::StaticClass()).FamilyWord(), u"BLOB");
}

TEST_F(RecordEngineTest, WholeDictionaryCheckReachesNestedTablesThroughTheFamilies)
{
    TqmNestedTableDescriptor* first = fDict->TablesDescriptor()->AddTable(u"lines");
    first->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
    first->AddRecordDescriptor()->SetRecordEngine(u"Derived");
    TqmNestedTableDescriptor* second = fDict->TablesDescriptor()->AddTable(u"notes");
    // No engine is named here, so the default name applies, which SetUp has given to the test
    // engine; that is why "notes" shows up in the list below.
    second->AddRecordDescriptor();
    TqmBaseSubEngine::CheckValidAll(fDict.get());
    // The main table comes first, then the nested tables in the order they were added. The entry
    // for "lines" comes through the Derived engine's inherited check.
    EXPECT_EQ(gValidated, (std::vector<std::u16string>{u"test ", u"test :lines", u"test :notes"}));

    // An unknown engine deep inside is found by the whole check.
    second->AddBlobDescriptor()->SetBlobEngine(u"Missing");
    std::u16string message = test::ExpectCode(15503, [&] { TqmBaseSubEngine::CheckValidAll(fDict.get()); });
    // The code is the same as for an unknown record engine; only the family word tells which kind
    // of engine is missing.
    EXPECT_EQ(message, u"QumraDB: Unknown BLOB engine: \"Missing\" [$3C8F/15503]");
}

} // namespace
} // namespace qm
