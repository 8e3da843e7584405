/*
 * Checks that storage engines are found through a registry keyed by name, where the name comes
 * from the class name of a descriptor or of another engine. Small test engines keep the arguments
 * they were built with, so a test can tell which object CreateFor made and what it was given. The
 * usual path is a CreateFor call that fails because the name is unknown, then RegisterEngine, then
 * the same call succeeding. Registrations go through static calls and outlive a fixture object, so
 * each test has to leave the registry without its engines.
 */
#include "storage/qmseRefIntegrityEngineBase.h"

#include "storage/qmseFulltextEngineBase.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdTableDescriptor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qm
{
namespace
{

// Descriptor classes whose names spell "Descriptor" and "TableEngine" in other letter case.
class TqmOddRefIntegrityDESCRIPTOR : public TqmRefIntegrityDescriptor
{
    QM_CLASS(TqmOddRefIntegrityDESCRIPTOR)

  public:
    using TqmRefIntegrityDescriptor::TqmRefIntegrityDescriptor;
};
// Plain class info is enough here: the test builds this descriptor itself, and only its class name
// matters to the lookup.
QM_CLASS_INFO(TqmOddRefIntegrityDESCRIPTOR, TqmRefIntegrityDescriptor)

class TqmTestRefIntegrityEngine : public TqmBaseRefIntegrityEngine
{
    QM_CLASS(TqmTestRefIntegrityEngine)

  public:
    // Both pointers go to the base and are also kept here, so a test can compare them with what it
    // handed to CreateFor.
    TqmTestRefIntegrityEngine(TqmRefIntegrityDescriptor* aDescriptor, TqmAbstractCursor* aCursor)
        : TqmBaseRefIntegrityEngine(aDescriptor, aCursor), Descriptor(aDescriptor), Cursor(aCursor)
    {
    }
    uint32_t Notify(TqmEngineAction, bool, std::span<const TqmEngineArg>) override { return 0; }

    TqmRefIntegrityDescriptor* Descriptor;
    TqmAbstractCursor* Cursor;
};
// The factory form takes the class info type of the engine family as well, which lets CreateFor
// build an instance from the registered class.
QM_FACTORY_CLASS_INFO(TqmTestRefIntegrityEngine, TqmBaseRefIntegrityEngine, TqmRefIntegrityEngineClassInfo)

class TqmTestFulltextTableEngine : public TqmBaseFulltextTableEngine
{
    QM_CLASS(TqmTestFulltextTableEngine)

  public:
    TqmTestFulltextTableEngine(TqmFulltextDescriptor* aDescriptor, const TqmBlockAccessList& aFiles,
                               TqmBaseIndicesEngine* aIndices, TqmBaseTransaction* aTrans)
        : TqmBaseFulltextTableEngine(aDescriptor, aFiles, aIndices, aTrans), Descriptor(aDescriptor),
          FileCount(aFiles.size()), Indices(aIndices)
    {
    }
    TqmFulltextDescriptor* Descriptor;
    // Only the number of files is kept, so the list may hold null entries.
    size_t FileCount;
    TqmBaseIndicesEngine* Indices;
};
QM_FACTORY_CLASS_INFO(TqmTestFulltextTableEngine, TqmBaseFulltextTableEngine, TqmFulltextTableEngineClassInfo)

class TqmOddFulltextTABLEENGINE : public TqmTestFulltextTableEngine
{
    QM_CLASS(TqmOddFulltextTABLEENGINE)

  public:
    using TqmTestFulltextTableEngine::TqmTestFulltextTableEngine;
};
// Inherits the constructor and fields of the test table engine; what differs is the class name,
// from which the cursor engine's name is derived.
QM_FACTORY_CLASS_INFO(TqmOddFulltextTABLEENGINE, TqmTestFulltextTableEngine, TqmFulltextTableEngineClassInfo)

class TqmTestFulltextCursorEngine : public TqmBaseFulltextCursorEngine
{
    QM_CLASS(TqmTestFulltextCursorEngine)

  public:
    TqmTestFulltextCursorEngine(TqmBaseFulltextTableEngine* aTable, TqmAbstractCursor* aCursor)
        : TqmBaseFulltextCursorEngine(aTable, aCursor), Table(aTable), Cursor(aCursor)
    {
    }
    uint32_t UpdateIndex(TqmBaseTransaction*, PqmByteArray, int64_t, PqmByteArray, int64_t) override
    {
        return 0;
    }

    TqmBaseFulltextTableEngine* Table;
    TqmAbstractCursor* Cursor;
};
QM_FACTORY_CLASS_INFO(TqmTestFulltextCursorEngine, TqmBaseFulltextCursorEngine,
                      TqmFulltextCursorEngineClassInfo)

template <class T> struct Freer
{
    // Objects made by qmNew or CreateFor are given back through qmFree instead of delete.
    // unique_ptr skips the call for a null pointer, so an empty CreateFor result can be held as
    // well.
    void operator()(T* aObject) const { qmFree(aObject); }
};
template <class T> using Owned = std::unique_ptr<T, Freer<T>>;

// Starts the dictionary modules and an empty dictionary for each test, and undoes both afterwards
// together with the engine registrations. Engines held in a test's local variables are freed when
// its body ends, before TearDown frees the dictionary whose descriptors they point to.
class EngineLookupTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The base dictionary module starts before the two that extend it, and all three run
        // before the first dictionary is created.
        qmStartDataDictionary();
        qmStartDataDictionaryRefInt();
        qmStartDataDictionaryFulltext();
        fDict.reset(qmNew<TqmDataDictionary>());
    }
    void TearDown() override
    {
        // The dictionary goes first, while the modules that its descriptors belong to are still
        // running.
        fDict.reset();
        // All test engines are unregistered whichever of them the test registered. A name left
        // behind would let a later ExpectUnknown, for instance in a repeated run within one
        // process, find an engine.
        TqmBaseRegisterableEngine::UnregisterEngine(TqmTestRefIntegrityEngine::StaticClass());
        TqmBaseRegisterableEngine::UnregisterEngine(TqmTestFulltextTableEngine::StaticClass());
        TqmBaseRegisterableEngine::UnregisterEngine(TqmOddFulltextTABLEENGINE::StaticClass());
        TqmBaseRegisterableEngine::UnregisterEngine(TqmTestFulltextCursorEngine::StaticClass());
        // Stopped in the reverse of the starting order.
        qmStopDataDictionaryFulltext();
        qmStopDataDictionaryRefInt();
        qmStopDataDictionary();
    }

    // Expects E with 15503 and the text for aWord and aName.
    template <class E>
    static void ExpectUnknown(std::u16string_view aWord, std::u16string_view aName,
                              const std::function<void()>& aCall)
    {
        // Catching E pins the exception type as well as its contents; another type passes through
        // and fails the test. ADD_FAILURE does not throw, so a missing error is recorded and the
        // test goes on.
        try
        {
            aCall();
            ADD_FAILURE() << "no error";
        }
        catch (const E& e)
        {
            EXPECT_EQ(e.ErrorCode(), 15503u);
            // With RefIntegrity and TqmRefIntegrityEngine the text is: QumraDB: Unknown
            // RefIntegrity engine: "TqmRefIntegrityEngine" [$3C8F/15503]. The bracket holds the
            // same code twice, as 3C8F is 15503 in hexadecimal.
            EXPECT_EQ(e.Message(), u"QumraDB: Unknown " + std::u16string(aWord) + u" engine: \"" +
                                       std::u16string(aName) + u"\" [$3C8F/15503]");
        }
    }

    Owned<TqmDataDictionary> fDict;
    // Lends its address to fCursor, which is only passed on and compared. There is no cursor
    // behind it, so it must never be dereferenced.
    int fCursorMarker = 0;
    TqmAbstractCursor* fCursor = reinterpret_cast<TqmAbstractCursor*>(&fCursorMarker);
};

