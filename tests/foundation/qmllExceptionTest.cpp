#include "foundation/qmllException.h"

#include "foundation/qmllExceptionData.h"
#include "foundation/qmllUtils.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmTestException, EqmBaseException)

namespace
{

// Every test starts and ends with an empty pending pair and the engine's own client version.
class qmllException : public ::testing::Test
{
  protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        EqmBaseException::qmSetMessage(0, u"");
        qmSetThreadClientVersion(0);
    }
};

TEST_F(qmllException, CodeAloneGivesCodeTextAndCode)
{
    EqmBaseException e(8705);
    EXPECT_EQ(e.Message(), u"QumraDB: At beginning of table. [$2201/8705]");
    EXPECT_EQ(e.ErrorCode(), 8705u);
    EXPECT_FALSE(e.ExtendedMsg());
    EXPECT_EQ(e.ErrorString(), u"");
    EXPECT_EQ(e.ProcessedErrorString(), u"At beginning of table.");
    EXPECT_EQ(e.CustomInfos().Count(), 0);
    EXPECT_EQ(e.OSError(), 0u);

    EXPECT_EQ(EqmBaseException(15522).Message(), u"QumraDB: Message is unrecognized. [$3CA2/15522]");
    // A code without a row of its own, and only the low 32 bits of a code count.
    EXPECT_EQ(EqmBaseException(15520).Message(),
              u"QumraDB: Unknown (server exception object has unknown error code) [$3CA0/15520]");
    EXPECT_EQ(EqmBaseException((int64_t(1) << 32) + 8706).ErrorCode(), 8706u);
}

TEST_F(qmllException, ConstructorsWithMessage)
{
    struct Case
    {
        EqmBaseException E;
        const char16_t* Message;
        uint32_t Code;
    };
    const Case cases[] = {
        {EqmBaseException(9729, u"Duplicate key in index Primary"),
         u"QumraDB: Duplicate key in index Primary [$2601/9729]", 9729},
        {EqmBaseException(15499, u"%s class is not supported: %s", {u"Stream", u"TqmX"}),
         u"QumraDB: Stream class is not supported: TqmX [$3C8B/15499]", 15499},
        {EqmBaseException(u"Find is not supported while sorting is suspended."),
         u"QumraDB: Find is not supported while sorting is suspended. [no error code]", 0},
        {EqmBaseException(u"Index out of bounds: %d", {7}),
         u"QumraDB: Index out of bounds: 7 [no error code]", 0},
        // Empty after the infos are taken out: the code's own text.
        {EqmBaseException(8706, u"<[--!Table=qzsc!--]>"), u"QumraDB: At end of table. [$2202/8706]", 8706},
        {EqmBaseException(8706, u""), u"QumraDB: At end of table. [$2202/8706]", 8706},
        // Without a code there is no code text to fall back on.
        {EqmBaseException(u""),
         u"QumraDB: Unknown (server exception object has unknown error code) [no error code]", 0},
        // Blank lines at the end go; several lines end in an empty line.
        {EqmBaseException(9218, u"Write failure on block 7\r\n  \r\n"),
         u"QumraDB: Write failure on block 7 [$2402/9218]", 9218},
        {EqmBaseException(9218, u"first\r\nsecond"), u"QumraDB: first\r\nsecond\r\n\r\n [$2402/9218]", 9218},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.E.Message(), c.Message);
        EXPECT_EQ(c.E.ErrorCode(), c.Code);
        EXPECT_TRUE(c.E.ExtendedMsg());
    }
}

TEST_F(qmllException, FormatMismatchRaisesTheFormattingError)
{
    EXPECT_THROW(EqmBaseException(9986, u"value %d", {u"text"}), EConvertError);
    EXPECT_THROW(EqmBaseException(u"%s and %s", {u"one"}), EConvertError);
}

TEST_F(qmllException, InfosAreTakenOutOfTheMessage)
{
    EqmBaseException e(9729, u"Key not found<[--!Key=5!--]> in index<[--!Index=Primary!--]>.");
    EXPECT_EQ(e.ErrorString(), u"Key not found in index.");
    EXPECT_EQ(e.Message(), u"QumraDB: Key not found in index. [$2601/9729]");
    ASSERT_EQ(e.CustomInfos().Count(), 2);
    EXPECT_EQ(e.CustomInfos().Strings(0), u"Key=5");
    EXPECT_EQ(e.CustomInfos().Strings(1), u"Index=Primary");

    // Only infos: no error string, both infos, and the OSError info sets OSError.
    EqmBaseException onlyInfos(9217, qmMakeInfoMarker(u"Key", u"5") + qmMakeInfoMarker(u"OSError", u"32"));
    EXPECT_EQ(onlyInfos.ErrorString(), u"");
    EXPECT_TRUE(onlyInfos.ExtendedMsg());
    EXPECT_EQ(onlyInfos.CustomInfos().Values(u"Key"), u"5");
    EXPECT_EQ(onlyInfos.CustomInfos().Values(u"oserror"), u"32");
    EXPECT_EQ(onlyInfos.OSError(), 32u);
    EXPECT_EQ(onlyInfos.Message(), u"QumraDB: Read failure. [$2401/9217]");
}

