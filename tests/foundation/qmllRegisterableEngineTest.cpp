/*
 * Exercises registries that map names to engine and descriptor classes, one registry per class
 * family. The global list pointers are the roots: the class infos carry their addresses, a first
 * registration creates the list behind the pointer, and the last unregistration sets the pointer
 * back to null. Lookups, listings and removals are handed a class and reach the registry through
 * its class info. Since these roots outlive a single test, the fixture removes the registered
 * classes after each one, and a test must register what it wants to find.
 */
#include "foundation/qmllRegisterableEngine.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <memory>

namespace qm
{
namespace
{

// Two engine families and one descriptor family, as unit start routines would register them.
TStringList* gTestValueEngines = nullptr;
// TqmTestActionEngine descends from TqmTestValueEngine, yet names of its family land here, because
// its class info gives this address instead of the inherited one.
TStringList* gTestActionEngines = nullptr;
TStringList* gTestDescriptors = nullptr;

class TqmTestValueEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmTestValueEngine)
};
class TqmConstDefaultValueEngine : public TqmTestValueEngine
{
    QM_CLASS(TqmConstDefaultValueEngine)
};
class TqmNowDefaultValueEngine : public TqmTestValueEngine
{
    QM_CLASS(TqmNowDefaultValueEngine)
};
// A second family inside the same hierarchy.
class TqmTestActionEngine : public TqmTestValueEngine
{
    QM_CLASS(TqmTestActionEngine)
};
class TqmCascadeActionEngine : public TqmTestActionEngine
{
    QM_CLASS(TqmCascadeActionEngine)
};
class TqmTestDescriptor : public TqmBaseRegisterableDescriptor
{
    QM_CLASS(TqmTestDescriptor)
};
class TqmConstDefaultValueDescriptor : public TqmTestDescriptor
{
    QM_CLASS(TqmConstDefaultValueDescriptor)
};

// The address of the pointer is passed, not the list, because the pointer is still null here and
// changes as the registry comes and goes. Classes declared with plain QM_CLASS_INFO name no list
// and use that of their nearest ancestor: TqmNowDefaultValueEngine reaches gTestValueEngines,
// TqmCascadeActionEngine reaches gTestActionEngines.
QM_CLASS_INFO_AS(TqmTestValueEngine, TqmBaseRegisterableEngine::StaticClass(), TqmClassInfo,
                 &gTestValueEngines)
QM_CLASS_INFO(TqmConstDefaultValueEngine, TqmTestValueEngine)
QM_CLASS_INFO(TqmNowDefaultValueEngine, TqmTestValueEngine)
QM_CLASS_INFO_AS(TqmTestActionEngine, TqmTestValueEngine::StaticClass(), TqmClassInfo, &gTestActionEngines)
QM_CLASS_INFO(TqmCascadeActionEngine, TqmTestActionEngine)
QM_CLASS_INFO_AS(TqmTestDescriptor, TqmBaseRegisterableDescriptor::StaticClass(), TqmClassInfo,
                 &gTestDescriptors)
QM_CLASS_INFO(TqmConstDefaultValueDescriptor, TqmTestDescriptor)

class RegistryTest : public ::testing::Test
{
  protected:
    // Unregistering a class that the test never registered does nothing, so one fixed set serves
    // all tests. A class newly registered by a test must be added here, or its name stays in the
    // list and the next registration under that name throws EStringListError.
    void TearDown() override
    {
        for (TqmClass c : {TqmConstDefaultValueEngine::StaticClass(), TqmNowDefaultValueEngine::StaticClass(),
                           TqmCascadeActionEngine::StaticClass()})
            TqmBaseRegisterableEngine::UnregisterEngine(c);
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmConstDefaultValueDescriptor::StaticClass());
    }

    // Serves only to select the value registry in lookups and listings; the class itself is not
    // registered by these tests.
    static TqmClass Family() { return TqmTestValueEngine::StaticClass(); }
};

