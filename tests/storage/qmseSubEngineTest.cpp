/*
 * Checks the registry that maps engine names to classes, kept apart for each family of engines.
 * Two families are declared here, and their class info carries the address of a registry pointer,
 * the family's word for messages and a check for table descriptors. Registering an engine fills
 * its family's registry, from which CreateEngine picks a class by name, while registering a family
 * puts its check on the list that CheckValidAll runs over a dictionary. The registries and
 * recorded checks are globals, so SetUp and TearDown have to leave them empty between tests.
 */
#include "storage/qmseSubEngine.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Exceptions.h"
#include "platform/StringList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qm
{
namespace
{

// Two families as the storage start would register them; each check records the table's full name.
TStringList* gWidgetEngines = nullptr;
// Stays null throughout, since no gadget engine is registered. The registry code sets these
// pointers through the addresses given in the class info below, creating a list on demand and
// freeing it when the last name goes.
TStringList* gGadgetEngines = nullptr;
// Pairs of family word and table name in the order the checks ran, so that a test can compare the
// order as well as the contents.
std::vector<std::pair<std::u16string, std::u16string>> gChecks;

// The widget family's own error type, handed to EngineClassOrRaise so that callers can catch an
// unknown widget engine apart from errors of other families.
QM_DECLARE_EXCEPTION(EqmWidgetEngineException, EqmBaseSubEngineException)

class TqmBaseWidgetEngine : public TqmBaseSubEngine
{
    QM_CLASS(TqmBaseWidgetEngine)

  public:
    using TqmBaseSubEngine::TqmBaseSubEngine;
    using TCreate = TqmBaseWidgetEngine* (*)(int32_t aID, int32_t aVersion);

    // Looks the name up in the widget registry, raises if it is unknown, and calls the factory
    // kept in the class info. For variable, 7 and 300 that is TqmVariableWidgetEngine::Make(7,
    // 300). The cast holds because both widget classes are declared below with
    // TqmSubEngineClassInfo<TCreate>; an engine registered in this family with another info type
    // would break it. The caller owns the result.
    static TqmBaseWidgetEngine* CreateEngine(std::u16string_view aName, int32_t aID, int32_t aVersion)
    {
        TqmClass c = EngineClassOrRaise<EqmWidgetEngineException>(StaticClass(), aName);
        return static_cast<const TqmSubEngineClassInfo<TCreate>*>(c)->Create(aID, aVersion);
    }
    // Tells the tests which class was really created behind the base pointer.
    virtual std::u16string Kind() const = 0;
};
class TqmStaticWidgetEngine : public TqmBaseWidgetEngine
{
    QM_CLASS(TqmStaticWidgetEngine)

  public:
    using TqmBaseWidgetEngine::TqmBaseWidgetEngine;
    static TqmBaseWidgetEngine* Make(int32_t aID, int32_t aVersion)
    {
        return qmNew<TqmStaticWidgetEngine>(aID, aVersion);
    }
    std::u16string Kind() const override { return u"static"; }
};
class TqmVariableWidgetEngine : public TqmBaseWidgetEngine
{
    QM_CLASS(TqmVariableWidgetEngine)

  public:
    using TqmBaseWidgetEngine::TqmBaseWidgetEngine;
    static TqmBaseWidgetEngine* Make(int32_t aID, int32_t aVersion)
    {
        return qmNew<TqmVariableWidgetEngine>(aID, aVersion);
    }
    std::u16string Kind() const override { return u"variable"; }
};
// A family without any engine class, used to test an empty registry and a second check.
class TqmBaseGadgetEngine : public TqmBaseSubEngine
{
    QM_CLASS(TqmBaseGadgetEngine)
};

// Called through the family's class info for each table that CheckValidAll visits, and leaves a
// record instead of testing anything.
void CheckWidgets(TqmBaseTableDescriptor* aTable)
{
    gChecks.emplace_back(u"Widget", aTable->btdFullName());
}
void CheckGadgets(TqmBaseTableDescriptor* aTable)
{
    gChecks.emplace_back(u"Gadget", aTable->btdFullName());
}

// The two base classes use TqmSubEngineFamilyInfo and so mark the top of a family. The engine
// classes carry just their factory and reach the family data through their parent.
QM_CLASS_INFO_AS(TqmBaseWidgetEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo,
                 &gWidgetEngines, u"Widget", &CheckWidgets)
QM_CLASS_INFO_AS(TqmStaticWidgetEngine, TqmBaseWidgetEngine::StaticClass(),
                 TqmSubEngineClassInfo<TqmBaseWidgetEngine::TCreate>, &TqmStaticWidgetEngine::Make)
QM_CLASS_INFO_AS(TqmVariableWidgetEngine, TqmBaseWidgetEngine::StaticClass(),
                 TqmSubEngineClassInfo<TqmBaseWidgetEngine::TCreate>, &TqmVariableWidgetEngine::Make)
QM_CLASS_INFO_AS(TqmBaseGadgetEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo,
                 &gGadgetEngines, u"Gadget", &CheckGadgets)

class SubEngineRegistryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The static engine gets two names and the variable one a single name, so the registry
        // starts with three entries for two classes. The families are not put on the check list
        // here; tests that need that do it themselves.
        qmStartDataDictionary();
        TqmBaseSubEngine::RegisterEngine(TqmStaticWidgetEngine::StaticClass(), u"sy3fPpxucqv");
        TqmBaseSubEngine::RegisterEngine(TqmStaticWidgetEngine::StaticClass(), u"Static");
        TqmBaseSubEngine::RegisterEngine(TqmVariableWidgetEngine::StaticClass(), u"Variable");
    }
    void TearDown() override
    {
        // Runs after tests that have already removed these classes or never registered the
        // families, so the calls must accept what is no longer there. A name left behind would
        // make the next SetUp fail as a duplicate.
        TqmBaseSubEngine::UnregisterEngine(TqmStaticWidgetEngine::StaticClass());
        TqmBaseSubEngine::UnregisterEngine(TqmVariableWidgetEngine::StaticClass());
        TqmBaseSubEngine::UnregisterFamily(TqmBaseWidgetEngine::StaticClass());
        TqmBaseSubEngine::UnregisterFamily(TqmBaseGadgetEngine::StaticClass());
        gChecks.clear();
        qmStopDataDictionary();
    }
};

