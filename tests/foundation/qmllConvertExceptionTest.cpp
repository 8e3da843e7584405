/*
 * Throws exceptions of many kinds and checks the code and message that qmConvertCurrentException
 * makes of them. The tests go through Convert, which clears the thread's pending pair of code and
 * message, runs the throwing function, converts inside the handler and reads the pair back. Some
 * tests then build an EqmBaseException from the returned code, as a client would. Its constructor
 * takes the pending message, so it must run before the next Convert.
 */
#include "foundation/qmllConvertException.h"

#include "foundation/qmllBde.h"
#include "foundation/qmllComponent.h"
#include "foundation/qmllException.h"
#include "foundation/qmllExceptionData.h"
#include "foundation/qmllUtils.h"
#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm
{
namespace
{

struct Converted
{
    int32_t code;
    std::u16string message;
};

// If aRaise throws nothing, code stays -1 while the pending code is still 0, so the comparison of
// 4294967295 with 0 reports it.
Converted Convert(const std::function<void()>& aRaise, TqmObject* aSource = nullptr, int32_t aVersion = 0,
                  TqmBaseLog* aLog = nullptr)
{
    // A message left by an earlier case would otherwise be taken by the next exception built for
    // the same code, so EqmBaseException(9729) would carry old text instead of none.
    EqmBaseException::qmSetMessage(0, u"");
    int32_t code = -1;
    try
    {
        aRaise();
    }
    catch (...)
    {
        // The conversion works on the exception being handled, so it must be called inside the
        // handler.
        code = qmConvertCurrentException(aLog, aSource, aVersion);
    }
    uint32_t pendingCode;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(pendingCode, message);
    EXPECT_EQ(uint32_t(code), pendingCode);
    return {code, message};
}

TEST(qmllConvertException, ExceptionKindsGiveTheirCodesAndMessages)
{
    struct Case
    {
        const char* name;
        std::function<void()> raise;
        int32_t version;
        int32_t code;
        std::u16string message;
    };
    // An engine exception with a code keeps it, and its message stays empty if it had no text,
    // since the client can supply the code's own. Without a code it becomes 15520 and carries the
    // finished text.
    const Case cases[] = {
        {"engine exception from its code", [] { throw EqmBaseException(9729); }, 0, 9729, u""},
        {"engine exception with infos",
         [] { throw EqmBaseException(9729, u"Duplicate key<[--!A=1!--]><[--!B=2!--]>"); }, 0, 9729,
         u"Duplicate key<[--!A=1!--]><[--!B=2!--]>"},
        {"infos for an old client", [] { throw EqmBaseException(9729, u"dup<[--!A=1!--]>"); }, 40000, 9729,
         u"dup<[--!\u00FEA=1\u00FE!--]>"},
        {"engine exception without code", [] { throw EqmBaseException(u"plain text"); }, 0, 15520,
         u"QumraDB: plain text [no error code]"},
        {"operating-system error", [] { throw EOSError(u"disk gone", 5); }, 0, 11047,
         u"disk gone<[--!OSError=5!--]><[--!Exception.Class=EOSError!--]><[--!Exception.Message=disk "
         u"gone!--]>"},
        {"out of memory", [] { throw EOutOfMemory(u"Out of memory"); }, 0, 9473, u""},
        {"allocation failure", [] { throw std::bad_alloc(); }, 0, 9473, u""},
        {"platform exception", [] { throw EConvertError(u"'x' is no number"); }, 0, 15521,
         u"Unexpected exception object raised: [EConvertError] 'x' is no "
         u"number<[--!Exception.Class=EConvertError!--]>"
         u"<[--!Exception.Message='x' is no number!--]>"},
        {"foreign exception", [] { throw std::runtime_error("odd"); }, 0, 15521,
         u"Unexpected exception object raised: [runtime_error] odd<[--!Exception.Class=runtime_error!--]>"
         u"<[--!Exception.Message=odd!--]>"},
        {"no exception class at all", [] { throw 42; }, 0, 15521, u""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Converted r = Convert(c.raise, nullptr, c.version);
        EXPECT_EQ(r.code, c.code);
        // Only the case that throws 42 skips the message check; empty messages for other codes,
        // such as 9729, are still compared.
        if (c.code != 15521 || !c.message.empty())
        {
            EXPECT_EQ(r.message, c.message);
        }
    }
}

TEST(qmllConvertException, ClientRebuildsTheSameException)
{
    Converted r = Convert([] { throw EqmBaseException(9729); });
    EqmBaseException client(r.code);
    EXPECT_EQ(client.Message(), u"QumraDB: " + qmBdeErrorText(9729) + u" [$2601/9729]");

    r = Convert([] { throw EqmBaseException(9729, u"Duplicate key<[--!A=1!--]><[--!B=2!--]>"); });
    EqmBaseException again(r.code);
    EXPECT_EQ(again.Message(), u"QumraDB: Duplicate key [$2601/9729]");
    // The infos have left the message and come back as name=value lines in their original order.
    EXPECT_EQ(again.CustomInfos().Text(), u"A=1\r\nB=2\r\n");
}

// Returning false leaves the exception to the rest of the conversion; on true the two output
// values become the result.
bool TakeRuntimeErrors(const std::exception& aException, int32_t& aCode, std::u16string& aMessage)
{
    if (!dynamic_cast<const std::runtime_error*>(&aException)) return false;
    aCode = 15522;
    aMessage = u"taken";
    return true;
}

TEST(qmllConvertException, ConvertersComeFirst)
{
    qmAddExceptionConverter(TakeRuntimeErrors);
    Converted taken = Convert([] { throw std::runtime_error("x"); });
    Converted left = Convert([] { throw EqmBaseException(9729); });
    // Removed before the checks, and the last Convert shows that the normal result 15521 is back.
    qmRemoveExceptionConverter(TakeRuntimeErrors);
    EXPECT_EQ(taken.code, 15522);
    EXPECT_EQ(taken.message, u"taken");
    EXPECT_EQ(left.code, 9729);
    EXPECT_EQ(Convert([] { throw std::runtime_error("x"); }).code, 15521);
}

// With describe off, WriteInfo adds nothing, so one object covers messages with and without
// exception data.
class DescribedSource : public TqmPersistent
{
    QM_CLASS(DescribedSource)

  public:
    bool describe = true;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override
    {
        if (describe) aContainer->AddString(u"Table", u"qzsc");
    }
};
QM_CLASS_INFO(DescribedSource, TqmPersistent)

TEST(qmllConvertException, SourcesAddTheirExceptionData)
{
    DescribedSource source;
    Converted r = Convert([] { throw EqmBaseException(9729); }, &source);
    EXPECT_EQ(r.code, 9729);
    // Calling rfind with position 0 tests only the start of the string. The thrown error had no
    // text, so the placeholder for the code's text stands first, followed by the encoded tree.
    ASSERT_EQ(r.message.rfind(u"<[!Org!]><[--!$ExceptionData$=", 0), 0u);
    // The client shows the code's own text and carries the data.
    EqmBaseException client(r.code);
    EXPECT_EQ(client.Message(), u"QumraDB: " + qmBdeErrorText(9729) + u" [$2601/9729]");
    auto* data = dynamic_cast<IqmExceptionDataContainer*>(client.ExceptionData());
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->Count(), 1);
    EXPECT_EQ(data->Values(0)->GetName(), u"Table");
    EXPECT_EQ(data->Values(0)->AsString(), u"qzsc");

    // A source that adds nothing leaves the message alone; so does a source that is no data source.
    source.describe = false;
    EXPECT_EQ(Convert([] { throw EqmBaseException(9729, u"dup"); }, &source).message, u"dup");
    TqmObject plain;
    EXPECT_EQ(Convert([] { throw EqmBaseException(9729); }, &plain).message, u"");
}

// Keeps the text and priority of string messages. The conversion is expected to use the
// WriteString overload with arguments, the only one that sets lastNumber.
class RecordingLog : public TqmBaseLog
{
    QM_CLASS(RecordingLog)

  public:
    using TqmBaseLog::TqmBaseLog;
    std::vector<std::pair<std::u16string, TqmLogPriority>> lines;
    uint32_t lastNumber = 0;

    void WriteBlock(const std::u16string&, const void*, size_t, uint32_t, TqmLogPriority,
                    const std::u16string&, TDateTime, int32_t) override
    {
    }
    void WriteString(const std::u16string& aMsg, uint32_t, TqmLogPriority aPriority, const std::u16string&,
                     TDateTime, int32_t) override
    {
        lines.emplace_back(aMsg, aPriority);
    }
    void WriteString(const std::u16string& aMsg, std::initializer_list<FormatArg> aArgs, uint32_t aMsgNumber,
                     TqmLogPriority aPriority, const std::u16string& aCategory, TDateTime aWhen,
                     int32_t aWhenBias) override
    {
        EXPECT_EQ(aCategory, u"default");
        EXPECT_EQ(aWhen, 0);
        EXPECT_EQ(aWhenBias, 0x0FFFFFFF);
        lastNumber = aMsgNumber;
        lines.emplace_back(Format(aMsg, aArgs), aPriority);
    }
    void WriteStrings(const TqmUnicodeStrings&, uint32_t, TqmLogPriority, const std::u16string&, TDateTime,
                      int32_t) override
    {
    }
    void WriteLogData(IqmLogData*) override {}
};
QM_CLASS_INFO(RecordingLog, TqmBaseLog)

TEST(qmllConvertException, LoggedWithThePriorityOfTheCode)
{
    // 8960 and 9215 are $2300 and $23FF, the two ends of one block of 256 codes, and both log as
    // errors.
    const std::pair<int32_t, TqmLogPriority> cases[] = {
        {11047, lpFatal}, {8960, lpError},  {9215, lpError}, {10241, lpInfo},
        {12039, lpError}, {15461, lpInfo},  {15507, lpInfo}, {15520, lpError},
        {15521, lpError}, {15522, lpError}, {9729, lpWarn},  {8705, lpWarn},
    };
    RecordingLog log(nullptr);
    for (const auto& [code, priority] : cases)
    {
        // A lambda cannot capture a structured binding before C++20, hence the plain copy.
        int32_t c = code;
        Convert([c] { throw EqmBaseException(c); }, nullptr, 0, &log);
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.back().second, priority) << code;
        EXPECT_EQ(log.lastNumber, uint32_t(code));
    }
    Convert([] { throw EqmBaseException(9729, u"dup"); }, nullptr, 0, &log);
    EXPECT_EQ(log.lines.back().first, u"Exception Cvt: QumraDB: dup [$2601/9729]");

    DescribedSource source;
    Convert([] { throw EqmBaseException(9729, u"dup"); }, &source, 0, &log);
    // This reference points into the vector, so no further Convert with this log may come before
    // the checks below.
    const std::u16string& text = log.lines.back().first;
    // The tree follows the error text in readable form, so its value can be found without
    // decoding.
    EXPECT_EQ(text.rfind(u"Exception Cvt: QumraDB: dup [$2601/9729]\r\n", 0), 0u);
    EXPECT_NE(text.find(u"qzsc"), std::u16string::npos);
}

} // namespace
} // namespace qm