TEST_F(EngineLookupTest, RefIntegrityEngineIsFoundByTheDescriptorsClassName)
{
    // Nothing to enforce: no engine and no lookup.
    EXPECT_EQ(TqmBaseRefIntegrityEngine::CreateFor(static_cast<TqmRefIntegrityDescriptor*>(nullptr), fCursor),
              nullptr);
    // The dictionary overload also gives null as long as no referential integrity descriptor has
    // been added.
    EXPECT_EQ(TqmBaseRefIntegrityEngine::CreateFor(fDict.get(), fCursor), nullptr);

    TqmRefIntegrityDescriptor* descriptor = EnsureRefIntegrityDescriptor(fDict.get());
    // In the class name TqmRefIntegrityDescriptor the part "Descriptor" is replaced by "Engine",
    // which gives the name looked up.
    ExpectUnknown<EqmBaseRefIntegrityEngineException>(
        u"RefIntegrity", u"TqmRefIntegrityEngine",
        [&]
        { Owned<TqmBaseRefIntegrityEngine> e(TqmBaseRefIntegrityEngine::CreateFor(fDict.get(), fCursor)); });

    // Registered under a name other than the class's own, so success proves that the registered
    // name decides.
    TqmBaseRegisterableEngine::RegisterEngine(TqmTestRefIntegrityEngine::StaticClass(),
                                              u"TqmRefIntegrityEngine");
    Owned<TqmBaseRefIntegrityEngine> engine(TqmBaseRefIntegrityEngine::CreateFor(fDict.get(), fCursor));
    // ASSERT ends the test on null, before the pointer is used below. The cast is valid because
    // this class is the one registered under that name.
    ASSERT_TRUE(engine);
    auto* test = static_cast<TqmTestRefIntegrityEngine*>(engine.get());
    EXPECT_EQ(test->Descriptor, descriptor);
    EXPECT_EQ(test->Cursor, fCursor);
}