TEST_F(SubEngineRegistryTest, EnginesAreCreatedByTheirNamesInAnyCase)
{
    struct Case
    {
        std::u16string name;
        std::u16string kind;
    };
    // The spellings differ in case alone, and two different names lead to the same class. ID and
    // version must arrive unchanged at the engine.
    for (const Case& c : std::vector<Case>{{u"sy3fPpxucqv", u"static"},
                                           {u"SY3FPPXUCQV", u"static"},
                                           {u"sy3fppxucqv", u"static"},
                                           {u"Static", u"static"},
                                           {u"variable", u"variable"}})
    {
        std::unique_ptr<TqmBaseWidgetEngine> engine(TqmBaseWidgetEngine::CreateEngine(c.name, 7, 300));
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->Kind(), c.kind);
        EXPECT_EQ(engine->ID(), 7);
        EXPECT_EQ(engine->TableVersion(), 300);
    }
}

TEST_F(SubEngineRegistryTest, UnknownEngineNameIsRefusedWithTheFamilyWord)
{
    // Variable is registered, yet VariableVersioned must not match it: the whole name counts, not
    // its beginning.
    for (std::u16string name : {u"VariableVersioned", u"", u"sy3fPpxucq"})
    {
        try
        {
            std::unique_ptr<TqmBaseWidgetEngine> engine(TqmBaseWidgetEngine::CreateEngine(name, 1, 1));
            ADD_FAILURE() << "no error";
        }
        catch (const EqmWidgetEngineException& e)
        {
            EXPECT_EQ(e.ErrorCode(), 15503u);
            // The message repeats the name exactly as it was asked for and takes the word Widget
            // from the family's class info.
            EXPECT_EQ(e.Message(), u"QumraDB: Unknown Widget engine: \"" + name + u"\" [$3C8F/15503]");
        }
    }
}

TEST_F(SubEngineRegistryTest, RegistriesOfFamiliesAreSeparateAndFreedWhenEmpty)
{
    // Nothing registered in the gadget family: lookups answer nil without creating its list.
    EXPECT_EQ(TqmBaseSubEngine::FindEngineClass(TqmBaseGadgetEngine::StaticClass(), u"Static"), nullptr);
    EXPECT_EQ(gGadgetEngines, nullptr);
    // Given an engine class, GetList goes up to its family and returns the address of the family's
    // pointer, not the list itself. The count of 3 is one for each name, not for each class.
    EXPECT_EQ(TqmBaseSubEngine::GetList(TqmStaticWidgetEngine::StaticClass()), &gWidgetEngines);
    EXPECT_EQ(gWidgetEngines->Count(), 3);

    // A class under two names loses both at once.
    TqmBaseSubEngine::UnregisterEngine(TqmStaticWidgetEngine::StaticClass());
    EXPECT_EQ(TqmBaseSubEngine::FindEngineClass(TqmBaseWidgetEngine::StaticClass(), u"Static"), nullptr);
    EXPECT_EQ(TqmBaseSubEngine::FindEngineClass(TqmBaseWidgetEngine::StaticClass(), u"sy3fPpxucqv"), nullptr);
    // Both entries of the static engine are gone, so 3 becomes 1. Removing the last one frees the
    // list and sets the pointer back to null.
    EXPECT_EQ(gWidgetEngines->Count(), 1);
    TqmBaseSubEngine::UnregisterEngine(TqmVariableWidgetEngine::StaticClass());
    EXPECT_EQ(gWidgetEngines, nullptr);
}