TEST_F(RegistryTest, NamesAndAliasesAreFoundRegardlessOfCase)
{
    TqmBaseRegisterableEngine::RegisterEngine(TqmConstDefaultValueEngine::StaticClass());
    // An alias adds a second entry beside the class name, so the three calls give three entries
    // for two classes.
    TqmBaseRegisterableEngine::RegisterEngine(TqmConstDefaultValueEngine::StaticClass(), u"Const");
    TqmBaseRegisterableEngine::RegisterEngine(TqmNowDefaultValueEngine::StaticClass());

    // The last two rows pin the failure result: a class that exists but was not registered, and an
    // empty name, both give null and no exception.
    const std::pair<const char16_t*, TqmClass> lookups[] = {
        {u"TqmConstDefaultValueEngine", TqmConstDefaultValueEngine::StaticClass()},
        {u"TQMCONSTDEFAULTVALUEENGINE", TqmConstDefaultValueEngine::StaticClass()},
        {u"const", TqmConstDefaultValueEngine::StaticClass()},
        {u"tqmNowDefaultValueEngine", TqmNowDefaultValueEngine::StaticClass()},
        {u"TqmCascadeActionEngine", nullptr},
        {u"", nullptr},
    };
    for (const auto& [name, expected] : lookups)
        EXPECT_EQ(TqmBaseRegisterableEngine::FindEngineClass(Family(), name), expected);
    // Any class of the family finds through the same registry.
    EXPECT_EQ(TqmBaseRegisterableEngine::FindEngineClass(TqmNowDefaultValueEngine::StaticClass(), u"Const"),
              TqmConstDefaultValueEngine::StaticClass());

    TStringList list;
    // Seeded so that the count below also proves that the listing replaces earlier content:
    // appending would give 4 entries, not 3.
    list.Add(u"left over");
    TqmBaseRegisterableEngine::GetRegisteredEngines(Family(), list, true);
    ASSERT_EQ(list.Count(), 3);
    // The alias comes first although it was registered second, so the listing does not follow
    // registration order.
    EXPECT_EQ(list.Strings(0), u"Const");
    EXPECT_EQ(list.Objects(0), TqmConstDefaultValueEngine::StaticClass());
    // Passing false drops entries whose name is not the class's own name: of three entries,
    // "Const" goes and two remain.
    TqmBaseRegisterableEngine::GetRegisteredEngines(Family(), list, false);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Strings(0), u"TqmConstDefaultValueEngine");
    EXPECT_EQ(list.Strings(1), u"TqmNowDefaultValueEngine");
    // A count above zero would mean that a listing left an update block open on the caller's list.
    EXPECT_EQ(list.UpdateCount(), 0);
}

TEST_F(RegistryTest, FamiliesInOneHierarchyKeepSeparateRegistries)
{
    TqmBaseRegisterableEngine::RegisterEngine(TqmCascadeActionEngine::StaticClass());
    TqmBaseRegisterableEngine::RegisterEngine(TqmConstDefaultValueEngine::StaticClass());
    EXPECT_EQ(TqmBaseRegisterableEngine::GetList(TqmCascadeActionEngine::StaticClass()), &gTestActionEngines);
    EXPECT_EQ(TqmBaseRegisterableEngine::GetList(TqmConstDefaultValueEngine::StaticClass()),
              &gTestValueEngines);
    // The search does not go down into a family rooted further below, even though the cascade
    // engine inherits from Family().
    EXPECT_EQ(TqmBaseRegisterableEngine::FindEngineClass(Family(), u"TqmCascadeActionEngine"), nullptr);
    EXPECT_EQ(TqmBaseRegisterableEngine::FindEngineClass(TqmTestActionEngine::StaticClass(),
                                                         u"TqmCascadeActionEngine"),
              TqmCascadeActionEngine::StaticClass());
    // The bases belong to no family.
    EXPECT_THROW(TqmBaseRegisterableEngine::GetList(TqmBaseRegisterableEngine::StaticClass()),
                 EAssertionFailed);
    // A class with no registry raises an assertion here, unlike an unknown name, which gives null.
    EXPECT_THROW(TqmBaseRegisterableDescriptor::GetList(TqmBaseRegisterableDescriptor::StaticClass()),
                 EAssertionFailed);
}

