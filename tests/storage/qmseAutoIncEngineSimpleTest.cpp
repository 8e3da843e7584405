/*
 * Tests the counter that hands out automatic record numbers and keeps the last one in a section of
 * the table file's header. Create puts a descriptor into the dictionary and has the engine made
 * from it in a committed transaction; Next and Set then each run in a transaction of their own.
 * Reopen replaces file access and engine but keeps the dictionary, so what is read afterwards
 * comes from the file. The last tests cover how an engine class is found by name and which class
 * checks the descriptor.
 */
#include "storage/qmseAutoIncEngineSimple.h"

#include "TableFileTestSupport.h"

#include "dictionary/qmsdStorageDescriptors.h"
#include "platform/Format.h"

namespace qm
{
namespace
{

using test::ExpectCode;

// Engine names seen by Validate, in call order. It is global because Validate is static and has no
// object to write to, so a test must clear it before use.
std::vector<std::u16string> gChecked;

// An engine with its own descriptor check, and one derived from it that has none of its own.
class TqmCheckedAutoIncEngine : public TqmSimpleAutoIncEngine
{
    QM_CLASS(TqmCheckedAutoIncEngine)

  public:
    using TqmSimpleAutoIncEngine::TqmSimpleAutoIncEngine;
    static TqmBaseAutoIncEngine* Make(TqmBaseAutoIncDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                      const std::vector<TqmBlockAccess*>& aFiles)
    {
        return qmNew<TqmCheckedAutoIncEngine>(aDescriptor, aTrans, aFiles);
    }
    static void Validate(TqmBaseAutoIncDescriptor* aDescriptor)
    {
        // Records the name as the descriptor spells it, not the registered spelling, which is why
        // the last test expects "checked" and "DERIVED".
        gChecked.push_back(aDescriptor->AutoIncEngine());
    }
};

// The final argument enters Validate as this class's descriptor check. The derived class below
// leaves it out, and its descriptors are then checked by this one.
QM_CLASS_INFO_AS(TqmCheckedAutoIncEngine, TqmSimpleAutoIncEngine::StaticClass(),
                 TqmBaseAutoIncEngine::TClassInfo, &TqmCheckedAutoIncEngine::Make,
                 &TqmCheckedAutoIncEngine::Validate)

class TqmDerivedAutoIncEngine : public TqmCheckedAutoIncEngine
{
    QM_CLASS(TqmDerivedAutoIncEngine)

  public:
    using TqmCheckedAutoIncEngine::TqmCheckedAutoIncEngine;
    static TqmBaseAutoIncEngine* Make(TqmBaseAutoIncDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                      const std::vector<TqmBlockAccess*>& aFiles)
    {
        return qmNew<TqmDerivedAutoIncEngine>(aDescriptor, aTrans, aFiles);
    }
};

QM_CLASS_INFO_AS(TqmDerivedAutoIncEngine, TqmCheckedAutoIncEngine::StaticClass(),
                 TqmBaseAutoIncEngine::TClassInfo, &TqmDerivedAutoIncEngine::Make)

class AutoIncEngineTest : public test::TableFileFixture
{
  protected:
    void SetUp() override
    {
        // The base fixture must be up before a table file can be made. TearDown runs the other way
        // round: engine, dictionary, then the file fixture.
        TableFileFixture::SetUp();
        fDictionary.reset(qmNew<TqmDataDictionary>());
        NewTableFile(u"/db/counter.qm1");
    }
    void TearDown() override
    {
        fEngine.reset();
        fDictionary.reset();
        TableFileFixture::TearDown();
    }