TEST_F(qmllException, InfoExtractionCases)
{
    struct Case
    {
        const char16_t* Message;
        const char16_t* ErrorString;
        std::vector<std::u16string> Infos;
    };
    const Case cases[] = {
        // No "=" or an empty part: removed from the text, not stored.
        {u"a<[--!NoEquals!--]>b<[--!Empty=!--]>c<[--!=5!--]>d<[--!!--]>e", u"abcde", {}},
        // The first "=" splits; the value may hold more.
        {u"x<[--!Expr=a=b!--]>", u"x", {u"Expr=a=b"}},
        // An opening marker without a closing one takes the rest of the text.
        {u"head <[--!Tail=rest of text", u"head ", {u"Tail=rest of text"}},
        // The same name again (in any case) replaces the entry, line and all.
        {u"<[--!Key=1!--]><[--!KEY=2!--]>", u"", {u"KEY=2"}},
        // The old marker form is read too, before the normal one.
        {u"p<[--!\u00FEOld=1\u00FE!--]>q<[--!New=2!--]>r", u"pqr", {u"Old=1", u"New=2"}},
        // A closing marker alone is plain text.
        {u"text !--]> more", u"text !--]> more", {}},
    };
    for (const Case& c : cases)
    {
        EqmBaseException e(9986, c.Message);
        EXPECT_EQ(e.ErrorString(), c.ErrorString) << Utf16ToUtf8(c.Message);
        std::vector<std::u16string> infos;
        for (int i = 0; i < e.CustomInfos().Count(); ++i)
            infos.push_back(e.CustomInfos().Strings(i));
        EXPECT_EQ(infos, c.Infos) << Utf16ToUtf8(c.Message);
    }
}

TEST_F(qmllException, PlaceholderIsReplacedByTheCodeText)
{
    struct Case
    {
        uint32_t Code;
        const char16_t* Custom;
        const char16_t* Processed;
    };
    const Case cases[] = {
        // The code text lacks a final full stop: one is added.
        {15412, u"Record <[!Org!]> in table X", u"Record Record reference number is invalid. in table X"},
        // The code text has one already.
        {10068, u"<[!Org!]> Empty string is not allowed.", u"Invalid name. Empty string is not allowed."},
        {15412, u"<[!Org!]>", u"Record reference number is invalid."},
        {10051, u"  Bad: <[!Org!]>  ", u"Bad: Invalid Filter."},
        // Without a placeholder the custom text stands alone.
        {10051, u"  Custom text  ", u"Custom text"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EqmBaseException(c.Code, c.Custom).ProcessedErrorString(), c.Processed);

    EXPECT_EQ(EqmBaseException(10068, u"<[!Org!]> Empty string is not allowed.").Message(),
              u"QumraDB: Invalid name. Empty string is not allowed. [$2754/10068]");
}

TEST_F(qmllException, OldClientsGetTheOtherMarkerForm)
{
    EXPECT_EQ(qmMakeInfoMarker(u"A", u"1"), u"<[--!A=1!--]>");
    EXPECT_EQ(qmOrgPlaceholder(), u"<[!Org!]>");

    qmSetThreadClientVersion(41199);
    EXPECT_EQ(qmMakeInfoMarker(u"A", u"1"), u"<[--!\u00FEA=1\u00FE!--]>");
    EXPECT_EQ(qmOrgPlaceholder(), u"<[!\u00FEOrg\u00FE!>");
    EqmBaseException e(15412, u"Record <[!\u00FEOrg\u00FE!> gone" + qmMakeInfoMarker(u"Id", u"9"));
    EXPECT_EQ(e.ProcessedErrorString(), u"Record Record reference number is invalid. gone");
    EXPECT_EQ(e.CustomInfos().Values(u"Id"), u"9");

    qmSetThreadClientVersion(41200);
    EXPECT_EQ(qmOrgPlaceholder(), u"<[!Org!]>");
}

TEST_F(qmllException, PendingMessageIsTakenByTheNextExceptionForItsCode)
{
    EXPECT_EQ(EqmBaseException::qmSetMessage(10068, u"<[!Org!]> Bad <[--!Name=x y!--]>"), 10068u);
    EqmBaseException first(10068);
    EXPECT_TRUE(first.ExtendedMsg());
    EXPECT_EQ(first.Message(), u"QumraDB: Invalid name. Bad [$2754/10068]");
    EXPECT_EQ(first.CustomInfos().Values(u"Name"), u"x y");

    // Taken once: the next one shows the code's own text.
    EqmBaseException second(10068);
    EXPECT_FALSE(second.ExtendedMsg());
    EXPECT_EQ(second.Message(), u"QumraDB: Invalid name. [$2754/10068]");

    // The code stays, only the message was cleared.
    uint32_t code = 1;
    std::u16string message = u"x";
    EqmBaseException::GetLastConvertedException(code, message);
    EXPECT_EQ(code, 10068u);
    EXPECT_EQ(message, u"");
}

TEST_F(qmllException, PendingMessageForAnotherCodeIsIgnoredAndStillCleared)
{
    EqmBaseException::qmSetMessage(9729, u"Key %d exists", {42});
    EqmBaseException other(8705);
    EXPECT_FALSE(other.ExtendedMsg());
    EXPECT_EQ(other.Message(), u"QumraDB: At beginning of table. [$2201/8705]");
    // Every constructor clears the pending message, whatever its code.
    EXPECT_FALSE(EqmBaseException(9729).ExtendedMsg());

    EqmBaseException::SetLastConvertedException(9729, u"converted");
    uint32_t code = 0;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(code, message);
    EXPECT_EQ(code, 9729u);
    EXPECT_EQ(message, u"converted");
    // Reading does not clear.
    EXPECT_EQ(EqmBaseException(9729).Message(), u"QumraDB: converted [$2601/9729]");
}

TEST_F(qmllException, PendingMessageStaysInItsThread)
{
    EqmBaseException::qmSetMessage(9729, u"from the main thread");
    std::u16string otherMessage;
    std::thread([&] { otherMessage = EqmBaseException(9729).Message(); }).join();
    EXPECT_EQ(otherMessage, u"QumraDB: Key violation. [$2601/9729]");
    EXPECT_EQ(EqmBaseException(9729).Message(), u"QumraDB: from the main thread [$2601/9729]");
}

TEST_F(qmllException, CheckErrorCode)
{
    EXPECT_NO_THROW(qmCheckErrorCode(0));
    try
    {
        qmCheckErrorCode(10241);
        FAIL();
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 10241u);
        EXPECT_EQ(e.Message(), u"QumraDB: Record locked by another user. [$2801/10241]");
    }
}

