// The raise family of the client's components: every raise, the framework's own checks included,
// raises the client error naming the component; other component families keep their exceptions.

#include "client/qmdbStateComponent.h"
#include "foundation/qmllBde.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace qm
{
namespace
{

// Runs each raising method of a named component and compares the whole message: a product prefix,
// the component's name, the text, and the error code in hex and decimal or a note that there is
// none. MessageOf turns a raise into its text for these comparisons. A second test checks that a
// plain TqmStateComponent raises its own exception class instead.
struct TFree
{
    void operator()(TComponent* aComponent) const { qmFree(aComponent); }
};

std::u16string MessageOf(const std::function<void()>& aRaise)
{
    try
    {
        aRaise();
    }
    catch (const EqmDatabaseError& e)
    {
        return e.Message();
    }
    // Reached when nothing was raised, so a missing exception fails the comparison with a readable
    // text. An exception of another class is not caught here and fails the test itself.
    return u"<not the client error>";
}

TEST(DataAccessStateComponentTest, EveryRaiseIsTheClientErrorNamingTheComponent)
{
    std::unique_ptr<TqmDataAccessStateComponent, TFree> c(qmNew<TqmDataAccessStateComponent>(nullptr));
    c->SetName(u"dbMain");
    EXPECT_NO_THROW(c->CheckResult(0));
    // CheckResult takes its text from the last converted exception, so this must be set before the
    // call.
    EqmBaseException::SetLastConvertedException(10024, u"Table qzsc does not exist.");
    EXPECT_EQ(MessageOf([&] { c->CheckResult(10024); }),
              u"QumraDB: dbMain: Table qzsc does not exist. [$2728/10024]");
    // The expected text is fetched by code, so the test does not depend on its wording.
    const std::u16string text9986 = qmBdeErrorText(9986);
    EXPECT_EQ(MessageOf([&] { c->RaiseCode(9986); }), u"QumraDB: dbMain: " + text9986 + u" [$2702/9986]");
    // RaiseMsg must not treat its text as a format: the percent sign comes through unchanged.
    EXPECT_EQ(MessageOf([&] { c->RaiseMsg(u"100% sure"); }), u"QumraDB: dbMain: 100% sure [no error code]");
    EXPECT_EQ(MessageOf(
                  [&] {
                      c->RaiseResFmt(u"Table %d (%s) must be active", {1, u"tblB"});
                  }),
              u"QumraDB: dbMain: Table 1 (tblB) must be active [no error code]");
    EXPECT_EQ(MessageOf([&] { c->RaiseCodeRes(10502, u"Read only"); }),
              u"QumraDB: dbMain: Read only [$2906/10502]");
    EXPECT_EQ(MessageOf([&] { c->RaiseCodeResFmt(10502, u"%s only", {u"Read"}); }),
              u"QumraDB: dbMain: Read only [$2906/10502]");
    EXPECT_EQ(MessageOf([&] { c->RaiseCodeMsg(8455, u"Default session has been used in another thread"); }),
              u"QumraDB: dbMain: Default session has been used in another thread [$2107/8455]");
    // The component framework's own checks go through the family too.
    EXPECT_EQ(
        MessageOf([&] { c->CheckStarted(); }),
        u"QumraDB: dbMain: This component must be started when performing this operation. [no error code]");
}

TEST(DataAccessStateComponentTest, OtherFamiliesKeepTheirOwnExceptionClass)
{
    std::unique_ptr<TqmStateComponent, TFree> c(qmNew<TqmStateComponent>(nullptr));
    c->SetName(u"engine");
    EXPECT_THROW(c->CheckStarted(), EqmStateComponentException);
    EXPECT_THROW(c->CheckComponentError(9986), EqmStateComponentException);
}

} // namespace
} // namespace qm