    // A new counter (the table is created): plain descriptor for aStep 0, else an advanced one.
    void Create(uint32_t aInitial = 1, uint32_t aStep = 0)
    {
        if (aStep == 0)
            fDictionary->AddAutoIncDescriptor();
        else
        {
            auto* d = static_cast<TqmAdvAutoIncDescriptor*>(
                fDictionary->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass()));
            d->SetInitialValue(aInitial);
            d->SetStep(aStep);
        }
        // Creating the engine for a new table writes to the file header, so it needs a
        // transaction, and the commit makes the counter last. Reopen passes nullptr instead, as
        // the counter is in the file by then.
        test::TestTransaction trans(fBm);
        fEngine.reset(TqmBaseAutoIncEngine::CreateEngine(fDictionary.get(), Files(), &trans));
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk);
    }
    void Reopen()
    {
        // The engine works on the access to the old file, so it has to go before that file is
        // closed and opened again.
        fEngine.reset();
        ReopenTableFile(u"/db/counter.qm1");
        fEngine.reset(TqmBaseAutoIncEngine::CreateEngine(fDictionary.get(), Files(), nullptr));
    }
    uint32_t Next()
    {
        // Every number is committed by itself. If NextAutoIncValue throws, Commit is not reached
        // and the transaction ends without it.
        test::TestTransaction trans(fBm);
        uint32_t value = fEngine->NextAutoIncValue(&trans);
        trans.Commit();
        EXPECT_TRUE(trans.LastFlushOk);
        return value;
    }
    void Set(uint32_t aValue)
    {
        test::TestTransaction trans(fBm);
        // Sets the last number handed out, not the next one: after Set(41) Next returns 42.
        fEngine->SetAutoIncValue(&trans, aValue);
        trans.Commit();
    }
    std::vector<uint32_t> NextValues(int aCount)
    {
        std::vector<uint32_t> values;
        for (int i = 0; i < aCount; ++i)
            values.push_back(Next());
        return values;
    }

    Owned<TqmDataDictionary> fDictionary;
    Owned<TqmBaseAutoIncEngine> fEngine;
    // Numbers the table files, so that each case in the first test starts on a file of its own.
    int fTables = 0;
};

TEST_F(AutoIncEngineTest, CountersHandOutFromTheInitialValueByTheStep)
{
    struct Case
    {
        uint32_t initial, step;
        // What the counter reads before it has handed out a number: the initial value minus the
        // step, modulo 2^32. From 1 by 5 that is 1 - 5 = -4, stored as 0xFFFFFFFC, and adding 5
        // wraps round to 1. The plain descriptor of step 0 counts by one and so starts at 0.
        uint32_t fresh;
        std::vector<uint32_t> values;
    };
    for (const Case& c : std::vector<Case>{{1, 0, 0, {1, 2, 3}},
                                           {1, 1, 0, {1, 2, 3}},
                                           {1, 5, 0xFFFFFFFCu, {1, 6, 11}},
                                           {100, 10, 90, {100, 110, 120}},
                                           {3, 7, 0xFFFFFFFCu, {3, 10, 17}},
                                           {4294967295u, 1, 4294967294u, {4294967295u}}})
    {
        SCOPED_TRACE(testing::Message() << c.initial << " by " << c.step);
        // The engine is dropped before the table is closed and its access freed. The dictionary is
        // replaced too, as it still holds the descriptor of the case before.
        fEngine.reset();
        CloseTable(fFile);
        fAccess.reset();
        fDictionary.reset(qmNew<TqmDataDictionary>());
        NewTableFile(u"/db/counter" + IntToStr(int64_t(++fTables)) + u".qm1");
        Create(c.initial, c.step);
        EXPECT_EQ(fEngine->ReadAutoIncValue(nullptr), c.fresh);
        EXPECT_EQ(NextValues(int(c.values.size())), c.values);
        // Reading does not advance the counter; it returns the number handed out last.
        EXPECT_EQ(fEngine->ReadAutoIncValue(nullptr), c.values.back());
    }
}