TEST_F(SubEngineRegistryTest, ProgrammingErrorsAreRefused)
{
    // Names are compared without regard to case, so STATIC collides with Static even though
    // another class is being registered. The failed call must leave the first registration as it
    // was.
    EXPECT_THROW(TqmBaseSubEngine::RegisterEngine(TqmVariableWidgetEngine::StaticClass(), u"STATIC"),
                 EStringListError);
    EXPECT_EQ(TqmBaseSubEngine::FindEngineClass(TqmBaseWidgetEngine::StaticClass(), u"static"),
              TqmStaticWidgetEngine::StaticClass());
    // The common base class stands above the families and has no registry of its own, so asking
    // for one is a mistake in the program and ends in an assertion.
    EXPECT_THROW(TqmBaseSubEngine::GetList(TqmBaseSubEngine::StaticClass()), EAssertionFailed);
    EXPECT_THROW(TqmBaseSubEngine::RegisterFamily(TqmBaseSubEngine::StaticClass()), EAssertionFailed);
    EXPECT_THROW(TqmBaseSubEngine::FindEngineClass(TqmBaseSubEngine::StaticClass(), u"Static"),
                 EAssertionFailed);
}

TEST_F(SubEngineRegistryTest, ReleasingAFamilyFreesItsRegistryWithTheNamesLeftInIt)
{
    // Both families join the list, but only the widget one has a registry at this point. Releasing
    // it must therefore free three remaining names, unlike UnregisterEngine, which takes them out
    // class by class.
    TqmBaseSubEngine::RegisterFamily(TqmBaseWidgetEngine::StaticClass());
    TqmBaseSubEngine::RegisterFamily(TqmBaseGadgetEngine::StaticClass());
    ASSERT_NE(gWidgetEngines, nullptr);

    TqmBaseSubEngine::ReleaseFamily(TqmBaseWidgetEngine::StaticClass());
    EXPECT_EQ(gWidgetEngines, nullptr);
    EXPECT_EQ(TqmBaseSubEngine::Families(), std::vector<TqmClass>{TqmBaseGadgetEngine::StaticClass()});
    EXPECT_EQ(TqmBaseSubEngine::FindEngineClass(TqmBaseWidgetEngine::StaticClass(), u"Static"), nullptr);

    // A family that never had a registry is released all the same.
    TqmBaseSubEngine::ReleaseFamily(TqmBaseGadgetEngine::StaticClass());
    EXPECT_EQ(gGadgetEngines, nullptr);
    EXPECT_TRUE(TqmBaseSubEngine::Families().empty());
}

TEST_F(SubEngineRegistryTest, DictionaryIsCheckedFamilyByFamilyThenNestedTablesDepthFirst)
{
    // A root (no base name: its full name is empty) with two nested tables, the first holding one of
    // its own.
    std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> root(
        qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
    // Objects made with qmNew are given back with qmFree, which is why the root above has its own
    // deleter. The nested table gets a child before its sibling is added, so the expected order
    // can tell a depth-first walk from one level at a time.
    TqmNestedTableDescriptor* first = root->TablesDescriptor()->AddTable(u"qzrecord");
    first->TablesDescriptor()->AddTable(u"deep");
    root->TablesDescriptor()->AddTable(u"gcount");

    // The order of registration decides the order in which the families check each table.
    TqmBaseSubEngine::RegisterFamily(TqmBaseWidgetEngine::StaticClass());
    TqmBaseSubEngine::RegisterFamily(TqmBaseGadgetEngine::StaticClass());
    EXPECT_EQ(TqmBaseSubEngine::Families(), (std::vector<TqmClass>{TqmBaseWidgetEngine::StaticClass(),
                                                                   TqmBaseGadgetEngine::StaticClass()}));

    TqmBaseSubEngine::CheckValidAll(root.get());
    // Four tables checked by two families give eight records. Both families finish a table before
    // the walk moves on, and deep comes before gcount. A nested table's full name adds a colon and
    // its own name to that of its parent, as in :qzrecord:deep.
    std::vector<std::pair<std::u16string, std::u16string>> expected{{u"Widget", u""},
                                                                    {u"Gadget", u""},
                                                                    {u"Widget", u":qzrecord"},
                                                                    {u"Gadget", u":qzrecord"},
                                                                    {u"Widget", u":qzrecord:deep"},
                                                                    {u"Gadget", u":qzrecord:deep"},
                                                                    {u"Widget", u":gcount"},
                                                                    {u"Gadget", u":gcount"}};
    EXPECT_EQ(gChecks, expected);

    // Families leave the list in any order; the last one frees it.
    TqmBaseSubEngine::UnregisterFamily(TqmBaseWidgetEngine::StaticClass());
    EXPECT_EQ(TqmBaseSubEngine::Families(), std::vector<TqmClass>{TqmBaseGadgetEngine::StaticClass()});
    TqmBaseSubEngine::UnregisterFamily(TqmBaseGadgetEngine::StaticClass());
    EXPECT_TRUE(TqmBaseSubEngine::Families().empty());
}

} // namespace
} // namespace qm
