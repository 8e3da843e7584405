#include "foundation/qmllComponent.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

// ---------------------------------------------------------------------------------------------------
// Class records and the component model

std::vector<std::u16string> gDestroyed;

class TTestPart : public TComponent
{
    QM_CLASS(TTestPart)

public:
    using TComponent::TComponent;
    ~TTestPart() override { gDestroyed.push_back(Name()); }
};
class TTestSpecialPart : public TTestPart
{
    QM_CLASS(TTestSpecialPart)

public:
    using TTestPart::TTestPart;
};
QM_CLASS_INFO(TTestPart, TComponent)
QM_CLASS_INFO(TTestSpecialPart, TTestPart)

TTestPart* NewPart(TComponent* aOwner, const std::u16string& aName)
{
    auto* p = qmNew<TTestPart>(aOwner);
    p->SetName(aName);
    return p;
}

TEST(ClassRecords, ParentsNamesAndTheClassRegistry)
{
    TqmClass special = TTestSpecialPart::StaticClass();
    EXPECT_EQ(special->ClassName(), u"TTestSpecialPart");
    EXPECT_EQ(special->ClassParent(), TTestPart::StaticClass());
    EXPECT_TRUE(special->InheritsFrom(TComponent::StaticClass()));
    EXPECT_TRUE(special->InheritsFrom(special));
    EXPECT_FALSE(TTestPart::StaticClass()->InheritsFrom(special));
    EXPECT_EQ(TComponent::StaticClass()->ClassParent(), nullptr);

    TTestSpecialPart part(nullptr);
    TComponent& asBase = part;
    EXPECT_EQ(asBase.ClassType(), special);
    EXPECT_EQ(asBase.ClassName(), u"TTestSpecialPart");

    EXPECT_EQ(GetClass(u"TTestSpecialPart"), nullptr);
    RegisterClass(special);
    RegisterClass(special); // the same class again is no error
    EXPECT_EQ(GetClass(u"ttestspecialpart"), special);
    EXPECT_EQ(FindClass(u"TTestSpecialPart"), special);
    UnRegisterClass(special);
    EXPECT_EQ(GetClass(u"TTestSpecialPart"), nullptr);
    try
    {
        FindClass(u"TNoSuchClass");
        ADD_FAILURE() << "found";
    }
    catch (const EClassNotFound& e)
    {
        EXPECT_EQ(e.Message(), u"Class TNoSuchClass not found");
    }
}

TEST(ComponentModel, OwnersDestroyWhatTheyOwn)
{
    gDestroyed.clear();
    auto* form = NewPart(nullptr, u"Form");
    auto* engine = NewPart(form, u"Engine");
    auto* session = NewPart(form, u"Session");
    NewPart(session, u"Database");
    ASSERT_EQ(form->ComponentCount(), 2);
    EXPECT_EQ(form->Components(1), session);
    EXPECT_EQ(session->Owner(), form);
    EXPECT_EQ(form->FindComponent(u"SESSION"), session);
    EXPECT_EQ(form->FindComponent(u"Database"), nullptr); // owned by the session, not the form
    EXPECT_EQ(form->FindComponent(u""), nullptr);

    // A component destroyed on its own leaves its owner's list.
    qmFreeAndNil(engine);
    EXPECT_EQ(form->ComponentCount(), 1);
    EXPECT_EQ(gDestroyed, std::vector<std::u16string>{u"Engine"});

    gDestroyed.clear();
    qmFreeAndNil(form);
    EXPECT_EQ(gDestroyed, (std::vector<std::u16string>{u"Form", u"Session", u"Database"}));
}

TEST(ComponentModel, StateFlags)
{
    TTestPart form(nullptr);
    auto* child = NewPart(&form, u"Child");
    form.SetDesigning(true);
    EXPECT_TRUE(form.IsDesigning());
    EXPECT_TRUE(child->IsDesigning());
    form.SetDesigning(false, false);
    EXPECT_FALSE(form.IsDesigning());
    EXPECT_TRUE(child->IsDesigning());

    child->BeginLoading();
    EXPECT_TRUE(child->IsLoading());
    child->Loaded();
    EXPECT_FALSE(child->IsLoading());
    child->Updating();
    EXPECT_TRUE(child->IsUpdating());
    child->Updated();
    EXPECT_EQ(child->ComponentState(), TComponentState(csDesigning));

    form.BeforeDestruction();
    EXPECT_TRUE(form.IsDestroying());
    EXPECT_TRUE(child->IsDestroying());
}

} // namespace
} // namespace qm