TEST_F(EngineLookupTest, ClassNameReplacementIgnoresLetterCase)
{
    // Stands outside any dictionary and is passed to CreateFor directly. It is declared before the
    // engine, so it outlives it.
    Owned<TqmOddRefIntegrityDESCRIPTOR> odd(qmNew<TqmOddRefIntegrityDESCRIPTOR>(nullptr, u"RefIntegrity"));
    // "DESCRIPTOR" is matched despite its capitals and becomes "Engine"; the rest of the name
    // stays as it was.
    ExpectUnknown<EqmBaseRefIntegrityEngineException>(
        u"RefIntegrity", u"TqmOddRefIntegrityEngine",
        [&]
        { Owned<TqmBaseRefIntegrityEngine> e(TqmBaseRefIntegrityEngine::CreateFor(odd.get(), fCursor)); });
    TqmBaseRegisterableEngine::RegisterEngine(TqmTestRefIntegrityEngine::StaticClass(),
                                              u"TqmOddRefIntegrityEngine");
    Owned<TqmBaseRefIntegrityEngine> engine(TqmBaseRefIntegrityEngine::CreateFor(odd.get(), fCursor));
    ASSERT_TRUE(engine);
    EXPECT_EQ(static_cast<TqmTestRefIntegrityEngine*>(engine.get())->Descriptor, odd.get());

    // The cursor engine's name is derived from the table engine's the same way.
    TqmBaseRegisterableEngine::RegisterEngine(TqmTestFulltextCursorEngine::StaticClass(),
                                              u"TqmOddFulltextCursorEngine");
    // Built directly, so the table engine needs no registration. TqmOddFulltextTABLEENGINE turns
    // into TqmOddFulltextCursorEngine, the name registered above.
    Owned<TqmBaseFulltextTableEngine> table(
        qmNew<TqmOddFulltextTABLEENGINE>(nullptr, TqmBlockAccessList{}, nullptr, nullptr));
    Owned<TqmBaseFulltextCursorEngine> cursor(TqmBaseFulltextCursorEngine::CreateFor(table.get(), fCursor));
    ASSERT_TRUE(cursor);
    EXPECT_EQ(static_cast<TqmTestFulltextCursorEngine*>(cursor.get())->Table, table.get());
}