TEST_F(AutoIncEngineTest, HeaderSectionHoldsTheLastValueAndSurvivesReopening)
{
    Create(1, 0);
    ASSERT_NE(dynamic_cast<TqmSimpleAutoIncEngine*>(fEngine.get()), nullptr);
    EXPECT_EQ(fEngine->ID(), fDictionary->AutoIncDescriptor()->ID());
    EXPECT_EQ(NextValues(2), (std::vector<uint32_t>{1, 2}));
    {
        std::unique_ptr<TqmBaseFileHeaderAccess, FreeObject> header(fAccess->HeaderAccess(nullptr, false));
        // Registering the same name and size again yields the section the engine already uses, so
        // the test can look at the stored value directly.
        const uint16_t section = header->RegisterHeaderSection("AutoInc", 4, false, false);
        EXPECT_EQ(section, static_cast<TqmSimpleAutoIncEngine*>(fEngine.get())->HeaderSection());
        EXPECT_EQ(qmGetCardinal(header->Header, section), 2u);
    }
    Reopen();
    EXPECT_EQ(fEngine->ReadAutoIncValue(nullptr), 2u);
    EXPECT_EQ(Next(), 3u);
    Set(41);
    EXPECT_EQ(Next(), 42u);
    Reopen();
    EXPECT_EQ(Next(), 43u);
}

TEST_F(AutoIncEngineTest, ExhaustedCounterIsRefusedAndKeepsItsValue)
{
    Create(1, 1);
    Set(4294967295u);
    test::TestTransaction trans(fBm);
    // The next number would be 2^32 and wrap to 0. It is refused with an error, and the read below
    // shows that the stored value was not touched.
    std::u16string message = ExpectCode(9731, [&] { fEngine->NextAutoIncValue(&trans); });
    EXPECT_EQ(message, u"QumraDB: Maximum AutoInc value has been reached [$2603/9731]");
    EXPECT_EQ(fEngine->ReadAutoIncValue(&trans), 4294967295u);
    trans.Rollback();

    // With a step of 5 the last value that fits is handed out, the next refused.
    fEngine.reset();
    CloseTable(fFile);
    fAccess.reset();
    fDictionary.reset(qmNew<TqmDataDictionary>());
    NewTableFile(u"/db/counter2.qm1");
    Create(1, 5);
    // 4294967290 + 5 is exactly 4294967295, the greatest 32-bit value. One more step would wrap to
    // 4.
    Set(4294967290u);
    EXPECT_EQ(Next(), 4294967295u);
    ExpectCode(9731, [&] { Next(); });
    EXPECT_EQ(fEngine->ReadAutoIncValue(nullptr), 4294967295u);

    // From 1 by 2 the last odd value would read as a fresh counter and start over at 1: the
    // counter ends one step before it instead of handing out 1, 3, ... again.
    fEngine.reset();
    CloseTable(fFile);
    fAccess.reset();
    fDictionary.reset(qmNew<TqmDataDictionary>());
    NewTableFile(u"/db/counter3.qm1");
    Create(1, 2);
    // 1 - 2 wraps to 4294967295, so the fresh mark is itself an odd number that counting by 2
    // would arrive at.
    EXPECT_EQ(fEngine->ReadAutoIncValue(nullptr), 4294967295u);
    EXPECT_EQ(Next(), 1u);
    Set(4294967291u);
    // 4294967291 + 2 = 4294967293 is still handed out. The step after it would give 4294967295,
    // the fresh mark, and is refused although it fits into 32 bits.
    EXPECT_EQ(Next(), 4294967293u);
    ExpectCode(9731, [&] { Next(); });
    EXPECT_EQ(fEngine->ReadAutoIncValue(nullptr), 4294967293u);
}

TEST_F(AutoIncEngineTest, RollbackLeavesTheCounterAsBefore)
{
    Create(1, 0);
    EXPECT_EQ(NextValues(3), (std::vector<uint32_t>{1, 2, 3}));
    {
        test::TestTransaction trans(fBm);
        EXPECT_EQ(fEngine->NextAutoIncValue(&trans), 4u);
        EXPECT_EQ(fEngine->NextAutoIncValue(&trans), 5u);
        // Read without a transaction, the counter shows the last committed value, while the open
        // transaction has already moved on to 5.
        EXPECT_EQ(fEngine->ReadAutoIncValue(nullptr), 3u) << "not seen outside the transaction";
        trans.Rollback();
    }
    EXPECT_EQ(fEngine->ReadAutoIncValue(nullptr), 3u);
    {
        test::TestTransaction trans(fBm);
        EXPECT_EQ(fEngine->NextAutoIncValue(&trans), 4u);
        trans.StartNested(true);
        EXPECT_EQ(fEngine->NextAutoIncValue(&trans), 5u);
        fEngine->SetAutoIncValue(&trans, 1000);
        // Undoes just the nested level, that is the 5 and the 1000. The 4 belongs to the outer
        // level, survives and is written by the commit, so after reopening the next number is 5.
        trans.Rollback();
        EXPECT_EQ(fEngine->ReadAutoIncValue(&trans), 4u);
        trans.Commit();
    }
    Reopen();
    EXPECT_EQ(Next(), 5u);
}