TEST_F(RegistryTest, DuplicateNameIsRefusedAndAddsNothing)
{
    TqmBaseRegisterableEngine::RegisterEngine(TqmConstDefaultValueEngine::StaticClass(), u"Value");
    // Names are compared without regard to case, so "VALUE" collides with "Value" even for a
    // different class.
    EXPECT_THROW(TqmBaseRegisterableEngine::RegisterEngine(TqmNowDefaultValueEngine::StaticClass(), u"VALUE"),
                 EStringListError);
    // Registering the same class again under the same name is refused too; registration is not
    // idempotent.
    EXPECT_THROW(
        TqmBaseRegisterableEngine::RegisterEngine(TqmConstDefaultValueEngine::StaticClass(), u"value"),
        EStringListError);
    ASSERT_NE(gTestValueEngines, nullptr);
    // Both refused calls must leave the list as it was, with the name still leading to the first
    // class.
    EXPECT_EQ(gTestValueEngines->Count(), 1);
    EXPECT_EQ(TqmBaseRegisterableEngine::FindEngineClass(Family(), u"Value"),
              TqmConstDefaultValueEngine::StaticClass());
}

TEST_F(RegistryTest, LastUnregistrationFreesTheRegistry)
{
    TqmBaseRegisterableEngine::RegisterEngine(TqmConstDefaultValueEngine::StaticClass());
    TqmBaseRegisterableEngine::RegisterEngine(TqmConstDefaultValueEngine::StaticClass(), u"Const");
    TqmBaseRegisterableEngine::RegisterEngine(TqmNowDefaultValueEngine::StaticClass());

    TqmBaseRegisterableEngine::UnregisterEngine(TqmConstDefaultValueEngine::StaticClass()); // name and alias
    ASSERT_NE(gTestValueEngines, nullptr);
    // Three entries were made and one call removed the two of the const engine, which leaves one.
    EXPECT_EQ(gTestValueEngines->Count(), 1);
    TqmBaseRegisterableEngine::UnregisterEngine(TqmNowDefaultValueEngine::StaticClass());
    // The pointer must become null as well, because the calls that follow look at it again to
    // learn that there is no registry.
    EXPECT_EQ(gTestValueEngines, nullptr);
    EXPECT_EQ(TqmBaseRegisterableEngine::FindEngineClass(Family(), u"TqmNowDefaultValueEngine"), nullptr);
    TqmBaseRegisterableEngine::UnregisterEngine(TqmNowDefaultValueEngine::StaticClass()); // nothing to do

    TStringList list;
    list.Add(u"stale");
    // The output list has to be emptied even when there is no registry to copy from, otherwise
    // "stale" would survive.
    TqmBaseRegisterableEngine::GetRegisteredEngines(Family(), list, true);
    EXPECT_EQ(list.Count(), 0);

    // Registering after the registry was freed must build a new one.
    TqmBaseRegisterableEngine::RegisterEngine(TqmNowDefaultValueEngine::StaticClass());
    EXPECT_EQ(TqmBaseRegisterableEngine::FindEngineClass(Family(), u"TqmNowDefaultValueEngine"),
              TqmNowDefaultValueEngine::StaticClass());
}