TEST_F(qmllException, SubclassesKeepTheirClassAndInterfaces)
{
    try
    {
        throw EqmTestException(8710);
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ(e.ClassName(), "EqmTestException");
        EXPECT_STREQ(e.what(), "QumraDB: Could not find record. [$2206/8710]");
        auto* intf = dynamic_cast<const IqmException*>(&e);
        ASSERT_NE(intf, nullptr);
        EXPECT_EQ(intf->ErrorCode(), 8710u);
        EXPECT_EQ(intf->ProcessedErrorString(), u"Could not find record.");
        EXPECT_NE(dynamic_cast<const EqmBaseException*>(&e), nullptr);
    }
}

TEST_F(qmllException, OperatingSystemErrors)
{
    struct Case
    {
        int Errno;
        int64_t Code;
        const char16_t* Action;
        const char16_t* Message;
        uint32_t ExpectedCode;
    };
    const Case cases[] = {
        {0, 0, u"", u"QumraDB: A call to an OS function failed. [$2B27/11047]", 11047},
        {0, 0, u"opening qzsc", u"QumraDB: A call to an OS function failed in opening qzsc [$2B27/11047]",
         11047},
        {ENOENT, 9221, u"opening qzsc",
         u"QumraDB: Operating system error in opening qzsc: No such file or directory ($2/2) [$2405/9221]",
         9221},
        {EACCES, 0, u"", u"QumraDB: Operating system error: Permission denied ($D/13) [$2B27/11047]", 11047},
    };
    for (const Case& c : cases)
    {
        errno = c.Errno;
        EqmBaseException e = EqmBaseException::CreateOSError(c.Code, c.Action);
        EXPECT_EQ(e.Message(), c.Message);
        EXPECT_EQ(e.ErrorCode(), c.ExpectedCode);
        EXPECT_EQ(e.OSError(), uint32_t(c.Errno));
        EXPECT_EQ(e.CustomInfos().Values(u"OSError"), IntToStr(c.Errno));
        EXPECT_EQ(e.CustomInfos().Values(u"Action"), c.Action);
    }
}