TEST_F(AutoIncEngineTest, EnginesAreMadeOnlyForKnownNamesAndFiles)
{
    // No descriptor, no engine; the check passes.
    EXPECT_EQ(TqmBaseAutoIncEngine::CreateEngine(fDictionary.get(), Files(), nullptr), nullptr);
    EXPECT_NO_THROW(TqmBaseAutoIncEngine::CheckValidDictionary(fDictionary.get()));

    TqmBaseAutoIncDescriptor* d = fDictionary->AddAutoIncDescriptor();
    // The same engine name as further down, in other letter case: names are looked up without
    // regard to case.
    d->SetAutoIncEngine(u"SY3FPPXUCQV");
    EXPECT_NO_THROW(TqmBaseAutoIncEngine::CheckValidDictionary(fDictionary.get()));

    d->SetAutoIncEngine(u"Counter");
    const std::u16string unknown = u"QumraDB: Unknown autoinc engine: \"Counter\" [$3C8F/15503]";
    EXPECT_EQ(ExpectCode(15503, [&] { TqmBaseAutoIncEngine::CheckValidDictionary(fDictionary.get()); }),
              unknown);
    EXPECT_EQ(
        ExpectCode(15503, [&] { TqmBaseAutoIncEngine::CreateEngine(fDictionary.get(), Files(), nullptr); }),
        unknown);

    // The descriptor's file must be one of the table's files.
    d->SetAutoIncEngine(u"sy3fPpxucqv");
    // The descriptor refers to file number 0, which an empty list does not have. A list whose
    // entry 0 is null is refused in the same way below.
    EXPECT_EQ(ExpectCode(10004, [&] { TqmBaseAutoIncEngine::CreateEngine(fDictionary.get(), {}, nullptr); }),
              u"QumraDB: The table has no file number 0 [$2714/10004]");
    ExpectCode(10004,
               [&] {
                   TqmBaseAutoIncEngine::CreateEngine(fDictionary.get(),
                                                      std::vector<TqmBlockAccess*>{nullptr}, nullptr);
               });
}

TEST_F(AutoIncEngineTest, DescriptorIsCheckedByTheNamedClassOrItsNearestAncestor)
{
    // The registry outlives the test, so both classes are unregistered again at the end.
    TqmBaseSubEngine::RegisterEngine(TqmCheckedAutoIncEngine::StaticClass(), u"Checked");
    TqmBaseSubEngine::RegisterEngine(TqmDerivedAutoIncEngine::StaticClass(), u"Derived");
    gChecked.clear();
    TqmBaseAutoIncDescriptor* d = fDictionary->AddAutoIncDescriptor();
    for (const char16_t* name : {u"sy3fPpxucqv", u"checked", u"DERIVED"})
    {
        d->SetAutoIncEngine(name);
        TqmBaseAutoIncEngine::CheckValidDictionary(fDictionary.get());
    }
    TqmBaseSubEngine::UnregisterEngine(TqmDerivedAutoIncEngine::StaticClass());
    TqmBaseSubEngine::UnregisterEngine(TqmCheckedAutoIncEngine::StaticClass());
    // The first name leaves no entry, as its class does not use Validate. "DERIVED" leaves one
    // because the search for a check moves up to the parent class.
    EXPECT_EQ(gChecked, (std::vector<std::u16string>{u"checked", u"DERIVED"}));
}

} // namespace
} // namespace qm