TEST(RegistryNaming, DescriptorNamesLeadToEngineNames)
{
    struct Case
    {
        const char16_t* name;
        const char16_t* from;
        const char16_t* to;
        const char16_t* expected;
    };
    // Each occurrence is replaced regardless of case and position, and the replacement keeps its
    // own spelling: "TqmDescriptorOfDESCRIPTOR" holds two matches and becomes "TqmEngineOfEngine".
    // A name without a match, or an empty one, comes back unchanged.
    const Case cases[] = {
        {u"TqmConstDefaultValueDescriptor", u"Descriptor", u"Engine", u"TqmConstDefaultValueEngine"},
        {u"TqmDescriptorOfDESCRIPTOR", u"Descriptor", u"Engine", u"TqmEngineOfEngine"},
        {u"Tqmdescriptorx", u"Descriptor", u"Engine", u"TqmEnginex"},
        {u"TqmFulltextIndexDescriptor", u"Descriptor", u"TableEngine", u"TqmFulltextIndexTableEngine"},
        {u"TqmFulltextIndexTableEngine", u"TableEngine", u"CursorEngine", u"TqmFulltextIndexCursorEngine"},
        {u"TqmPlainEngine", u"Descriptor", u"Engine", u"TqmPlainEngine"},
        {u"", u"Descriptor", u"Engine", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qmReplaceClassNamePart(c.name, c.from, c.to), c.expected);
}

TEST_F(RegistryTest, EngineOfADescriptorAndTheUnknownEngineError)
{
    TqmBaseRegisterableEngine::RegisterEngine(TqmConstDefaultValueEngine::StaticClass());
    // The descriptor class is not registered: only its name matters.
    // "TqmConstDefaultValueDescriptor" turns into "TqmConstDefaultValueEngine", which is then
    // looked up in the family's registry.
    std::unique_ptr<TqmConstDefaultValueDescriptor> desc(qmNew<TqmConstDefaultValueDescriptor>());
    EXPECT_EQ(qmEngineClassForDescriptor(Family(), desc->ClassName(), u"DefaultValue"),
              TqmConstDefaultValueEngine::StaticClass());
    try
    {
        // The derived name "TqmAutoIncDefaultValueEngine" is not registered, so the call must
        // throw. The message quotes this derived name, not the descriptor's, and the third
        // argument supplies the kind of engine.
        qmEngineClassForDescriptor(Family(), u"TqmAutoIncDefaultValueDescriptor", u"DefaultValue");
        ADD_FAILURE() << "no error";
    }
    catch (const EqmBaseRegisterableEngineException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 15503u);
        EXPECT_EQ(e.Message(),
                  u"QumraDB: Unknown DefaultValue engine: \"TqmAutoIncDefaultValueEngine\" [$3C8F/15503]");
    }
}

TEST_F(RegistryTest, DescriptorsRegisterAndHandOutLifetimeMonitors)
{
    TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmConstDefaultValueDescriptor::StaticClass());
    EXPECT_EQ(TqmBaseRegisterableDescriptor::FindDescriptorClass(TqmTestDescriptor::StaticClass(),
                                                                 u"tqmconstdefaultvaluedescriptor"),
              TqmConstDefaultValueDescriptor::StaticClass());

    // Held by a raw pointer because the test ends the object's life itself while the monitor lives
    // on.
    auto* desc = qmNew<TqmConstDefaultValueDescriptor>();
    TqmIntf<IqmLifetimeMonitorRef> monitor = desc->GetLifetimeMonitor();
    // Repeated requests return one and the same monitor for an object.
    EXPECT_EQ(desc->GetLifetimeMonitor(), monitor);
    EXPECT_TRUE(monitor->IsAlive());
    EXPECT_EQ(desc->_AddRef(), -1); // not reference-counted
    EXPECT_EQ(desc->_Release(), -1);
    // Interface references do not keep the descriptor alive, so it is freed explicitly. The
    // monitor has its own lifetime, held by the local reference, and can still be asked
    // afterwards.
    qmFreeAndNil(desc);
    EXPECT_FALSE(monitor->IsAlive());
}

} // namespace
} // namespace qm