TEST_F(EngineLookupTest, FulltextEnginesAreFoundFromTheDescriptorAndTheTableEngine)
{
    // Two entries, so that the count kept by the engine can be told from an empty list.
    TqmBlockAccessList files{nullptr, nullptr};
    int indicesMarker = 0;
    auto* indices = reinterpret_cast<TqmBaseIndicesEngine*>(&indicesMarker);

    // A table without full-text descriptor: no table engine, hence no cursor engine, no lookups.
    Owned<TqmBaseFulltextTableEngine> none(
        TqmBaseFulltextTableEngine::CreateFor(fDict.get(), files, indices, nullptr));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(TqmBaseFulltextCursorEngine::CreateFor(none.get(), fCursor), nullptr);
    EXPECT_EQ(TqmBaseFulltextTableEngine::CreateFor(static_cast<TqmFulltextDescriptor*>(nullptr), files,
                                                    indices, nullptr),
              nullptr);

    // From here on the dictionary has a full-text descriptor, and the call that gave null above
    // must look for an engine.
    auto* descriptor = static_cast<TqmFulltextDescriptor*>(fDict->CustomDescsDescriptor()->AddCustom(
        qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
    ExpectUnknown<EqmBaseFulltextTableEngineException>(
        u"Fulltext", u"TqmFulltextTableEngine",
        [&]
        {
            Owned<TqmBaseFulltextTableEngine> e(
                TqmBaseFulltextTableEngine::CreateFor(fDict.get(), files, indices, nullptr));
        });

    TqmBaseRegisterableEngine::RegisterEngine(TqmTestFulltextTableEngine::StaticClass(),
                                              u"TqmFulltextTableEngine");
    Owned<TqmBaseFulltextTableEngine> table(
        TqmBaseFulltextTableEngine::CreateFor(fDict.get(), files, indices, nullptr));
    ASSERT_TRUE(table);
    auto* test = static_cast<TqmTestFulltextTableEngine*>(table.get());
    EXPECT_EQ(test->Descriptor, descriptor);
    EXPECT_EQ(test->FileCount, 2u);
    EXPECT_EQ(test->Indices, indices);

    // The name comes from the table engine's class, TqmTestFulltextTableEngine, and not from
    // TqmFulltextTableEngine, under which that class was registered.
    ExpectUnknown<EqmBaseFulltextCursorEngineException>(
        u"Fulltext", u"TqmTestFulltextCursorEngine",
        [&] {
            Owned<TqmBaseFulltextCursorEngine> e(
                TqmBaseFulltextCursorEngine::CreateFor(table.get(), fCursor));
        });
    // Without a second argument the class is registered under its own name, which is the one just
    // reported as unknown.
    TqmBaseRegisterableEngine::RegisterEngine(TqmTestFulltextCursorEngine::StaticClass());
    Owned<TqmBaseFulltextCursorEngine> cursor(TqmBaseFulltextCursorEngine::CreateFor(table.get(), fCursor));
    ASSERT_TRUE(cursor);
    EXPECT_EQ(static_cast<TqmTestFulltextCursorEngine*>(cursor.get())->Cursor, fCursor);
}

TEST_F(EngineLookupTest, AbstractEngineClassesCannotBeCreated)
{
    // A registered class without a constructor is as good as none.
    TqmBaseRegisterableEngine::RegisterEngine(TqmBaseRefIntegrityEngine::StaticClass(),
                                              u"TqmRefIntegrityEngine");
    EnsureRefIntegrityDescriptor(fDict.get());
    ExpectUnknown<EqmBaseRefIntegrityEngineException>(
        u"RefIntegrity", u"TqmRefIntegrityEngine",
        [&]
        { Owned<TqmBaseRefIntegrityEngine> e(TqmBaseRefIntegrityEngine::CreateFor(fDict.get(), fCursor)); });
    // TearDown does not cover this base class, so the test removes it itself. The checks above do
    // not end the test when they fail, so this line is still reached then.
    TqmBaseRegisterableEngine::UnregisterEngine(TqmBaseRefIntegrityEngine::StaticClass());
}

} // namespace
} // namespace qm