TEST_F(qmllException, OperatingSystemErrorOfASubclassWithInfosInTheAction)
{
    errno = EBADF;
    auto e =
        EqmBaseException::CreateOSErrorFmt<EqmTestException>(0, u"closing %s<[--!Handle=%d!--]>", {u"f", 7});
    static_assert(std::is_same_v<decltype(e), EqmTestException>);
    EXPECT_EQ(e.Message(),
              u"QumraDB: Operating system error in closing f: Bad file descriptor ($9/9) [$2B27/11047]");
    EXPECT_EQ(e.CustomInfos().Values(u"Handle"), u"7");
    // The action info keeps the text as given.
    EXPECT_EQ(e.CustomInfos().Values(u"Action"), u"closing f<[--!Handle=7!--]>");

    errno = 0;
    try
    {
        qmRaiseLastOSErrorUnknown();
    }
    catch (const EqmBaseException& raised)
    {
        EXPECT_EQ(raised.Message(), u"QumraDB: A call to an OS function failed in [unknown] [$2B27/11047]");
    }
}

// Exception data: a fake support that stands for the exception-data unit.
class TestContainer : public TqmInterfacedObject
{
  public:
    explicit TestContainer(std::u16string aName) : Name(std::move(aName)) {}
    std::u16string Name;
};

TqmIntf<IInterface> TestCreate(const std::u16string& aName)
{
    return TqmIntf<IInterface>(qmNew<TestContainer>(aName));
}

TqmIntf<IInterface> TestFromText(const std::u16string& aText)
{
    if (aText == u"bad") throw EqmBaseException(15498);
    if (aText == u"scalar") return nullptr;
    return TqmIntf<IInterface>(qmNew<TestContainer>(u"decoded:" + aText));
}

TEST_F(qmllException, ExceptionDataComesFromTheInstalledSupport)
{
    // The exception-data unit installs its support at start; it is put back at the end.
    struct Reinstall
    {
        ~Reinstall() { qmRegisterExceptionData(); }
    } reinstall;
    qmSetExceptionDataSupport(nullptr);

    // Without support: no tree, the info stays an info.
    EqmBaseException plain(9729, u"x<[--!$ExceptionData$=abc!--]>");
    EXPECT_EQ(plain.ExceptionData(), nullptr);
    EXPECT_EQ(plain.CustomInfos().Values(u"$ExceptionData$"), u"abc");

    static const TqmExceptionDataSupport support{TestCreate, TestFromText};
    qmSetExceptionDataSupport(&support);
    struct Uninstall
    {
        ~Uninstall() { qmSetExceptionDataSupport(nullptr); }
    } uninstall;

    EqmBaseException decoded(9729, u"x<[--!$ExceptionData$=abc!--]><[--!Key=1!--]>");
    auto* tree = dynamic_cast<TestContainer*>(decoded.ExceptionData());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->Name, u"decoded:abc");
    EXPECT_EQ(decoded.CustomInfos().IndexOfName(u"$ExceptionData$"), -1);
    EXPECT_EQ(decoded.CustomInfos().Values(u"Key"), u"1");

    // A root that is not a container is dropped; on request an empty "ExceptionData" container appears,
    // the same one each time.
    EqmBaseException scalar(9729, u"<[--!$ExceptionData$=scalar!--]>");
    auto* created = dynamic_cast<TestContainer*>(scalar.ExceptionData());
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->Name, u"ExceptionData");
    EXPECT_EQ(scalar.ExceptionData(), static_cast<IInterface*>(created));
    EXPECT_EQ(scalar.CustomInfos().Count(), 0);

    // A text that cannot be decoded keeps the error being built and stays a plain info.
    EqmBaseException undecodable(9729, u"<[--!$ExceptionData$=bad!--]>");
    EXPECT_EQ(undecodable.ErrorCode(), 9729u);
    EXPECT_EQ(undecodable.CustomInfos().Values(u"$ExceptionData$"), u"bad");
    auto* fresh = dynamic_cast<TestContainer*>(undecodable.ExceptionData());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->Name, u"ExceptionData");
}

TEST_F(qmllException, CopiesOwnTheirInfos)
{
    EqmBaseException original(9729, u"dup<[--!Key=5!--]>");
    EqmBaseException copy(original);
    copy.CustomInfos().SetValues(u"Key", u"6");
    copy.CustomInfos().SetValues(u"Extra", u"1");
    EXPECT_EQ(original.CustomInfos().Text(), u"Key=5\r\n");
    EXPECT_EQ(copy.CustomInfos().Text(), u"Key=6\r\nExtra=1\r\n");
    EXPECT_EQ(copy.Message(), original.Message());
    EXPECT_EQ(copy.ErrorString(), u"dup");
    EXPECT_TRUE(copy.ExtendedMsg());
}

TEST_F(qmllException, ExceptionHookStaysOffInThisSystem)
{
    TqmExceptionHookInfo info;
    info.ehiUserName = u"admin";
    qmSetThreadExceptionHookInfo(&info);
    EXPECT_EQ(qmGetThreadExceptionHookInfo(), nullptr);
}

} // namespace
} // namespace qm
